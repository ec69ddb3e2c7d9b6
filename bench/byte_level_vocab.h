#pragma once
// For benchmarks that write byte-level BPE vocabularies: words the tokenizer is to encode
// whole, as pieces with the merges that build them (a vocabulary without merges cannot
// encode at all).
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/core/byte_level_testutil.h"

namespace bench_model {

// Appends to `pieces` every prefix of each word from two characters on, and to `merges`
// the merge that builds it, both in the byte-level spelling.
inline void add_merged_words(std::initializer_list<std::string> words, std::vector<std::string>& pieces,
                             std::vector<std::string>& merges) {
  using transcribe::testutil::byte_level;
  for (const std::string& w : words) {
    std::string acc(1, w[0]);
    for (size_t i = 1; i < w.size(); ++i) {
      merges.push_back(byte_level(acc) + " " + byte_level(std::string(1, w[i])));
      acc += w[i];
      pieces.push_back(byte_level(acc));
    }
  }
}

}  // namespace bench_model

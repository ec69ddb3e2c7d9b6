#pragma once
// For tests and benchmarks that write byte-level BPE vocabularies: the character that
// stands for each raw byte, read back from the core's reverse table, and raw text in
// that spelling.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine/core/unicode.h"

namespace transcribe::testutil {

// The byte-level character of every byte.
inline const std::vector<std::string>& byte_chars() {
  static const std::vector<std::string> table = [] {
    std::vector<std::string> t(256);
    for (uint32_t cp = 0; cp < 512; ++cp) {
      const std::string s = unicode::cpt_to_utf8(cp);
      const int b = unicode::unicode_to_byte(s);
      if (b >= 0) t[static_cast<size_t>(b)] = s;
    }
    return t;
  }();
  return table;
}

// Raw bytes in the vocabulary's byte-level spelling.
inline std::string byte_level(const std::string& raw) {
  std::string s;
  for (unsigned char c : raw) s += byte_chars()[c];
  return s;
}

// Appends to `pieces` every prefix of each word from two characters on, and to `merges`
// the merge that builds it, both in the byte-level spelling, so the tokenizer encodes
// the words whole (a vocabulary without merges cannot encode at all).
inline void add_merged_words(std::initializer_list<std::string> words, std::vector<std::string>& pieces,
                             std::vector<std::string>& merges) {
  for (const std::string& w : words) {
    std::string acc(1, w[0]);
    for (size_t i = 1; i < w.size(); ++i) {
      merges.push_back(byte_level(acc) + " " + byte_level(std::string(1, w[i])));
      acc += w[i];
      pieces.push_back(byte_level(acc));
    }
  }
}

}  // namespace transcribe::testutil

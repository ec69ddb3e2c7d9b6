#pragma once
// Cuts dictated text into pieces the local model rewrites one request at a time: at most
// N words each, along paragraph boundaries first and sentence boundaries second, with
// short neighbours merged. The white space between pieces never enters a body, so
// joining every prefix and body gives the input back byte for byte.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace polish {

struct PolishChunk {
  std::string prefix;  // white space before the body; never sent to the model
  std::string body;    // starts and ends with non-white-space; empty only for trailing white space
  bool operator==(const PolishChunk&) const = default;
};

// N below 1 is taken as 1.
std::vector<PolishChunk> plan_polish_chunks_with(std::string_view text, std::size_t max_words);

}  // namespace polish

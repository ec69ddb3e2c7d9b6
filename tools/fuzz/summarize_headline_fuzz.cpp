// Feeds arbitrary model output to the headline parser: whatever the model writes, the
// parser must not crash, and what it keeps must respect the limits the notes rely on (a
// title of at most ten words, at most six key points). The bytes before the first NUL,
// if any, are the transcript; the rest is the model's answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "meeting_notes/summarize_headline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view transcript = "seg_0001: Priya will send the pricing deck by Friday.";
  if (const auto nul = input.find('\0'); nul != std::string_view::npos) {
    transcript = input.substr(0, nul);
    input.remove_prefix(nul + 1);
  }
  const auto headline = meeting_notes::summarize::parse_headline(input, transcript);
  if (headline) {
    if (base::text::words(headline->title).size() > 10) std::abort();
    if (headline->key_points.size() > 6) std::abort();
  }
  (void)meeting_notes::summarize::fallback_title(input);
  return 0;
}

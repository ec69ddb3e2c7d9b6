#include "transcription/larynx/result.h"

namespace transcription::larynx {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// At byte `i`: how many bytes the next character takes and whether it is well formed.
// A malformed character spans its lead byte and the continuation bytes that still fit
// it (the maximal subpart), so each broken character gives one U+FFFD. Overlong forms,
// surrogates and values above U+10FFFF are malformed.
struct Step {
  std::size_t length;
  bool valid;
};

Step next_step(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {1, true};
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c >= 0xE1 && c <= 0xEC) n = 3;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c >= 0xEE && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else return {1, false};
  for (std::size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) return {k, false};
    const unsigned char low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
    if (b(i + k) < low || b(i + k) > high) return {k, false};
  }
  return {n, true};
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Step step = next_step(bytes, i);
    if (step.valid)
      out.append(bytes.substr(i, step.length));
    else
      out.append(kReplacement);
    i += step.length;
  }
  return out;
}

std::string owned_str(const char* text) { return text ? lossy_utf8(text) : std::string(); }

std::optional<std::string> owned_opt_str(const char* text) {
  if (!text || *text == '\0') return std::nullopt;
  return lossy_utf8(text);
}

std::uint8_t timestamp_kind_code(std::int32_t code) {
  return code >= 0 && code <= 4 ? static_cast<std::uint8_t>(code) : 0;
}

Segment Segment::from_raw(const transcribe_segment& raw) {
  return {owned_str(raw.text), raw.t0_ms, raw.t1_ms, raw.first_word, raw.n_words, raw.first_token, raw.n_tokens};
}

Word Word::from_raw(const transcribe_word& raw) {
  return {owned_str(raw.text), raw.t0_ms, raw.t1_ms, raw.segment, raw.first_token, raw.n_tokens};
}

Token Token::from_raw(const transcribe_token& raw) {
  return {owned_str(raw.text), raw.id, raw.confidence, raw.t0_ms, raw.t1_ms, raw.segment, raw.word};
}

}  // namespace transcription::larynx

#pragma once
// Owned copies of what one engine run produced. The engine's strings live only until the
// session's next run, so everything here is copied out at once and owned.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/include/transcribe.h"

namespace transcription::larynx {

struct Segment {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int32_t first_word = 0;
  std::int32_t n_words = 0;
  std::int32_t first_token = 0;
  std::int32_t n_tokens = 0;

  static Segment from_raw(const transcribe_segment& raw);
  bool operator==(const Segment&) const = default;
};

struct Word {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int32_t segment = 0;
  std::int32_t first_token = 0;
  std::int32_t n_tokens = 0;

  static Word from_raw(const transcribe_word& raw);
  bool operator==(const Word&) const = default;
};

struct Token {
  std::string text;
  std::int32_t id = 0;
  float confidence = 0.0f;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::int32_t segment = 0;
  std::int32_t word = 0;

  static Token from_raw(const transcribe_token& raw);
  bool operator==(const Token&) const = default;
};

// Milliseconds: the model's load and the three phases of the last run.
struct Timings {
  float load_ms = 0.0f;
  float features_ms = 0.0f;
  float encode_ms = 0.0f;
  float decode_ms = 0.0f;
  bool operator==(const Timings&) const = default;
};

struct Transcript {
  std::string text;
  std::vector<Segment> segments;
  std::vector<Word> words;
  std::vector<Token> tokens;
  std::optional<std::string> detected_language;  // absent when the engine gave none or ""
  Timings timings;
  std::uint8_t timestamp_kind = 0;  // 0 none/default, 2 segment, 3 word, 4 token
};

// `bytes` with every malformed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// An engine string as owned text; null gives "".
std::string owned_str(const char* text);
// An engine string as owned text; null and "" give nothing.
std::optional<std::string> owned_opt_str(const char* text);
// An engine timestamp-kind code; anything outside 0..4 counts as 0.
std::uint8_t timestamp_kind_code(std::int32_t code);

}  // namespace transcription::larynx

#pragma once
// Redaction of log text before it leaves the machine (support bundle, diagnostics
// export). Every line is first scrubbed token by token: quoted text, URL paths and
// credentials, e-mail addresses, filesystem paths, the account name, long opaque tokens
// and long numbers become markers. Then the scrubbed line must be, in full, one of the
// program's own messages with only values in its gaps; a line that is not keeps only
// its markers, module paths and source locations, and each run of other words becomes a
// counted prose marker. Whatever the user said, typed or named is never one of our own
// messages, so it cannot survive. The log header (timestamp, level, target) is kept.
//
// Pure functions; no regular expressions, every test is a character scan.
#include <string>
#include <string_view>

namespace support {

inline constexpr std::string_view R_PATH = "\u2039path\u203A";
inline constexpr std::string_view R_USER = "\u2039user\u203A";
inline constexpr std::string_view R_EMAIL = "\u2039email\u203A";
inline constexpr std::string_view R_QUOTED = "\u2039redacted\u203A";
inline constexpr std::string_view R_DIGITS = "\u2039digits\u203A";
inline constexpr std::string_view R_TOKEN = "\u2039token\u203A";
// "‹redacted-prose:N›" for a run of N words.
std::string prose_marker(std::size_t words);

// Every line of `text` (cut at "\n", a "\r" before it dropped) redacted and followed by
// "\n". `account` is the name of the user's home folder.
std::string redact(std::string_view text, std::string_view account);
std::string redact_line(std::string_view line, std::string_view account);

struct HeaderSplit {
  std::string_view header;  // "[<RFC 3339 time> <LEVEL> <target>]", or empty
  std::string_view body;    // the rest, the space after "]" included
};
HeaderSplit split_header(std::string_view line);

struct TokenParts {
  std::string_view lead;   // opening quotes and brackets
  std::string_view core;
  std::string_view trail;  // closing quotes, brackets and punctuation
};
TokenParts trim_punct(std::string_view token);

}  // namespace support

#pragma once
// The program's own message vocabulary: every log-message template and string literal
// of our sources (generated at build time into `CORPUS`), a fixed list of system,
// input/output, database and authorization error texts, an index over them, and the
// matcher that tells whether a log line is, in full, one of our own messages with only
// values in its holes. Redaction uses it to decide which lines may leave the machine
// with their wording.
//
// Pure and deterministic; the tables are built once, on first use, by whichever thread
// gets there first. Whitespace means the Unicode White_Space characters, letters are the
// Alphabetic ones, and lower-casing is full Unicode lower-casing unless ASCII is named.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace support::vocab {

// Our own templates and literals, one per line, each line ending in "\n". A hole is "{",
// anything, and the next "}"; a literal brace is doubled. Generated from the sources.
extern const std::string_view CORPUS;

// Error texts other components put into our messages; they may stand in a hole.
inline constexpr std::array<std::string_view, 82> OS_ERROR_TEXTS = {
    "Operation not permitted", "No such file or directory", "No such process", "Interrupted system call",
    "Input/output error", "Device not configured", "Argument list too long", "Exec format error",
    "Bad file descriptor", "No child processes", "Resource deadlock avoided", "Cannot allocate memory",
    "Permission denied", "Bad address", "Device busy", "Resource busy", "File exists", "Cross-device link",
    "Operation not supported by device", "Not a directory", "Is a directory", "Invalid argument",
    "Too many open files in system", "Too many open files", "Inappropriate ioctl for device", "Text file busy",
    "File too large", "No space left on device", "Illegal seek", "Read-only file system", "Too many links",
    "Broken pipe", "Resource temporarily unavailable", "Operation now in progress",
    "Operation already in progress", "Socket operation on non-socket", "Network is down",
    "Network is unreachable", "Connection reset by peer", "No buffer space available", "Connection timed out",
    "Connection refused", "Host is down", "No route to host", "Directory not empty",
    "Too many levels of symbolic links", "File name too long", "Function not implemented",
    "Operation canceled", "Operation timed out", "Operation not supported", "Undefined error",
    "unexpected end of file", "stream did not contain valid UTF-8", "invalid utf-8 sequence",
    "entity not found", "early eof", "failed to fill whole buffer", "timed out", "database is locked",
    "database table is locked", "database or disk is full", "database disk image is malformed",
    "disk I/O error", "attempt to write a readonly database", "no such table", "no such column",
    "unable to open database file", "out of memory", "constraint failed", "UNIQUE constraint failed",
    "FOREIGN KEY constraint failed", "NOT NULL constraint failed", "interrupted", "not an error",
    "The operation couldn't be completed", "The file doesn't exist", "The operation was cancelled",
    "not authorized", "not authorised", "user denied access", "unknown error"};

// Words that may appear inside a value ("12ms", "3.5gb", "true").
inline constexpr std::array<std::string_view, 40> UNIT_WORDS = {
    "ms",  "us",  "ns",  "sec", "secs", "min", "mins", "hrs",   "kb",     "mb",        "gb",    "tb",   "kib",  "mib",
    "gib", "hz",  "khz", "bps", "px",   "pt",  "true", "false", "none",   "some",      "null",  "nil",  "ok",   "err",
    "nan", "inf", "utf", "macos", "darwin", "universal", "debug", "release", "info", "warn", "error", "trace"};

// Extensions that make a token a source or data file location ("app/x.cpp:3:7", "take.wav").
inline constexpr std::array<std::string_view, 35> SOURCE_EXTENSIONS = {
    "rs",   "ts",  "tsx", "js",  "jsx", "json", "toml", "lock", "plist", "log",          "txt",   "md",
    "html", "css", "wav", "pcm", "db",  "sqlite", "bin", "gguf", "zip",  "ips",          "sh",    "yml",
    "yaml", "png", "svg", "entitlements", "dylib", "app", "dmg", "cpp", "cc", "h", "hpp"};

// One parsed line: the lower-cased literal text around its holes (n holes, n + 1 pieces).
struct Template {
  std::vector<std::string> pieces;
  static Template parse(std::string_view line);
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Templates {
  std::vector<Template> templates;
  // First word of a template's first piece → its indices, ascending.
  std::unordered_map<std::string, std::vector<std::uint32_t>, StringHash, std::equal_to<>> by_first_word;
  // Templates whose first piece has no word (they start with a hole): tried for every line.
  std::vector<std::uint32_t> unanchored;

  // Keeps every line that has a letter outside its holes, numbered in order.
  static Templates build(std::span<const std::string_view> lines);
  // True when the line, whitespace-normalised and lower-cased, is one template with only
  // values (or whole error texts) in its holes. Each candidate gets `kBudget` occurrence
  // searches, so no line can stall the check.
  bool explains(std::string_view line) const;

  static constexpr std::uint32_t kBudget = 20000;
};

// The process-wide index over `CORPUS` followed by `OS_ERROR_TEXTS`.
const Templates& templates();
// One word list per error text (cores, lower-cased), longest first, stable.
const std::vector<std::vector<std::string>>& foreign_phrases();

// Whether `pieces` match `text` from byte `pos` to its end, with only values in the
// holes before each piece. Every occurrence search at any depth takes one from `budget`.
bool match_rest(std::span<const std::string> pieces, std::string_view text, std::size_t pos,
                std::uint32_t& budget);

// Full Unicode lower-casing (ill-formed UTF-8 is copied unchanged).
std::string lower(std::string_view s);
// `token` without outer punctuation and quotes (a view into it).
std::string_view word_core(std::string_view token);

bool is_module_path(std::string_view s);
bool is_source_location(std::string_view s);
// A numbered frame of a backtrace ("  3: murmel::app::run") or its location line
// ("at app/main.cpp:12:5").
bool is_backtrace_frame(std::string_view line);
// A marker, a module path or a source location: kept even in a line that is not ours.
bool token_is_structural(std::string_view token);
// A token that may fill a hole: structural, a URL, or digits and signs with at most
// single letters or unit words between them.
bool token_is_value_shaped(std::string_view token);

}  // namespace support::vocab

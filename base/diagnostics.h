#pragma once
// The in-memory diagnostics store: the most recent events, named counters and a few
// current states, one process-wide object that the health report, the snapshot and the
// export read. Every log record at INFO or above also lands here, through the logging
// sink that `record_from_log` plugs into.
//
// Nothing here is written to disk and nothing fails. One mutex guards the whole store,
// and nothing is ever logged while it is held: a record produced under the lock would
// come back through the logging sink and wait for the same lock.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"

namespace base::diagnostics {

// Target of the store's own log lines.
inline constexpr std::string_view kTarget = "murmel::diagnostics";
// The ring keeps this many events, evicting the oldest.
inline constexpr std::size_t kRingLimit = 500;

using FieldMap = std::map<std::string, std::string>;  // ordered byte-wise by key

struct DiagEvent {
  std::int64_t ts_ms = 0;  // wall-clock milliseconds since the Unix epoch
  std::string level;       // "ERROR", "WARN", "INFO", "DEBUG" or "TRACE"
  std::string module;      // short area name, or the record's target for a log record
  std::string msg;         // the rendered message
  FieldMap fields;         // empty for events taken from log records
};

struct Stat {
  std::uint64_t last = 0;
  std::uint64_t count = 0;
  std::uint64_t max = 0;
};

struct Field {
  std::string_view key;
  std::string_view value;
};

// Fills `{key}` placeholders of `tmpl` from `fields`, then appends " key=value" for
// every field the template did not use, in key order. A placeholder without a field
// stays as written; an unclosed "{" and the rest are copied verbatim.
std::string render_line(std::string_view tmpl, const FieldMap& fields);

// Records one structured event whatever the log filter says, then logs the template
// with every field (unused ones appended) at `level` under `target` when that level is
// enabled. The event's message holds only the fields the template names; its field map
// holds them all, sensitive keys included. When a key repeats, the later value wins.
void emit(logging::Level level, std::string_view target, std::string_view module, std::string_view tmpl,
          std::initializer_list<Field> fields = {}) noexcept;

// Appends one event, evicting the oldest once the ring holds `kRingLimit`.
void push_event(DiagEvent event) noexcept;

// The logging sink: a record at INFO or more severe becomes an event with no fields,
// except the line `emit` is writing on this thread (that event is already stored).
void record_from_log(logging::Level level, std::string_view target, std::string_view message) noexcept;

// Counter `name`: last value, how many values, largest value.
void record_value(std::string name, std::uint64_t value) noexcept;
// Counter "{scope}.{name}", plus an INFO line "{scope} amount {name}={amount}".
void record_amount(std::string_view scope, std::string_view name, std::uint64_t amount) noexcept;
// Counter "{scope}.{name}_ms", plus an INFO line "{scope} duration {name}_ms={millis}".
void record_duration(std::string_view scope, std::string_view name, std::uint64_t millis) noexcept;

// Current states ("meeting.state", "meeting.stage", "insert.path", "insert.outcome").
void set_state(std::string key, std::string value) noexcept;
std::optional<std::string> state(std::string_view key);

// Copies for the readers (health, snapshot, export), oldest event first. Events keep
// their sensitive fields: readers that hand events out drop them with `is_sensitive_key`.
std::vector<DiagEvent> events();
std::map<std::string, Stat> counters();
std::optional<Stat> counter(std::string_view name);
std::map<std::string, std::string> states();
// The newest `n` events, newest first, and every counter, copied under one lock.
struct Recent {
  std::vector<DiagEvent> events;
  std::map<std::string, Stat> counters;
};
Recent recent(std::size_t n);

// True for the field keys whose values may hold what the user said or typed:
// "transcript", "content", "snippet" and "text", compared after ASCII lower-casing.
bool is_sensitive_key(std::string_view key);

// Wall-clock milliseconds since the Unix epoch, as events are stamped.
std::int64_t now_ms();

// `s` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// The file name of `path` (so events carry no folders), with invalid UTF-8 replaced by
// U+FFFD; empty when the path has no file name, such as "/" or one ending in "..".
std::string basename(const std::filesystem::path& path);

}  // namespace base::diagnostics

#include "support/diag_export.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "base/fsutil.h"
#include "base/text.h"
#include "support/redact.h"

namespace support::diagnostics {
namespace {

namespace fs = std::filesystem;

bool looks_like_path(std::string_view t) { return t.starts_with('/') || t.starts_with("~/"); }

std::string without_trailing_feeds(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string_view trim_quotes_and_punct(std::string_view piece) {
  constexpr std::string_view kEdge = "\"'(),;";
  const auto first = piece.find_first_not_of(kEdge);
  if (first == std::string_view::npos) return {};
  const auto last = piece.find_last_not_of(kEdge);
  return piece.substr(first, last - first + 1);
}

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  for (std::size_t i = 0;;) {
    const auto at = text.find(what, i);
    if (at == std::string_view::npos) {
      out.append(text.substr(i));
      return out;
    }
    out.append(text.substr(i, at - i));
    out.append(with);
    i = at + what.size();
  }
}

std::string_view permission(const Health& h, const char* key) {
  const auto it = h.permissions.find(key);
  return it == h.permissions.end() ? std::string_view("?") : std::string_view(it->second);
}

const char* yes_no(bool b) { return b ? "yes" : "no"; }

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The calendar range a label can name; beyond it the plain number is shown.
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

}  // namespace

fs::path home_folder() {
  const char* home = std::getenv("HOME");
  return home && *home ? fs::path(home) : fs::path(".");
}

std::string account_name(const fs::path& home) {
  return base::diagnostics::basename(home);
}

std::string export_stem(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("murmel-diagnostics-{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string path_to_basename(std::string_view value) {
  const std::string_view t = base::text::trim(value);
  if (!looks_like_path(t)) return std::string(value);
  return base::diagnostics::basename(fs::path(std::string(t)));
}

std::string redact_value(std::string_view value, std::string_view account) {
  const std::string v = path_to_basename(value);
  std::string joined;
  std::string_view rest = v;
  for (bool first = true;; first = false) {
    const auto space = rest.find(' ');
    const std::string_view piece = rest.substr(0, space);
    if (!first) joined += ' ';
    const std::string_view t = trim_quotes_and_punct(piece);
    if (looks_like_path(t))
      joined += replace_all(piece, t, path_to_basename(t));
    else
      joined.append(piece);
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return without_trailing_feeds(support::redact(joined, account));
}

std::string scrub_username(std::string_view text, std::string_view account) {
  if (base::text::trim(account).empty()) return std::string(text);
  if (base::text::lower(text).find(base::text::lower(account)) == std::string::npos) return std::string(text);
  return without_trailing_feeds(support::redact(text, account));
}

std::string ts_label(std::int64_t ms) {
  const std::int64_t secs = floor_div(ms, 1000);
  // The remainder straight from `ms`: secs * 1000 is out of range for the earliest times.
  const std::int64_t millis = ms % 1000 < 0 ? ms % 1000 + 1000 : ms % 1000;
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t in_day = secs - days * 86400;
  // Civil date of a day count (proleptic Gregorian), in 64 bits so far dates cannot wrap.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (y < kMinYear || y > kMaxYear) return std::to_string(ms);
  const std::string year = y > 9999 ? fmt::format("+{}", y) : y < 0 ? fmt::format("-{:04}", -y) : fmt::format("{:04}", y);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, in_day / 3600, in_day / 60 % 60,
                     in_day % 60, millis);
}

DiagSnapshot cleaned(const DiagSnapshot& snapshot, std::string_view account) {
  DiagSnapshot out = snapshot;
  for (auto& e : out.events) {
    e.module = redact_value(e.module, account);
    e.msg = redact_value(e.msg, account);
    base::diagnostics::FieldMap fields;
    for (const auto& [k, v] : e.fields)
      if (!base::diagnostics::is_sensitive_key(k)) fields.emplace(k, redact_value(v, account));
    e.fields = std::move(fields);
  }
  auto& h = out.health;
  h.model.selected = scrub_username(path_to_basename(h.model.selected), account);
  if (h.model.loaded_model) h.model.loaded_model = scrub_username(path_to_basename(*h.model.loaded_model), account);
  h.hotkey.chord = scrub_username(h.hotkey.chord, account);
  h.insert.last_path = scrub_username(h.insert.last_path, account);
  return out;
}

std::string export_text(const DiagSnapshot& s) {
  const Health& h = s.health;
  std::string out = fmt::format(
      "Murmel diagnostics \u2014 generated {}\n\nHEALTH\n"
      "mic={} ax={} input={} post_event={} \u00b7 model={} loaded={} \u00b7 hotkey={} registered={} \u00b7 "
      "meeting={} stage={} \u00b7 insert={} outcome={}\n\nPERMISSIONS\n",
      ts_label(s.generated_at_ms), permission(h, "microphone"), permission(h, "accessibility"),
      permission(h, "input_monitoring"), permission(h, "post_event"), h.model.selected, yes_no(h.model.loaded),
      h.hotkey.chord, yes_no(h.hotkey.registered), h.meeting.state, h.meeting.last_stage, h.insert.last_path,
      h.insert.last_outcome);
  for (const auto& [key, state] : h.permissions) out += fmt::format("  {}: {}\n", key, state);
  out += "\nCOUNTERS\n";
  if (s.counters.empty()) out += "  (none yet)\n";
  for (const auto& [name, c] : s.counters)
    out += fmt::format("  {}  last={} count={} max={}\n", name, c.last, c.count, c.max);
  out += fmt::format("\nEVENTS (newest first, {})\n", s.events.size());
  for (const auto& e : s.events) {
    std::string line = fmt::format("{} {}", e.module, e.msg);
    for (const auto& [k, v] : e.fields) line += fmt::format(" {}={}", k, v);
    out += fmt::format("  {} {:<5} {}\n", ts_label(e.ts_ms), e.level, line);
  }
  return out;
}

std::expected<ExportPaths, std::string> write_export(const fs::path& folder, const DiagSnapshot& snapshot,
                                                     std::string_view account,
                                                     std::chrono::system_clock::time_point when) {
  if (auto made = base::fsutil::create_dirs(folder); !made)
    return std::unexpected(fmt::format("Could not create the export folder: {}", made.error()));
  if (std::error_code ec; !fs::is_directory(folder, ec))
    return std::unexpected(fmt::format("Could not create the export folder: {}",
                                       std::error_code(ENOTDIR, std::generic_category()).message()));
  const DiagSnapshot clean = cleaned(snapshot, account);
  const std::string stem = export_stem(when);
  ExportPaths paths{folder / (stem + ".json"), folder / (stem + ".txt")};

  std::string json;
  try {
    // Log text read back from anywhere may hold stray bytes; they must not sink the export.
    json = to_json(clean).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Could not encode diagnostics: {}", e.what()));
  }
  if (auto w = base::fsutil::write_file_atomic(paths.json, json); !w)
    return std::unexpected(fmt::format("Could not write the diagnostics file: {}", w.error()));
  if (auto w = base::fsutil::write_file_atomic(paths.txt, export_text(clean)); !w)
    return std::unexpected(fmt::format("Could not write the diagnostics file: {}", w.error()));
  return paths;
}

}  // namespace support::diagnostics

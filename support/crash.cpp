#include "support/crash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/logging.h"
#include "base/run_program.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "storage/dt.h"

namespace support::crash {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::string_view kTarget = "murmel::crash";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Exactly `n` ASCII digits at `s[i]`.
bool fixed_digits(std::string_view s, std::size_t i, std::size_t n, int& out) {
  if (i + n > s.size()) return false;
  out = 0;
  for (std::size_t k = i; k < i + n; ++k) {
    if (!is_digit(s[k])) return false;
    out = out * 10 + (s[k] - '0');
  }
  return true;
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// "YYYY-MM-DD HH:MM:SS[.fraction] ±HHMM" (the offset also as ±HH:MM), as the report
// header writes its local time.
std::optional<storage::db::Instant> parse_header_time(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  if (!fixed_digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !fixed_digits(s, 5, 2, mo) || s[7] != '-' ||
      !fixed_digits(s, 8, 2, d) || s[10] != ' ' || !fixed_digits(s, 11, 2, h) || s[13] != ':' ||
      !fixed_digits(s, 14, 2, mi) || s[16] != ':' || !fixed_digits(s, 17, 2, sec))
    return std::nullopt;
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && is_digit(s[i])) {
      if (n < 9) nanos = nanos * 10 + (s[i] - '0'), ++n;
      ++i;
    }
    for (; n < 9; ++n) nanos *= 10;
  }
  i = skip_blanks(s, i);
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return std::nullopt;
  const int sign = s[i] == '-' ? -1 : 1;
  int oh, om;
  if (!fixed_digits(s, i + 1, 2, oh)) return std::nullopt;
  i += 3;
  if (i < s.size() && s[i] == ':') ++i;
  if (!fixed_digits(s, i, 2, om)) return std::nullopt;
  i += 2;
  if (i != s.size() || oh > 23 || om > 59) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  // In whole seconds first: a year far from 1970 overflows 64-bit nanoseconds, and is
  // refused rather than wrapped.
  const sys_seconds utc = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - sign * (hours(oh) + minutes(om));
  std::int64_t whole = utc.time_since_epoch().count(), ns = 0;
  if (whole < 0 && nanos > 0) ++whole, nanos -= 1'000'000'000;  // the earliest instant must not overflow on its way
  if (__builtin_mul_overflow(whole, std::int64_t{1'000'000'000}, &ns) || __builtin_add_overflow(ns, nanos, &ns))
    return std::nullopt;
  return storage::db::Instant(nanoseconds(ns));
}

// An unsigned decimal that fits 32 bits, "+" allowed in front.
bool is_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xFFFFFFFFull) return false;
  }
  return true;
}

// The member `key` of `value` when `value` is an object, else null.
const json& member(const json& value, std::string_view key) {
  static const json kNull;
  if (!value.is_object()) return kNull;
  const auto it = value.find(key);
  return it == value.end() ? kNull : *it;
}

// A report's source location without the folders that could name the user: an absolute
// or home-relative path, or one that climbs with "..", keeps only its file name.
std::string site_file(std::string_view file) {
  bool strip = !file.empty() && (file.front() == '/' || file.front() == '\\' || file.front() == '~');
  for (std::size_t i = 0; !strip && i <= file.size();) {
    std::size_t end = file.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = file.size();
    if (file.substr(i, end - i) == "..") strip = true;
    i = end + 1;
  }
  if (strip) {
    const auto cut = file.find_last_of("/\\");
    if (cut != std::string_view::npos) file.remove_prefix(cut + 1);
  }
  return std::string(file);
}

storage::db::Instant modified_time(const fs::path& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return std::chrono::system_clock::now();
  return std::chrono::time_point_cast<storage::db::Instant::duration>(std::chrono::file_clock::to_sys(t));
}

bool is_report_name(std::string_view name) {
  const std::string lower = base::text::ascii_lower(name);
  if (!lower.ends_with(".ips")) return false;
  return std::any_of(kOwnProcesses.begin(), kOwnProcesses.end(), [&](std::string_view p) {
    return lower.size() > p.size() && lower.starts_with(p) && lower[p.size()] == '-';
  });
}

}  // namespace

std::string clamp(std::string_view text, std::size_t max_chars) {
  const std::string_view t = base::text::trim(text);
  if (base::text::char_count(t) <= max_chars) return std::string(t);
  std::size_t i = 0;
  for (std::size_t kept = 0; kept + 1 < max_chars; ++kept) base::text::next(t, i);
  return std::string(t.substr(0, i)) + "\u2026";
}

std::string join_pair(std::string_view first, std::string_view second) {
  if (!first.empty() && !second.empty()) return fmt::format("{} ({})", first, second);
  return std::string(first.empty() ? second : first);
}

std::string scalar(const json& object, std::string_view key) {
  const json& v = member(object, key);
  if (v.is_string()) return clamp(v.get_ref<const std::string&>(), kScalarMax);
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return v.dump();
  return {};
}

std::string details_text(std::span<const Detail> pairs) {
  static constexpr std::array<std::string_view, 9> kLabels = {
      "process", "version", "os", "exception", "termination", "faulting thread", "report", "site", "log"};
  std::string out;
  for (const auto& [label, value] : pairs) {
    if (std::find(kLabels.begin(), kLabels.end(), label) == kLabels.end()) continue;
    if (base::text::trim(value).empty()) continue;
    if (!out.empty()) out += '\n';
    out += fmt::format("{}: {}", label, clamp(value, kScalarMax));
  }
  return clamp(out, kDetailsMax);
}

bool is_our_process(std::string_view name) {
  const std::string lower = base::text::ascii_lower(base::text::trim(name));
  return std::find(kOwnProcesses.begin(), kOwnProcesses.end(), lower) != kOwnProcesses.end();
}

std::optional<IpsHeader> parse_ips_header(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = base::text::trim(line);
  if (line.empty()) return std::nullopt;
  const json head = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!head.is_object()) return std::nullopt;
  IpsHeader h;
  h.app_name = scalar(head, "app_name");
  h.name = scalar(head, "name");
  h.app_version = scalar(head, "app_version");
  h.os_version = scalar(head, "os_version");
  h.bug_type = scalar(head, "bug_type");
  // A scalar is already trimmed; an unparseable time leaves the header without one.
  if (const auto ts = scalar(head, "timestamp"); !ts.empty()) h.timestamp = parse_header_time(ts);
  return h;
}

std::optional<storage::db::CrashEvent> parse_report(std::string_view text, std::string_view file_name,
                                                    storage::db::Instant modified) {
  const auto header = parse_ips_header(text);
  if (header) {
    const std::string& named = header->app_name.empty() ? header->name : header->app_name;
    if (!named.empty() && !is_our_process(named)) return std::nullopt;
  }

  json body;  // null without a body
  if (const auto nl = text.find('\n'); nl != std::string_view::npos) {
    body = json::parse(text.substr(nl + 1), nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded()) body = nullptr;
  }
  const json& exception = member(body, "exception");
  const json& termination = member(body, "termination");
  const std::string type = scalar(exception, "type");
  const std::string signal = scalar(exception, "signal");
  const std::string codes = scalar(exception, "codes");
  const std::string indicator = scalar(termination, "indicator");
  const std::string ns = scalar(termination, "namespace");
  const std::string faulting = scalar(body, "faultingThread");

  const std::string bug_type = header ? std::string(base::text::trim(header->bug_type)) : std::string();
  std::string kind = "native";
  if (bug_type == "142" || bug_type == "238" || base::text::ascii_lower(codes).find("8badf00d") != std::string::npos)
    kind = "watchdog";

  const std::string exception_text = join_pair(type, signal);
  std::string signature = exception_text;
  if (signature.empty()) signature = indicator;
  if (signature.empty())
    signature = kind == "watchdog" ? "hang (no exception recorded)" : "crash report (no exception recorded)";

  std::string process;
  if (header) process = !header->app_name.empty() ? header->app_name : header->name;
  if (process.empty()) process = scalar(body, "procName");
  const std::string version = header ? header->app_version : std::string();
  const std::string os = header ? header->os_version : std::string();
  const std::string termination_text = join_pair(ns, indicator);
  const Detail pairs[] = {{"process", process},         {"version", version},
                          {"os", os},                   {"exception", exception_text},
                          {"termination", termination_text}, {"faulting thread", faulting},
                          {"report", file_name}};

  storage::db::CrashEvent e;
  e.id = base::timefmt::uuid_v4();
  e.occurred_at = header && header->timestamp ? *header->timestamp : modified;
  e.kind = std::move(kind);
  e.signature = clamp(signature, kSignatureMax);
  e.source_file = std::string(file_name);
  e.details = details_text(pairs);
  return e;
}

std::optional<std::string> read_bounded(const fs::path& path, std::size_t limit) {
  // Non-blocking, and only regular files: a pipe or device under a report's name must not
  // hold start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string raw;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    raw.resize(std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(st.st_size)));
    std::size_t got = 0;
    while (got < raw.size()) {
      const ssize_t n = ::read(fd, raw.data() + got, raw.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    raw.resize(got);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return base::diagnostics::utf8_lossy(raw);
}

std::vector<storage::db::CrashEvent> scan_diagnostic_reports(std::span<const fs::path> dirs) {
  std::vector<storage::db::CrashEvent> out;
  std::set<std::string> taken;
  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().native();
      if (base::diagnostics::utf8_lossy(name) != name) continue;
      if (is_report_name(name)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (!taken.insert(name).second) continue;
      const fs::path path = dir / name;
      const auto text = read_bounded(path, kReportReadLimit);
      if (!text) continue;
      if (auto e = parse_report(*text, name, modified_time(path))) out.push_back(std::move(*e));
    }
  }
  return out;
}

std::optional<storage::db::CrashEvent> parse_panic_line(std::string_view line, std::string_view log_name) {
  static constexpr std::string_view kPanic = "PANIC at ";
  if (!line.starts_with('[')) return std::nullopt;
  const auto at = line.find(kPanic);
  if (at == std::string_view::npos) return std::nullopt;
  const auto words = base::text::words(line.substr(1));
  if (words.empty()) return std::nullopt;
  const auto when = storage::db::parse_rfc3339(words.front());
  if (!when) return std::nullopt;

  std::string site = "unknown";
  const std::string_view rest = line.substr(at + kPanic.size());
  std::vector<std::string_view> pieces;
  for (std::size_t i = 0;;) {
    const auto colon = rest.find(':', i);
    pieces.push_back(rest.substr(i, colon == std::string_view::npos ? std::string_view::npos : colon - i));
    if (colon == std::string_view::npos || pieces.size() == 3) break;
    i = colon + 1;
  }
  if (pieces.size() >= 3) {
    const auto line_no = base::text::trim(pieces[1]);
    const auto column = base::text::trim(pieces[2]);
    const std::string file = site_file(base::text::trim(pieces[0]));
    if (is_u32(line_no) && is_u32(column) && !file.empty())
      site = clamp(fmt::format("{}:{}:{}", file, line_no, column), kSignatureMax);
  }

  const Detail pairs[] = {{"site", site}, {"log", log_name}};
  storage::db::CrashEvent e;
  e.id = base::timefmt::uuid_v4();
  e.occurred_at = *when;
  e.kind = "panic";
  e.signature = clamp(fmt::format("panic at {}", site), kSignatureMax);
  e.source_file = site;
  e.details = details_text(pairs);
  return e;
}

std::vector<storage::db::CrashEvent> scan_panic_log(const fs::path& logs) {
  std::vector<storage::db::CrashEvent> out;
  // A panic read again from a rotation after the file moved on is the same panic.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto name : kLogFiles) {
    const auto text = read_bounded(logs / name, kLogReadLimit);
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      auto e = parse_panic_line(line, name);
      if (!e) continue;
      if (!seen.emplace(storage::db::format_dt(e->occurred_at), e->source_file).second) continue;
      out.push_back(std::move(*e));
    }
  }
  return out;
}

namespace {

// A whole number member, given as a JSON number or as decimal text.
std::optional<std::int64_t> whole(const json& object, std::string_view key) {
  const json& v = member(object, key);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    std::int64_t out = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (err == std::errc() && end == text.data() + text.size()) return out;
  }
  return std::nullopt;
}

// "SIGSEGV" for 11; a name given as text is kept as it is.
std::string signal_text(const json& entry) {
  if (const auto number = whole(entry, "sig"); number && *number > 0 && *number < 65) {
    if (const char* abbrev = ::sigabbrev_np(static_cast<int>(*number))) return fmt::format("SIG{}", abbrev);
    return fmt::format("signal {}", *number);
  }
  return scalar(entry, "sig");
}

std::optional<storage::db::CrashEvent> coredump_event(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  // The program file's name only: its folders may name the user. The list shows the
  // process name where the program file is unknown.
  const json& exe_value = member(entry, "exe");
  const std::string exe = exe_value.is_string() ? exe_value.get<std::string>() : std::string();
  const auto slash = exe.find_last_of('/');
  const std::string process = slash == std::string::npos ? exe : exe.substr(slash + 1);
  if (!is_our_process(process)) return std::nullopt;
  const auto usec = whole(entry, "time");
  if (!usec || *usec <= 0) return std::nullopt;
  const std::string signal = signal_text(entry);
  const std::string signature = signal.empty() ? "core dump (no signal recorded)" : signal;
  const auto pid = whole(entry, "pid");
  const std::string source = pid ? fmt::format("coredump {}[{}]", process, *pid) : fmt::format("coredump {}", process);
  const std::string core = scalar(entry, "corefile");
  const std::string report = core.empty() ? "systemd-coredump" : fmt::format("systemd-coredump (core {})", core);
  const Detail pairs[] = {{"process", process}, {"exception", signal}, {"report", report}};
  storage::db::CrashEvent e;
  e.id = base::timefmt::uuid_v4();
  e.occurred_at = storage::db::Instant(
      std::chrono::duration_cast<storage::db::Instant::duration>(std::chrono::microseconds(*usec)));
  e.kind = "native";
  e.signature = clamp(signature, kSignatureMax);
  e.source_file = clamp(source, kSignatureMax);
  e.details = details_text(pairs);
  return e;
}

}  // namespace

std::vector<storage::db::CrashEvent> parse_coredump_list(std::string_view text) {
  std::vector<json> entries;
  const json whole_text = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (whole_text.is_array()) {
    entries.assign(whole_text.begin(), whole_text.end());
  } else if (whole_text.is_object()) {
    entries.push_back(whole_text);
  } else {
    while (!text.empty()) {
      const auto nl = text.find('\n');
      const std::string_view line = base::text::trim(text.substr(0, nl));
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      if (line.empty()) continue;
      json one = json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (one.is_object()) entries.push_back(std::move(one));
    }
  }
  std::vector<storage::db::CrashEvent> out;
  for (const auto& entry : entries)
    if (auto e = coredump_event(entry)) out.push_back(std::move(*e));
  return out;
}

std::vector<storage::db::CrashEvent> scan_coredumps(const fs::path& coredumpctl) {
  if (::access(coredumpctl.c_str(), X_OK) != 0) return {};
  // The matches are process names, so only our own entries are listed and read.
  std::vector<std::string> argv = {coredumpctl.string(), "list", "--json=short", "--no-pager", "--quiet"};
  for (auto name : kOwnProcesses) argv.emplace_back(name);
  auto run =
      base::run_program::captured(argv, base::run_program::Stream::Output, {kCoredumpListTime, kCoredumpListLimit});
  if (!run) {
    base::logging::warn(kTarget, "crash telemetry: core dumps not listed ({})", run.error());
    return {};
  }
  // It exits with 1 when it finds nothing; whatever it printed is read either way.
  return parse_coredump_list(run->text);
}

std::size_t ingest(storage::db::Database& db, const fs::path& logs, const fs::path& coredumpctl) {
  auto found = scan_coredumps(coredumpctl);
  auto panics = scan_panic_log(logs);
  found.insert(found.end(), std::make_move_iterator(panics.begin()), std::make_move_iterator(panics.end()));
  std::size_t added = 0;
  for (const auto& e : found) {
    const auto r = db.record_crash_event(e);
    if (!r)
      base::logging::warn(kTarget, "crash telemetry: row not written ({})", r.error());
    else if (*r)
      ++added;
  }
  return added;
}

std::string summary_text(std::span<const storage::db::CrashEvent> events) {
  return summary_text(events, std::chrono::system_clock::now());
}

std::string summary_text(std::span<const storage::db::CrashEvent> events, storage::db::Instant generated_at) {
  std::string out = "Murmel \u2014 crash summary (local only, never uploaded)\n";
  out += fmt::format("generated: {}\n\n", storage::db::format_dt(generated_at));
  if (events.empty()) return out + "No crashes recorded.\n";
  out += fmt::format("{} recorded crash(es), newest first:\n", events.size());
  for (const auto& e : events)
    out +=
        fmt::format("\n[{}] {} \u2014 {}\n{}\n", storage::db::format_dt(e.occurred_at), e.kind, e.signature, e.details);
  return out;
}

}  // namespace support::crash

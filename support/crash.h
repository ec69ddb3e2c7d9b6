#pragma once
// Evidence that earlier runs died, gathered once per launch into the store's crash
// table: the crash and hang reports the desktop keeps for our own processes, the core
// dumps systemd-coredump recorded for them where it is installed, and the
// "PANIC at …" lines our panic hook wrote into the log and its rotations. Rows are built
// only from a short list of structured fields (names, versions, codes, source sites),
// never from message text, and the table's unique key makes finding the same evidence
// again a no-op.
//
// Everything here reads bounded amounts and never fails: an unreadable folder, file or
// line simply yields nothing.
#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/crash_events.h"
#include "storage/db.h"

namespace support::crash {

// The names our processes run under ("murmel-polish" is the polish sidecar).
inline constexpr std::array<std::string_view, 3> kOwnProcesses = {"murmel", "murmel-polish", "tamrel-zuzez"};
// The log file and its rotations, newest first.
inline constexpr std::array<std::string_view, 5> kLogFiles = {"murmel.log", "murmel.log.1", "murmel.log.2",
                                                              "murmel.log.3", "murmel.log.4"};
inline constexpr std::size_t kReportReadLimit = 256 * 1024;
inline constexpr std::size_t kLogReadLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kScalarMax = 120;     // characters of one value
inline constexpr std::size_t kSignatureMax = 120;  // characters of a signature or a site
inline constexpr std::size_t kDetailsMax = 800;    // characters of a details text

// The first line of a report, decoded.
struct IpsHeader {
  std::string app_name, name, app_version, os_version, bug_type;
  std::optional<storage::db::Instant> timestamp;
};

// systemd-coredump's listing program, and the bounds its listing is read within (start-up
// waits for it).
inline constexpr std::string_view kCoredumpctl = "/usr/bin/coredumpctl";
inline constexpr std::chrono::milliseconds kCoredumpListTime{3000};
inline constexpr std::size_t kCoredumpListLimit = 1024 * 1024;

// Scans the core dumps `coredumpctl` lists (nothing when it is not installed) and the
// log files in `logs`, records each crash found and returns how many rows were new.
// Never stops start-up.
std::size_t ingest(storage::db::Database& db, const std::filesystem::path& logs,
                   const std::filesystem::path& coredumpctl = kCoredumpctl);

// The core dumps of our processes that `coredumpctl list --json=short` names; nothing
// when the program is absent, fails, finds none or runs past its bounds.
std::vector<storage::db::CrashEvent> scan_coredumps(const std::filesystem::path& coredumpctl);
// One "native" record per entry of that listing (a JSON array of objects with "time" in
// microseconds since the epoch, "pid", "sig", "corefile" and "exe"; one object per line
// is read too) whose program file is one of ours. Only the program's file name is kept,
// never its folders. Entries without a time, and text that is not such a listing, give
// nothing.
std::vector<storage::db::CrashEvent> parse_coredump_list(std::string_view text);

// The plain-text account of `events` (newest first) kept beside the logs and put into
// support bundles.
std::string summary_text(std::span<const storage::db::CrashEvent> events);
std::string summary_text(std::span<const storage::db::CrashEvent> events, storage::db::Instant generated_at);

// Reports of our processes in the folders `dirs`, in their order; a name found in an
// earlier folder is not read again from a later one.
std::vector<storage::db::CrashEvent> scan_diagnostic_reports(std::span<const std::filesystem::path> dirs);
// At most `limit` bytes from the start of a regular file, invalid UTF-8 replaced;
// nothing when it cannot be opened or read.
std::optional<std::string> read_bounded(const std::filesystem::path& path, std::size_t limit);
std::optional<IpsHeader> parse_ips_header(std::string_view text);
// Trimmed and ASCII lower-cased, one of `kOwnProcesses`.
bool is_our_process(std::string_view name);
std::optional<storage::db::CrashEvent> parse_report(std::string_view text, std::string_view file_name,
                                                    storage::db::Instant modified);

// Panic lines of the log files in `logs`, one record per (time, site).
std::vector<storage::db::CrashEvent> scan_panic_log(const std::filesystem::path& logs);
std::optional<storage::db::CrashEvent> parse_panic_line(std::string_view line, std::string_view log_name);

using Detail = std::pair<std::string_view, std::string_view>;  // label, value
// "label: value" lines for the known labels with a value, clamped to `kDetailsMax`.
std::string details_text(std::span<const Detail> pairs);
// The value under `key` of a JSON object as text: strings trimmed and clamped, numbers
// and booleans written out, anything else (or no such key) empty.
std::string scalar(const nlohmann::json& object, std::string_view key);
// "first (second)", or whichever is not empty.
std::string join_pair(std::string_view first, std::string_view second);
// Trimmed; longer than `max_chars` characters becomes its first `max_chars - 1` and "…".
std::string clamp(std::string_view text, std::size_t max_chars);

}  // namespace support::crash

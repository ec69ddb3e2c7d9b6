#pragma once
// Keeps the data root from growing without bound: abandoned partial downloads, recovery
// clips no failed take needs any more, stale temporary files and the oldest logs above
// a size cap are removed. Also measures the process's resource use for the periodic
// snapshot line. Only regular files directly in each folder are ever considered: no
// descent, no folders, no symbolic links.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support::hygiene {

inline constexpr std::string_view kLogTarget = "murmel::support::hygiene";
// Partial downloads, recovery clips and temporary files older than this are stale.
inline constexpr std::chrono::seconds kStaleAfter{604'800};
// The logs folder is trimmed while its total is above this.
inline constexpr std::uint64_t kLogsCapBytes = 20ull * 1024 * 1024;
// The file logging writes to; never removed.
inline constexpr std::string_view kLiveLog = "murmel.log";

using Clock = std::chrono::system_clock;

// One regular file found directly in a folder.
struct FileStat {
  std::filesystem::path path;
  Clock::time_point modified;  // the sweep's time when unreadable
  std::uint64_t size = 0;
};

// Files removed by each step, and the bytes they held (saturating).
struct SweepReport {
  std::uint64_t models = 0;
  std::uint64_t recovery = 0;
  std::uint64_t temp = 0;
  std::uint64_t logs = 0;
  std::uint64_t bytes_freed = 0;
  std::uint64_t total() const { return models + recovery + temp + logs; }
  // "MV73 hygiene: removed {} file(s) ({:.1} MB) — downloads={} recovery={} temp={} logs={}"
  std::string line() const;
};

struct ResourceSnapshot {
  double rss_mb = 0;      // resident memory, 1,024 kB to the MB
  double db_size_mb = 0;  // sizes in 2^20 bytes
  double logs_mb = 0;
  std::uint64_t recovery_files = 0;
  // "memory rss_mb={:.1} db_size_mb={:.1} logs_mb={:.1} recovery_files={}"
  std::string line() const;
};

// The regular files directly in `folder`; entries whose own metadata cannot be read
// are skipped, an unreadable folder gives none.
std::vector<FileStat> read_stats(const std::filesystem::path& folder, Clock::time_point now = Clock::now());

// Removes each of `paths`; answers how many went and the sum of their sizes as `stats`
// recorded them. A failure is logged at debug level and left for the next sweep.
std::pair<std::uint64_t, std::uint64_t> unlink_all(const std::vector<FileStat>& stats,
                                                   const std::vector<std::filesystem::path>& paths);

// The four removal steps over the data root `root`. `referenced` holds the clip paths
// failed-take rows still name; without it (the rows could not be read) no recovery
// clip is removed.
SweepReport sweep(const std::filesystem::path& root,
                  const std::optional<std::vector<std::filesystem::path>>& referenced, Clock::time_point now);

// This process's resident memory in MB as `ps` reports it; 0 when it cannot be had.
double resident_mb(const std::filesystem::path& ps = "/bin/ps");

// Memory, database size, logs size and recovery files of the data root `root`.
ResourceSnapshot collect(const std::filesystem::path& root, const std::filesystem::path& ps = "/bin/ps");

// Logs one snapshot line from a short-lived thread "tv-hygiene-snap"; the caller does
// not wait, and nothing is measured when the line would not be written.
void log_snapshot_async(const std::filesystem::path& root);

}  // namespace support::hygiene

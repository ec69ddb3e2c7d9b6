#include "support/hygiene.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/run_program.h"
#include "base/threads.h"
#include "storage/db.h"

extern char** environ;

namespace support::hygiene {

namespace fs = std::filesystem;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The extension without its dot, ASCII letters folded, equals one of `wanted`.
bool has_extension(const fs::path& path, std::initializer_list<std::string_view> wanted) {
  std::string ext = path.extension().string();
  if (ext.empty()) return false;
  ext.erase(0, 1);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::find(wanted.begin(), wanted.end(), ext) != wanted.end();
}

Clock::time_point cutoff_of(Clock::time_point now) {
  const auto epoch = Clock::time_point{};
  return now - epoch < kStaleAfter ? epoch : now - kStaleAfter;
}

// Removes the files of `folder` that `pick` chooses; answers the count and bytes.
template <typename Pick>
std::pair<std::uint64_t, std::uint64_t> remove_picked(const fs::path& folder, Clock::time_point now, Pick pick) {
  const auto stats = read_stats(folder, now);
  std::vector<fs::path> doomed;
  for (const auto& s : stats)
    if (pick(s)) doomed.push_back(s.path);
  return unlink_all(stats, doomed);
}

// The oldest files other than the live log, until what stays is within the cap.
std::vector<fs::path> logs_over_cap(std::vector<FileStat> stats) {
  std::uint64_t total = 0;
  for (const auto& s : stats) total = add_saturating(total, s.size);
  std::erase_if(stats, [](const FileStat& s) { return s.path.filename() == kLiveLog; });
  std::sort(stats.begin(), stats.end(), [](const FileStat& a, const FileStat& b) {
    return a.modified != b.modified ? a.modified < b.modified : a.path < b.path;
  });
  std::vector<fs::path> doomed;
  for (const auto& s : stats) {
    if (total <= kLogsCapBytes) break;
    doomed.push_back(s.path);
    total -= std::min(total, s.size);
  }
  return doomed;
}

// What a program printed on its standard output; none when it could not be run.
std::optional<std::string> output_of(const std::vector<std::string>& argv) {
  auto run = base::run_program::captured(argv, base::run_program::Stream::Output);
  if (!run) return std::nullopt;
  return std::move(run->text);
}

std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& s : read_stats(folder)) total = add_saturating(total, s.size);
  return total;
}

}  // namespace

std::string SweepReport::line() const {
  return fmt::format("MV73 hygiene: removed {} file(s) ({:.1f} MB) — downloads={} recovery={} temp={} logs={}", total(),
                     static_cast<double>(bytes_freed) / kMiB, models, recovery, temp, logs);
}

std::string ResourceSnapshot::line() const {
  return fmt::format("memory rss_mb={:.1f} db_size_mb={:.1f} logs_mb={:.1f} recovery_files={}", rss_mb, db_size_mb,
                     logs_mb, recovery_files);
}

std::vector<FileStat> read_stats(const fs::path& folder, Clock::time_point now) {
  std::vector<FileStat> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    const auto status = it->symlink_status(st_ec);
    if (st_ec || !fs::is_regular_file(status)) continue;
    FileStat s{it->path(), now, 0};
    std::error_code t_ec, z_ec;
    const auto modified = fs::last_write_time(it->path(), t_ec);
    if (!t_ec) s.modified = std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(modified));
    const auto size = fs::file_size(it->path(), z_ec);
    if (!z_ec) s.size = size;
    out.push_back(std::move(s));
  }
  return out;
}

std::pair<std::uint64_t, std::uint64_t> unlink_all(const std::vector<FileStat>& stats,
                                                   const std::vector<fs::path>& paths) {
  std::uint64_t count = 0, bytes = 0;
  for (const auto& p : paths) {
    if (::unlink(p.c_str()) != 0) {
      base::logging::debug(kLogTarget, "hygiene: could not remove {}: {}", p.string(),
                           std::error_code(errno, std::system_category()).message());
      continue;
    }
    ++count;
    auto it = std::find_if(stats.begin(), stats.end(), [&](const FileStat& s) { return s.path == p; });
    if (it != stats.end()) bytes = add_saturating(bytes, it->size);
  }
  return {count, bytes};
}

SweepReport sweep(const fs::path& root, const std::optional<std::vector<fs::path>>& referenced,
                  Clock::time_point now) {
  const auto cutoff = cutoff_of(now);
  const auto older = [cutoff](const FileStat& s) { return s.modified < cutoff; };
  SweepReport report;
  auto tally = [&report](std::uint64_t& step, std::pair<std::uint64_t, std::uint64_t> removed) {
    step += removed.first;
    report.bytes_freed = add_saturating(report.bytes_freed, removed.second);
  };

  // Downloads abandoned a week ago will not be resumed.
  tally(report.models, remove_picked(root / "models", now, [&](const FileStat& s) {
          return older(s) && has_extension(s.path, {"part", "partial"});
        }));
  // A clip a failed take still names stays, however old: the user may yet retry it.
  if (referenced)
    tally(report.recovery, remove_picked(root / "recovery", now, [&](const FileStat& s) {
            return older(s) && has_extension(s.path, {"wav"}) &&
                   std::find(referenced->begin(), referenced->end(), s.path) == referenced->end();
          }));
  tally(report.temp, remove_picked(root, now, [&](const FileStat& s) {
          return older(s) && has_extension(s.path, {"tmp"});
        }));
  const auto logs = read_stats(root / "logs", now);
  tally(report.logs, unlink_all(logs, logs_over_cap(logs)));
  return report;
}

double resident_mb(const fs::path& ps) {
  const auto out = output_of({ps.string(), "-o", "rss=", "-p", std::to_string(::getpid())});
  if (!out) return 0;
  std::string_view text(*out);
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return 0;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  double kb = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), kb);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return kb / 1024.0;
}

ResourceSnapshot collect(const fs::path& root, const fs::path& ps) {
  ResourceSnapshot s;
  s.rss_mb = resident_mb(ps);
  std::error_code ec;
  const auto db_bytes = fs::file_size(root / storage::db::kFileName, ec);
  s.db_size_mb = ec ? 0.0 : static_cast<double>(db_bytes) / kMiB;
  s.logs_mb = static_cast<double>(folder_bytes(root / "logs")) / kMiB;
  s.recovery_files = read_stats(root / "recovery").size();
  return s;
}

void log_snapshot_async(const fs::path& root) {
  try {
    base::spawn_named("tv-hygiene-snap", [root] {
      if (base::logging::enabled(base::logging::Level::Info, kLogTarget))
        base::logging::info(kLogTarget, "{}", collect(root).line());
    }).detach();
  } catch (const std::system_error&) {
    // No snapshot this time; the take is not held up for it.
  }
}

}  // namespace support::hygiene

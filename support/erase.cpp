#include "support/erase.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "base/logging.h"
#include "base/text.h"
#include "storage/history.h"
#include "storage/meeting_files.h"

namespace support::erase {

namespace fs = std::filesystem;

namespace {

bool is_not_found(int err) { return err == ENOENT || err == ENOTDIR; }

void count_failure(EraseReport& report, const fs::path& path, const std::string& why) {
  ++report.failed;
  base::logging::warn(kLogTarget, "erase: {} not removed: {}", path.string(), why);
}

// Every entry below `folder`: files (and links) into `files`, real folders into
// `folders`, each folder after the ones it holds. Links are not followed.
void collect(const fs::path& folder, std::vector<fs::path>& files, std::vector<fs::path>* folders) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const auto status = it->symlink_status(type_ec);
    if (!type_ec && fs::is_directory(status)) {
      collect(it->path(), files, folders);
      if (folders) folders->push_back(it->path());
    } else {
      files.push_back(it->path());
    }
  }
}

// The meeting id a track file name carries: the name without ".wav" (exact case), up
// to its first dot. None for other names.
std::optional<std::string> meeting_id_of_track(const fs::path& path) {
  const std::string name = path.filename().string();
  constexpr std::string_view kWav = ".wav";
  if (!name.ends_with(kWav)) return std::nullopt;
  std::string id = name.substr(0, name.size() - kWav.size());
  id = id.substr(0, id.find('.'));
  if (id.empty()) return std::nullopt;
  return id;
}

struct FileId {
  dev_t dev;
  ino_t ino;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};

std::optional<FileId> identity(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// `inner` is `folder` or lies below it, compared component by component.
bool lies_within(const fs::path& inner, const fs::path& folder) {
  auto [f, i] = std::mismatch(folder.begin(), folder.end(), inner.begin(), inner.end());
  return f == folder.end();
}

// What the data folders held when an erase began. An erase runs on a worker and may take
// seconds; a take or a meeting started meanwhile writes files of its own, and those are
// not the erase's to remove.
struct Found {
  Contents recovery, recordings;
  std::vector<fs::path> meetings;  // files only: the meeting folders themselves stay
};

Found found_in(const Paths& paths) {
  return {contents_of(paths.recovery), contents_of(paths.recordings), files_in(paths.meetings)};
}

}  // namespace

Confinement::Confinement(const Paths& paths) {
  for (const auto* folder : {&paths.recordings, &paths.recovery, &paths.meetings}) {
    std::error_code ec;
    auto resolved = fs::canonical(*folder, ec);
    // A folder that does not exist holds nothing to erase.
    if (!ec) folders_.push_back(std::move(resolved));
  }
}

std::optional<fs::path> Confinement::confine(const fs::path& named) const {
  const fs::path name = named.filename();
  // A stored path cut short at a NUL byte would name some other file.
  if (named.native().find('\0') != std::string::npos || name.empty() || name == "." || name == "..") {
    base::logging::warn(kLogTarget, "erase: {} skipped: not a file name", named.string());
    return std::nullopt;
  }
  std::error_code ec;
  const fs::path folder = fs::canonical(named.has_parent_path() ? named.parent_path() : fs::path("."), ec);
  if (ec) {
    if (!is_not_found(ec.value()))
      base::logging::warn(kLogTarget, "erase: {} skipped: {}", named.string(), ec.message());
    return std::nullopt;
  }
  for (const auto& allowed : folders_)
    if (lies_within(folder, allowed)) return folder / name;
  base::logging::warn(kLogTarget, "erase: {} skipped: outside Murmel's data folders", named.string());
  return std::nullopt;
}

void remove_named_file(EraseReport& report, const Confinement& guard, const fs::path& named) {
  if (auto path = guard.confine(named)) remove_file(report, *path);
}

void remove_file(EraseReport& report, const fs::path& path) {
  // A stored path cut short at a NUL byte would name some other file.
  if (path.native().find('\0') != std::string::npos) return;
  struct stat st{};
  const std::uint64_t size = ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // unlink, not remove: a folder named where a file belongs stays, and a link goes
  // without its target.
  if (::unlink(path.c_str()) == 0) {
    ++report.files_removed;
    report.bytes_removed += size;
    return;
  }
  const int err = errno;
  if (!is_not_found(err)) count_failure(report, path, std::error_code(err, std::system_category()).message());
}

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  collect(folder, out, nullptr);
  return out;
}

Contents contents_of(const fs::path& folder) {
  Contents found;
  collect(folder, found.files, &found.folders);
  return found;
}

void remove_contents(const Contents& found, EraseReport& report) {
  for (const auto& f : found.files) remove_file(report, f);
  // A folder that is not empty now holds what was written after the erase began.
  for (const auto& d : found.folders) {
    if (::rmdir(d.c_str()) == 0) continue;
    const int err = errno;
    if (!is_not_found(err) && err != ENOTEMPTY && err != EEXIST)
      count_failure(report, d, std::error_code(err, std::system_category()).message());
  }
}

void empty_dir(const fs::path& folder, EraseReport& report) { remove_contents(contents_of(folder), report); }

bool is_meeting_audio_file(const fs::path& path) {
  const std::string name = path.filename().string();
  return base::text::ascii_iends_with(name, ".wav") || base::text::ascii_iends_with(name, ".pcm") ||
         base::text::ascii_iends_with(name, ".meeting.in_progress.json");
}

std::expected<EraseReport, std::string> clear_history_everywhere(storage::db::Database& db, const Paths& paths) {
  const Confinement guard(paths);
  const Found found = found_in(paths);
  // The audio of meetings that stay: read before anything changes.
  auto kept = db.meeting_audio_paths();
  if (!kept) return std::unexpected(kept.error());
  auto clips = storage::db::clear_transcripts(db);
  if (!clips) return std::unexpected(clips.error());

  EraseReport report;
  for (const auto& p : *clips) remove_named_file(report, guard, p);
  remove_contents(found.recovery, report);
  remove_contents(found.recordings, report);

  // A kept track is recognised by its path, and also by the file it is, so that a
  // differently spelled data root can never cost a meeting its audio.
  std::set<FileId> kept_files;
  for (const auto& p : *kept)
    if (auto id = identity(p)) kept_files.insert(*id);
  for (const auto& f : found.meetings) {
    if (!is_meeting_audio_file(f)) continue;
    bool is_kept = false;
    for (const auto& k : *kept) is_kept = is_kept || k == f;
    if (auto id = identity(f); id && kept_files.contains(*id)) is_kept = true;
    if (!is_kept) remove_file(report, f);
  }

  base::logging::info(kLogTarget, "clear history: rows erased; {} file(s) / {} bytes removed from disk, {} failed",
                      report.files_removed, report.bytes_removed, report.failed);
  return report;
}

std::expected<EraseReport, std::string> delete_all_recordings(storage::db::Database& db, const Paths& paths) {
  const Confinement guard(paths);
  const Found found = found_in(paths);
  auto forgotten = db.forget_all_recordings();
  if (!forgotten) return std::unexpected(forgotten.error());

  EraseReport report;
  for (const auto& p : *forgotten) {
    remove_named_file(report, guard, p);
    if (auto id = meeting_id_of_track(p))
      for (const auto& ledger : storage::meeting_files::ledger_paths(p.parent_path(), *id))
        remove_named_file(report, guard, ledger);
  }
  remove_contents(found.recovery, report);
  remove_contents(found.recordings, report);
  for (const auto& f : found.meetings)
    if (is_meeting_audio_file(f)) remove_file(report, f);

  base::logging::info(kLogTarget, "delete all recordings: {} file(s) / {} bytes removed from disk, {} failed",
                      report.files_removed, report.bytes_removed, report.failed);
  return report;
}

std::expected<EraseReport, std::string> StoreEraseService::clear_history_everywhere() {
  return support::erase::clear_history_everywhere(*db_, paths_);
}

std::expected<EraseReport, std::string> StoreEraseService::delete_all_recordings() {
  return support::erase::delete_all_recordings(*db_, paths_);
}

}  // namespace support::erase

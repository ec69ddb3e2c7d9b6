#pragma once
// Removes the audio the application keeps on disk when the user deletes all recordings
// or clears the history. The store forgets its rows and hands back the paths they
// named; this module deletes those files, empties the take folders, removes meeting
// audio, and counts what went and what could not be removed.
//
// Nothing here follows a symbolic link: a link met anywhere is removed as a link, so an
// erase never reaches outside the data folders. A path a store row names is removed
// only when its folder lies inside one of those folders (see Confinement).
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"
#include "storage/history_commands.h"

namespace support::erase {

inline constexpr std::string_view kLogTarget = "murmel::support::erase";

// Files removed, bytes removed, failed removals ("not found" is no failure).
using EraseReport = storage::history::EraseReport;

// The folders of the data root an erase works on.
struct Paths {
  std::filesystem::path recordings;
  std::filesystem::path recovery;
  std::filesystem::path meetings;
};

// Where a path read from a store row may be erased: a file whose folder, with every
// link in it resolved, lies inside `recordings`, `recovery` or `meetings`. The three
// folders are resolved once, when the guard is made, so a folder the user moved
// elsewhere and replaced by a link is still erased where it now lives.
class Confinement {
 public:
  explicit Confinement(const Paths& paths);
  // The path to unlink for `named`: its resolved folder and its own name (the file
  // itself is never resolved, so a link there is removed as a link). None, with a
  // warning, when the folder lies elsewhere or the name is no file name; none, quietly,
  // when the folder no longer exists (then neither does the file).
  std::optional<std::filesystem::path> confine(const std::filesystem::path& named) const;

 private:
  std::vector<std::filesystem::path> folders_;
};

// Removes a file a store row names, when `guard` lets it (`remove_file` otherwise).
void remove_named_file(EraseReport& report, const Confinement& guard, const std::filesystem::path& named);

// Removes one file, or a symbolic link itself, and counts it with the size it had just
// before. Never removes a folder.
void remove_file(EraseReport& report, const std::filesystem::path& path);
// Every path below `folder` that is not a folder, at any depth; links are not followed.
// An unreadable folder gives nothing; unreadable entries are skipped.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder);
// What lies below a folder: its files (and links), and its folders, each after the ones it
// holds. Links are not followed.
struct Contents {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> folders;
};
Contents contents_of(const std::filesystem::path& folder);
// Removes the files of `found`, then each of its folders that is empty by then: a folder
// that holds something new keeps it.
void remove_contents(const Contents& found, EraseReport& report);
// Removes everything inside `folder` and keeps the folder itself.
void empty_dir(const std::filesystem::path& folder, EraseReport& report);
// A name ending (ASCII letters in any case) in ".wav", ".pcm" or ".meeting.in_progress.json".
bool is_meeting_audio_file(const std::filesystem::path& path);

// Erases the dictation history in the store, then removes the failed-take clips it
// named (those inside the data folders), empties `recordings` and `recovery`, and removes meeting audio under
// `meetings` that no meeting of the store names. A store failure is answered as its
// sentence before anything on disk is touched.
std::expected<EraseReport, std::string> clear_history_everywhere(storage::db::Database& db, const Paths& paths);
// Forgets every recording in the store, then removes the files it named that lie inside
// the data folders (with the progress ledgers of a named meeting track), empties `recordings` and `recovery`, and
// removes all meeting audio under `meetings`. The history stays. A store failure is
// answered as its sentence before anything on disk is touched.
std::expected<EraseReport, std::string> delete_all_recordings(storage::db::Database& db, const Paths& paths);

// The erase seam of the history commands, bound to one store and one data root.
class StoreEraseService : public storage::history::EraseService {
 public:
  StoreEraseService(std::shared_ptr<storage::db::Database> db, Paths paths)
      : db_(std::move(db)), paths_(std::move(paths)) {}
  std::expected<EraseReport, std::string> clear_history_everywhere() override;
  std::expected<EraseReport, std::string> delete_all_recordings() override;

 private:
  std::shared_ptr<storage::db::Database> db_;
  Paths paths_;
};

}  // namespace support::erase

#pragma once
// Removes the audio the application keeps on disk when the user deletes all recordings
// or clears the history. The store forgets its rows and hands back the paths they
// named; this module deletes those files, empties the take folders, removes meeting
// audio, and counts what went and what could not be removed.
//
// Nothing here follows a symbolic link: a link met anywhere is removed as a link, so an
// erase never reaches outside the data folders.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"
#include "storage/history_commands.h"

namespace erase {

inline constexpr std::string_view kLogTarget = "murmel::support::erase";

// Files removed, bytes removed, failed removals ("not found" is no failure).
using EraseReport = history::EraseReport;

// The folders of the data root an erase works on.
struct Paths {
  std::filesystem::path recordings;
  std::filesystem::path recovery;
  std::filesystem::path meetings;
};

// Removes one file, or a symbolic link itself, and counts it with the size it had just
// before. Never removes a folder.
void remove_file(EraseReport& report, const std::filesystem::path& path);
// Every path below `folder` that is not a folder, at any depth; links are not followed.
// An unreadable folder gives nothing; unreadable entries are skipped.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder);
// Removes everything inside `folder` and keeps the folder itself.
void empty_dir(const std::filesystem::path& folder, EraseReport& report);
// A name ending (ASCII letters in any case) in ".wav", ".pcm" or ".meeting.in_progress.json".
bool is_meeting_audio_file(const std::filesystem::path& path);

// Erases the dictation history in the store, then removes the failed-take clips it
// named, empties `recordings` and `recovery`, and removes meeting audio under
// `meetings` that no meeting of the store names. A store failure is answered as its
// sentence before anything on disk is touched.
std::expected<EraseReport, std::string> clear_history_everywhere(db::Database& db, const Paths& paths);
// Forgets every recording in the store, then removes the files it named (with the
// progress ledgers of a named meeting track), empties `recordings` and `recovery`, and
// removes all meeting audio under `meetings`. The history stays. A store failure is
// answered as its sentence before anything on disk is touched.
std::expected<EraseReport, std::string> delete_all_recordings(db::Database& db, const Paths& paths);

// The erase seam of the history commands, bound to one store and one data root.
class StoreEraseService : public history::EraseService {
 public:
  StoreEraseService(std::shared_ptr<db::Database> db, Paths paths) : db_(std::move(db)), paths_(std::move(paths)) {}
  std::expected<EraseReport, std::string> clear_history_everywhere() override;
  std::expected<EraseReport, std::string> delete_all_recordings() override;

 private:
  std::shared_ptr<db::Database> db_;
  Paths paths_;
};

}  // namespace erase

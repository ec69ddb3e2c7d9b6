#pragma once
// Deleting a meeting for good: its rows, then every file that goes with it (tracks,
// echo-cancelled copies, journal indexes, progress and ledger files). Files are removed
// only inside the meetings folder, whatever path a row names.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.h"
#include "support/erase.h"

namespace support::erase {

// What became of one file a meeting row named.
enum class Unlinked { removed, gone, refused, failed };
struct UnlinkOutcome {
  Unlinked what = Unlinked::gone;
  std::string error;  // why, when `failed`
};

// Unlinks `named` when `guard` confines it (the guard reports a refusal itself). A file
// or folder already gone is `gone`, not a failure.
UnlinkOutcome unlink_meeting_file(const Confinement& guard, const std::filesystem::path& named);

// Deletes the meeting's rows (an unknown id deletes nothing), then its files, after the
// store's lock is released. A store failure is answered as its sentence and removes no
// file. The rows stay deleted whatever happens to the files: the answer names the
// files that could not be removed (a file already gone is not one of them, nor logged).
std::expected<std::vector<std::filesystem::path>, std::string> delete_meeting_with_audio(
    storage::db::Database& db, std::string_view id, const std::filesystem::path& meetings_folder);

}  // namespace support::erase

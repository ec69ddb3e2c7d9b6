#pragma once
// Takes interrupted by the end of the process, rebuilt at the next launch: the
// recordings folder is emptied of WAV files (none belongs to a live take then), and
// crash journals, abandoned spill files and in-flight links in the recovery folder
// become ordinary 16-bit clips `<recovery>/<id>.wav` for the user to retry or discard.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace audio::record {

struct RecoveredTake {
  std::filesystem::path wav;
  std::string take_id;  // for a journal, the journal id
  double seconds = 0;
};

// Deletes every file whose lower-cased name is longer than 4 characters and ends in
// ".wav"; gives the number deleted.
std::size_t sweep_stale_wavs(const std::filesystem::path& folder);

// `<id>.in_progress.json` markers with their raw `<id>.spill.pcm` files. The raw file
// read is always the one named after the marker inside the recovery folder, whatever
// the marker's content says.
std::vector<RecoveredTake> recover_orphaned_journals(const std::filesystem::path& recovery);

// `<take id>.capture.wav` spill files and `<take id>.decoding.wav` in-flight links.
std::vector<RecoveredTake> recover_orphaned_spills(const std::filesystem::path& recovery);

}  // namespace audio::record

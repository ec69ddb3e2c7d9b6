#pragma once
// Which files on disk belong to a meeting besides its two track WAVs: the echo-cancelled
// copy and capture-journal index of each track, the transcription-progress files, and
// the ledgers the pipeline keeps per meeting. Deleting a meeting, or only its audio,
// removes these with the tracks so nothing is left that would try to resume it.
#include <filesystem>
#include <string_view>
#include <vector>

namespace storage::meeting_files {

// The meeting's ledgers in `folder`, whether or not they exist: the track-0 and track-1
// transcription progress, "{id}.attempts.json" and "{id}.capture.json".
std::vector<std::filesystem::path> ledger_paths(const std::filesystem::path& folder, std::string_view meeting_id);

// The files of `folder` named "{id}." followed by "asr-progress.json", anything ending
// in ".asr-progress.json", "index.jsonl", or "t" and anything ending in ".index.jsonl";
// plus ledger_paths. Sorted, without duplicates. An unreadable folder gives the ledgers.
std::vector<std::filesystem::path> meeting_sidecar_paths(const std::filesystem::path& folder,
                                                         std::string_view meeting_id);

// The files derived from a track WAV, beside it: "{stem}.aec.wav", "{stem}.index.jsonl"
// and the journal index the track was written with ("{id}.index.jsonl" for a "{id}.t0"
// stem, "{stem}.t0.index.jsonl" for a stem without a track number). Nothing for a stem
// that is empty or already ends in ".aec". Computes paths only; the disk is not read.
std::vector<std::filesystem::path> derived_paths_for_wav(const std::filesystem::path& wav);

}  // namespace storage::meeting_files

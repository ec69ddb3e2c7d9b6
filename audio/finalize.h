#pragma once
// A stopped take's samples made ready for decoding: taken from the spill file or from
// memory, levelled, rescued when the streamed processing produced invalid numbers,
// faded at both ends and optionally denoised. Each step checks its own output and
// falls back to its input, so finalisation never makes a usable take unusable.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/noise_suppressor.h"
#include "audio/stream_dsp.h"

namespace audio::record {

struct FinalizeFailure {
  std::string text;
  // The take's audio exists on disk but could not be read back: its journal (and, when
  // still on disk, the spill file at `spill`) must be kept for the next launch.
  bool keep_for_recovery = false;
  std::optional<std::filesystem::path> spill;
};

// "No audio captured — …" through the product-name substitution.
std::string no_audio_captured_text();

// `audio` must have had its journal taken out. The spill file is deleted before this
// returns, except when it is kept for recovery. `suppressor` replaces the built-in
// noise suppressor (tests); without one the built-in one is made when needed.
std::expected<std::vector<float>, FinalizeFailure> finalize_take(CapturedAudio audio, bool denoise,
                                                                 FrameSuppressor* suppressor = nullptr);

// The steps, each giving nothing when it must be undone.
std::vector<float> salvage(std::vector<float> samples);
std::optional<std::vector<float>> edge_fade(const std::vector<float>& samples);
std::optional<std::vector<float>> denoise_take(const std::vector<float>& samples, FrameSuppressor& suppressor);

}  // namespace audio::record

#pragma once
// Parakeet TDT models in the older single-file ggml container ("lmgg" magic), the layout
// the public hub serves them in: fifteen geometry numbers, the file's own mel filterbank
// and analysis window, the TDT durations, the SentencePiece pieces and then named
// tensors under their original training names. The reader maps those tensors onto the
// family's own weights (reshaping the convolution kernels, putting the LSTM gates back in
// input-forget-cell-output order) and builds the same ParakeetModel as the GGUF path.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/legacy_whisper.h"
#include "transcribe.h"

namespace transcribe::parakeet {

struct ParakeetBinModel {
  std::string path;
  int32_t n_vocab = 0;  // pieces; the blank is id n_vocab, outside the list
  int32_t n_audio_ctx = 0;
  int32_t n_audio_state = 0;
  int32_t n_audio_head = 0;
  int32_t n_audio_layer = 0;
  int32_t n_mels = 0;
  int32_t file_type = 0;
  int32_t n_fft = 0;
  int32_t subsampling_factor = 0;
  int32_t subsampling_channels = 0;
  int32_t conv_kernel = 0;
  int32_t pred_hidden = 0;
  int32_t pred_layers = 0;
  int32_t n_durations = 0;
  int32_t max_symbols = 0;
  int32_t filter_rows = 0;
  int32_t filter_cols = 0;
  std::vector<float> mel_filters;  // filter_rows rows of filter_cols
  std::vector<float> window;
  std::vector<int32_t> durations;
  std::vector<std::string> vocab;
  std::vector<bin_loader::BinTensorEntry> tensors;
};

// True when the file at `path` starts with the legacy magic and its header is not a
// Whisper geometry, so the parakeet reader should have it.
bool looks_like_parakeet_bin(const char* path);

// 0; 1 null path; 3 no such file; 4 unreadable or malformed; 5 a header that is not a
// Parakeet geometry. `out` is reset first and partial after a failure.
transcribe_status parse_parakeet_bin(const char* path, ParakeetBinModel& out);

// The whole load of such a file into a ParakeetModel handed out through `out`.
transcribe_status load_from_bin(const char* path, const transcribe_model_load_params* params, transcribe_model** out);

}  // namespace transcribe::parakeet

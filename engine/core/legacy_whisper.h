#pragma once
// The older single-file Whisper model format ("lmgg" magic): a validating parser that
// reads everything but the tensor payloads, and a streamer that copies the payloads
// into tensors the whisper family has allocated. Parsing never touches a backend, so a
// damaged file is refused before anything is allocated.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "transcribe.h"

struct ggml_tensor;

namespace transcribe::bin_loader {

inline constexpr uint32_t kWhisperBinMagic = 0x67676d6c;

// One size of a legacy header and the range a layout allows it, for refusals that name
// the field that is wrong.
struct HeaderRange {
  const char* name;
  int32_t value, lo, hi;
};
// The first size outside its range, written "name=value, expected lo..hi"; empty when
// every size is in range.
std::string first_out_of_range(const std::vector<HeaderRange>& ranges);
// "state_name=state is not a multiple of heads_name=heads", or empty when it is one.
std::string not_a_multiple(const char* state_name, int32_t state, const char* heads_name, int32_t heads);

struct BinTensorEntry {
  std::string name;
  int32_t type = 0;  // ggml type code
  int32_t n_dims = 0;
  std::array<int64_t, 4> ne{1, 1, 1, 1};  // innermost first; missing dimensions are 1
  int64_t offset = 0;  // payload's byte offset in the file
  int64_t nbytes = 0;
};

struct WhisperBinModel {
  std::string path;
  int32_t n_vocab = 0;
  int32_t n_audio_ctx = 0;
  int32_t n_audio_state = 0;
  int32_t n_audio_head = 0;
  int32_t n_audio_layer = 0;
  int32_t n_text_ctx = 0;
  int32_t n_text_state = 0;
  int32_t n_text_head = 0;
  int32_t n_text_layer = 0;
  int32_t n_mels = 0;
  int32_t file_type = 0;
  bool multilingual = false;
  int32_t n_languages = 0;
  int32_t filter_n_mel = 0;
  int32_t filter_n_fft = 0;
  std::vector<float> mel_filters;  // filter_n_mel rows of 201
  std::vector<std::string> vocab;  // raw bytes; token id = position
  std::vector<BinTensorEntry> tensors;
};

struct BinStreamSlot {
  ggml_tensor* dst = nullptr;  // already allocated in a backend buffer
  uint64_t offset = 0;
  uint64_t nbytes = 0;
};

// 0 ok; 1 null path; 3 no such file; 4 unreadable or malformed; 5 a well-formed header
// that is not a Whisper geometry. `out` is reset first and partial after a failure.
transcribe_status parse_whisper_bin(const char* path, WhisperBinModel& out);

// Copies each slot's payload into its tensor, in order, through one reused staging
// buffer. 0 or 4; messages are prefixed with `log_name`.
transcribe_status stream_tensor_data_from_bin(const char* path, const std::vector<BinStreamSlot>& slots,
                                              const char* log_name);

}  // namespace transcribe::bin_loader

#pragma once
// The sizes of an audio encoder whose output frames a projector stacks, k at a time, into
// one decoder-sized audio embedding, as both voxtral families store them under
// "stt.<family>.encoder." and "stt.<family>.projector.".
#include <cstdint>
#include <string>

#include "engine/core/gguf_keys.h"
#include "transcribe.h"

namespace transcribe::audio_lm {

struct StackedEncoderKeys {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_head_dim = 0;
  int32_t enc_ffn_dim = 0;
  int32_t num_mel_bins = 0;
  int32_t downsample_factor = 0;  // encoder frames stacked into one embedding
  int32_t proj_input_dim = 0;     // enc_d_model × downsample_factor
  std::string proj_hidden_act;
};

// Reads "<prefix>encoder.n_layers", "d_model", "n_heads", "head_dim", "ffn_dim" and
// "num_mel_bins", then "<prefix>projector.downsample_factor", "input_dim" and
// "hidden_act", every one required; the reader keeps the first failure.
void read_stacked_encoder_keys(KvReader& r, const std::string& prefix, StackedEncoderKeys& k);

// 4 after logging "<family>: projector input_dim (…) != enc_d_model*downsample (…)" when
// the projector does not read whole stacks of encoder frames, else 0.
transcribe_status check_stacked_input(const char* family, const StackedEncoderKeys& k);

}  // namespace transcribe::audio_lm

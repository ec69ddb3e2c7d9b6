#include "engine/core/stacked_encoder_keys.h"

#include "engine/core/log.h"

namespace transcribe::audio_lm {

void read_stacked_encoder_keys(KvReader& r, const std::string& prefix, StackedEncoderKeys& k) {
  const std::string enc = prefix + "encoder.", proj = prefix + "projector.";
  r.u32(enc + "n_layers", k.enc_n_layers);
  r.u32(enc + "d_model", k.enc_d_model);
  r.u32(enc + "n_heads", k.enc_n_heads);
  r.u32(enc + "head_dim", k.enc_head_dim);
  r.u32(enc + "ffn_dim", k.enc_ffn_dim);
  r.u32(enc + "num_mel_bins", k.num_mel_bins);
  r.u32(proj + "downsample_factor", k.downsample_factor);
  r.u32(proj + "input_dim", k.proj_input_dim);
  r.str(proj + "hidden_act", k.proj_hidden_act);
}

transcribe_status check_stacked_input(const char* family, const StackedEncoderKeys& k) {
  if (int64_t{k.proj_input_dim} == int64_t{k.enc_d_model} * k.downsample_factor) return TRANSCRIBE_OK;
  return log_error(TRANSCRIBE_ERR_GGUF, "%s: projector input_dim (%d) != enc_d_model*downsample (%d)", family,
                   k.proj_input_dim, k.enc_d_model * k.downsample_factor);
}

}  // namespace transcribe::audio_lm

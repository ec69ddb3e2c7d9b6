#include "engine/core/lfr_sanm_keys.h"

#include "engine/core/gguf_keys.h"
#include "engine/core/log.h"

namespace transcribe::sanm {

void read_encoder_keys(KvReader& r, const std::string& prefix, EncoderKeys& k) {
  r.u32(prefix + "n_blocks", k.n_blocks);
  r.u32(prefix + "tp_blocks", k.tp_blocks);
  r.u32(prefix + "d_model", k.d_model);
  r.u32(prefix + "d_input", k.d_input);
  r.u32(prefix + "n_heads", k.n_heads);
  r.u32(prefix + "d_ff", k.d_ff);
  r.u32(prefix + "kernel_size", k.kernel_size);
  r.u32(prefix + "sanm_shift", k.sanm_shift);
  r.str(prefix + "attention_type", k.attention_type);
  r.flag(prefix + "normalize_before", k.normalize_before);
}

transcribe_status check_encoder_sizes(const char* family, const EncoderKeys& k) {
  if (k.n_blocks < 2 || k.tp_blocks < 0 || k.d_model < 1 || k.d_input < 1 || k.n_heads < 1 || k.d_ff < 1 ||
      k.kernel_size < 1 || k.kernel_size % 2 == 0) {
    return log_error(TRANSCRIBE_ERR_GGUF,
                     "%s: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d d_ff=%d "
                     "kernel=%d — kernel must be positive and odd)",
                     family, k.n_blocks, k.tp_blocks, k.d_model, k.d_input, k.n_heads, k.d_ff, k.kernel_size);
  }
  if (k.d_model % k.n_heads != 0) {
    return log_error(TRANSCRIBE_ERR_GGUF, "%s: encoder d_model (%d) not divisible by n_heads (%d)", family, k.d_model,
                     k.n_heads);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::sanm

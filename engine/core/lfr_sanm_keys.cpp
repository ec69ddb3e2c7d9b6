#include "engine/core/lfr_sanm_keys.h"

#include "engine/core/log.h"

namespace transcribe::sanm {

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

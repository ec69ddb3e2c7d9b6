#include "engine/core/lfr_sanm_checks.h"

#include "engine/core/log.h"

namespace transcribe::sanm {

transcribe_status check_encoder_sizes(const char* family, const EncoderSizes& s) {
  if (s.n_blocks < 2 || s.tp_blocks < 0 || s.d_model < 1 || s.d_input < 1 || s.n_heads < 1 || s.d_ff < 1 ||
      s.kernel < 1 || s.kernel % 2 == 0) {
    return log_error(TRANSCRIBE_ERR_GGUF,
                     "%s: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d d_ff=%d "
                     "kernel=%d — kernel must be positive and odd)",
                     family, s.n_blocks, s.tp_blocks, s.d_model, s.d_input, s.n_heads, s.d_ff, s.kernel);
  }
  if (s.d_model % s.n_heads != 0) {
    return log_error(TRANSCRIBE_ERR_GGUF, "%s: encoder d_model (%d) not divisible by n_heads (%d)", family, s.d_model,
                     s.n_heads);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::sanm

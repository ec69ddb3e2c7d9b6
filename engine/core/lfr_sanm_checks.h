#pragma once
// The load-time check of a SAN-M encoder's sizes, shared by the families whose encoder
// reads stacked low-frame-rate filterbank frames.
#include <cstdint>

#include "transcribe.h"

namespace transcribe::sanm {

// The sizes a family reads from its file.
struct EncoderSizes {
  int32_t n_blocks = 0;   // main layers, the first one reading d_input wide frames
  int32_t tp_blocks = 0;  // layers after the main stack's norm
  int32_t d_model = 0;
  int32_t d_input = 0;
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  int32_t kernel = 0;  // of the FSMN memory, centred, so odd
};

// 0 when an encoder of these sizes can be built, else 4 after logging "<family>: encoder
// hparams invalid (n_blocks=… kernel=… — kernel must be positive and odd)" or
// "<family>: encoder d_model (…) not divisible by n_heads (…)".
transcribe_status check_encoder_sizes(const char* family, const EncoderSizes& s);

}  // namespace transcribe::sanm

#pragma once
// The sizes of a SAN-M encoder over stacked low-frame-rate filterbank frames, as the
// families built on it store them under "stt.<family>.encoder.", and their check.
#include <cstdint>
#include <string>

#include "transcribe.h"

namespace transcribe {
class KvReader;
}

namespace transcribe::sanm {

struct EncoderKeys {
  int32_t n_blocks = 0;   // main layers, the first one reading d_input wide frames
  int32_t tp_blocks = 0;  // layers after the main stack's norm
  int32_t d_model = 0;
  int32_t d_input = 0;
  int32_t n_heads = 0;
  int32_t d_ff = 0;
  int32_t kernel_size = 0;  // of the FSMN memory, centred, so odd
  int32_t sanm_shift = 0;   // kept only
  std::string attention_type;
  bool normalize_before = true;  // kept only
};

// Reads the sizes under `prefix` (such as "stt.<family>.encoder."); the reader keeps the
// first failure.
void read_encoder_keys(KvReader& r, const std::string& prefix, EncoderKeys& k);

// 0 when an encoder of these sizes can be built, else 4 after logging "<family>: encoder
// hparams invalid (n_blocks=… kernel=… — kernel must be positive and odd)" or
// "<family>: encoder d_model (…) not divisible by n_heads (…)".
transcribe_status check_encoder_sizes(const char* family, const EncoderKeys& k);

}  // namespace transcribe::sanm

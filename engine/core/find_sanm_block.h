#pragma once
// The lookup of one SAN-M encoder layer as the filterbank families' files hold it, so
// the families that run the shared SAN-M graphs also find its tensors one way.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/affine.h"
#include "engine/core/lfr_sanm_keys.h"
#include "engine/core/sanm.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::sanm {

// Looks up "<prefix>.norm_attn" (width `in`), "<prefix>.attn.qkv" (in -> 3d),
// "<prefix>.attn.out", "<prefix>.attn.fsmn.weight" ([kernel, 1, d]), "<prefix>.norm_ffn"
// and "<prefix>.ffn.fc1" / ".fc2" (d -> d_ff -> d) into b: 0, or 4 after the first
// missing or mismatched tensor was logged under `family`.
transcribe_status find_block(ggml_context* ctx, const char* family, const std::string& prefix, int64_t in, int64_t d,
                             int64_t d_ff, int64_t kernel, SanmBlockView& b);

// A SAN-M encoder's layers: the first, which reads the d_input-wide frames
// ("enc.encoders0.0"), the rest of the main stack ("enc.encoders.<i>") and its norm
// ("enc.after_norm"), then the layers after that norm ("enc.tp_encoders.<i>") and theirs
// ("enc.tp_norm").
struct EncoderWeights {
  SanmBlockView first;
  std::vector<SanmBlockView> blocks;
  weights::Affine after_norm;
  std::vector<SanmBlockView> tp_blocks;
  weights::Affine tp_norm;
};

// Looks up every layer the sizes call for: 0, or 4 after the first missing or mismatched
// tensor was logged under `family`.
transcribe_status find_encoder(ggml_context* ctx, const char* family, const EncoderKeys& k, EncoderWeights& w);

}  // namespace transcribe::sanm

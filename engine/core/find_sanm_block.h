#pragma once
// The lookup of one SAN-M encoder layer as the filterbank families' files hold it, so
// the families that run the shared SAN-M graphs also find its tensors one way.
#include <cstdint>
#include <string>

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

}  // namespace transcribe::sanm

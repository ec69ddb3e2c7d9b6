#include "engine/core/find_sanm_block.h"

#include <algorithm>

#include "engine/core/model_loader.h"

namespace transcribe::sanm {

transcribe_status find_block(ggml_context* ctx, const char* family, const std::string& p, int64_t in, int64_t d,
                             int64_t d_ff, int64_t kernel, SanmBlockView& b) {
  weights::Finder f(ctx, family);
  f.norm(b.norm1, p + ".norm_attn", in);
  f.linear(b.qkv, p + ".attn.qkv", in, 3 * d);
  f.linear(b.out, p + ".attn.out", d, d);
  f.get(b.fsmn_w, p + ".attn.fsmn.weight", weights::conv_types(), {kernel, 1, d});
  f.norm(b.norm2, p + ".norm_ffn", d);
  f.linear(b.ff1, p + ".ffn.fc1", d, d_ff);
  f.linear(b.ff2, p + ".ffn.fc2", d_ff, d);
  return f.ok() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

transcribe_status find_encoder(ggml_context* ctx, const char* family, const EncoderKeys& k, EncoderWeights& w) {
  const int64_t D = k.d_model, F = k.d_ff, K = k.kernel_size;
  if (auto s = find_block(ctx, family, "enc.encoders0.0", k.d_input, D, F, K, w.first)) return s;
  w.blocks.assign(static_cast<size_t>(std::max(k.n_blocks - 1, 0)), {});
  for (size_t i = 0; i < w.blocks.size(); ++i) {
    if (auto s = find_block(ctx, family, "enc.encoders." + std::to_string(i), D, D, F, K, w.blocks[i])) return s;
  }
  weights::Finder f(ctx, family);
  f.norm(w.after_norm, "enc.after_norm", D);
  if (!f.ok()) return TRANSCRIBE_ERR_GGUF;
  w.tp_blocks.assign(static_cast<size_t>(std::max(k.tp_blocks, 0)), {});
  for (size_t i = 0; i < w.tp_blocks.size(); ++i) {
    if (auto s = find_block(ctx, family, "enc.tp_encoders." + std::to_string(i), D, D, F, K, w.tp_blocks[i])) return s;
  }
  f.norm(w.tp_norm, "enc.tp_norm", D);
  return f.ok() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

}  // namespace transcribe::sanm

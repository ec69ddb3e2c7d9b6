#include "engine/core/find_sanm_block.h"

#include "engine/core/model_loader.h"

namespace transcribe::sanm {

transcribe_status find_block(ggml_context* ctx, const char* family, const std::string& p, int64_t in, int64_t d,
                             int64_t d_ff, int64_t kernel, SanmBlockView& b) {
  weights::Finder f(ctx, family);
  f.norm(b.norm1_w, b.norm1_b, p + ".norm_attn", in);
  f.linear(b.qkv_w, b.qkv_b, p + ".attn.qkv", in, 3 * d);
  f.linear(b.out_w, b.out_b, p + ".attn.out", d, d);
  f.get(b.fsmn_w, p + ".attn.fsmn.weight", weights::conv_types(), {kernel, 1, d});
  f.norm(b.norm2_w, b.norm2_b, p + ".norm_ffn", d);
  f.linear(b.ff1_w, b.ff1_b, p + ".ffn.fc1", d, d_ff);
  f.linear(b.ff2_w, b.ff2_b, p + ".ffn.fc2", d_ff, d);
  return f.ok() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_GGUF;
}

}  // namespace transcribe::sanm

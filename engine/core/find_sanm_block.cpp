#include "engine/core/find_sanm_block.h"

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

}  // namespace transcribe::sanm

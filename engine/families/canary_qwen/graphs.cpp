#include "engine/families/canary_qwen/graphs.h"

#include <cmath>

#include "engine/core/conformer.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"

namespace transcribe::canary_qwen {

using audio_lm::input;
using conformer::linear;
using conformer::named;
using debug::mark_tensor_for_dump;

void build_relpos_emb_host(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d, int32_t t) {
  const int64_t rows = t >= 1 ? 2 * int64_t{t} - 1 : 0;
  table.assign(static_cast<size_t>(rows * d), 0.0f);
  inv_freq.assign(static_cast<size_t>(d / 2), 0.0f);
  if (d < 2) return;
  const float step = -9.2103405f / static_cast<float>(d);
  for (int32_t i = 0; i < d / 2; ++i) inv_freq[static_cast<size_t>(i)] = std::exp(static_cast<float>(2 * i) * step);
  for (int64_t r = 0; r < rows; ++r) {
    const float p = static_cast<float>(t - 1 - r);
    float* row = table.data() + r * d;
    for (int32_t i = 0; i < d / 2; ++i) {
      const float angle = p * inv_freq[static_cast<size_t>(i)];
      row[2 * i] = std::sin(angle);
      row[2 * i + 1] = std::cos(angle);
    }
  }
}

EncoderBuild build_encoder_graph(ggml_context* ctx, const CanaryQwenWeights& w, const CanaryQwenHParams& hp,
                                 int32_t n_mel_frames, int32_t kv_type, bool flash, const char* backend_name) {
  conformer::ConvPolicy policy;
  policy.direct_pw = conformer::detect_direct_pw(backend_name);
  policy.direct_dw = conformer::resolve_conv_direct("TRANZODEZO_CONV_DIRECT_DW", "TRANZODEZO_CONV_NO_DIRECT_DW", true);
  if (ctx == nullptr || n_mel_frames < 1) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
            static_cast<void*>(ctx), n_mel_frames);
    return {};
  }
  if (hp.subsampling_factor != 8 || hp.fe_num_mels != 128) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
            hp.subsampling_factor, hp.fe_num_mels);
    return {};
  }
  EncoderBuild r;
  r.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_mel_frames, 128), "mel.in");
  ggml_tensor* x = conformer::build_pre_encode(ctx, w.pre, r.mel_in, policy, "enc.pre_encode", kFamily, nullptr);
  if (x == nullptr) return {};
  r.pre_encode_out = mark_tensor_for_dump(x);
  const int64_t t_enc = x->ne[1];
  const int n_layers = static_cast<int>(w.enc.size());
  if (n_layers > 0) {
    r.pos_emb_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, 2 * t_enc - 1), "pos_emb.in");
  }
  const conformer::BlockParams params =
      conformer::encoder_block_params(hp.enc_d_model, hp.enc_n_heads, hp.conv_kernel, kv_type, flash, policy);
  x = conformer::build_encoder_layers(ctx, x, r.pos_emb_in, w.enc, n_layers, params, n_layers / 2, r.taps);
  if (x == nullptr) return {};
  r.enc_final = mark_tensor_for_dump(named(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final"));
  r.out = linear(ctx, x, w.proj);
  r.out = mark_tensor_for_dump(named(r.out, "perception.proj.out"));
  r.graph = audio_lm::output_graph(ctx, r.out, 16384, "canary_qwen encoder", {r.enc_final});
  if (r.graph == nullptr) return {};
  return r;
}

}  // namespace transcribe::canary_qwen

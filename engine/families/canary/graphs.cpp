#include "engine/families/canary/graphs.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/core/conformer.h"
#include "engine/core/conformer_decoder.h"
#include "engine/core/seq2seq.h"
#include "engine/core/transcribe_debug.h"

namespace transcribe::canary {

using conformer::attend;
using conformer::cache_heads;
using conformer::layer_norm;
using conformer::linear;
using conformer::named;
using conformer::query_heads;
using debug::mark_tensor_for_dump;

namespace {

bool is_dump_layer(int l, int n_layers) { return l < 64 && (l == 0 || l == n_layers / 2 || l == n_layers - 1); }

// Names the branch outputs of the dump layers and keeps them for the prompt's dumps.
void observe_layer(void* user, int l, const char* stage, ggml_tensor* t) {
  auto& r = *static_cast<std::pair<DecoderBuild*, int>*>(user);
  if (!is_dump_layer(l, r.second) || std::strcmp(stage, "out") == 0) return;
  std::vector<DecoderBuild::LayerDump>& dumps = r.first->layers;
  if (dumps.empty() || dumps.back().layer != l) dumps.push_back(DecoderBuild::LayerDump{l});
  char buf[64];
  std::snprintf(buf, sizeof buf, "dec.layer.%d.%s.out", l, stage);
  t = mark_tensor_for_dump(named(t, buf));
  DecoderBuild::LayerDump& d = dumps.back();
  if (std::strcmp(stage, "self_attn") == 0) {
    d.self_attn = t;
  } else if (std::strcmp(stage, "cross_attn") == 0) {
    d.cross_attn = t;
  } else {
    d.ffn = t;
  }
}

}  // namespace

EncoderBuild build_encoder_graph(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                                 int32_t n_mel_frames, int32_t kv_type, bool flash, const char* backend_name) {
  EncoderBuild r;
  conformer::ConvPolicy policy;
  policy.direct_pw = conformer::detect_direct_pw(backend_name);
  policy.direct_dw = conformer::resolve_conv_direct("TRANZODEZO_CONV_DIRECT_DW", "TRANZODEZO_CONV_NO_DIRECT_DW", true);
  policy.direct_dw_subsample = false;
  policy.causal_subsample = false;
  const int n_layers = hp.enc_n_layers;
  ggml_tensor* x = conformer::build_encoder(ctx, w.pre, w.blocks, hp, hp.fe_num_mels, n_mel_frames, kv_type, flash,
                                            policy, n_layers / 2, kFamily, r, r);
  if (x == nullptr) return EncoderBuild{};
  if (n_layers / 2 == 0) r.block_mid = r.block0;
  if (n_layers == 1) r.block_last = r.block0;
  r.native = x = mark_tensor_for_dump(named(x, "enc.native"));
  if (hp.encoder_decoder_proj) x = linear(ctx, x, w.proj);
  r.output = mark_tensor_for_dump(named(x == r.native ? ggml_cont(ctx, x) : x, "enc.final"));
  r.graph = seq2seq::output_graph(ctx, r.output, 16384, "canary encoder");
  if (r.graph == nullptr) return EncoderBuild{};
  return r;
}

CrossKvBuild build_cross_kv_graph(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                                  const CanaryKvCache& cache, int32_t t_enc) {
  return build_cross_kv_graph_batched(ctx, w, hp, cache, t_enc, 1);
}

DecoderBuild build_decoder_graph_kv(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                                    const CanaryKvCache& cache, int32_t n_tokens, int32_t n_past, int32_t t_enc,
                                    bool argmax_mode, bool flash) {
  DecoderBuild r;
  std::pair<DecoderBuild*, int> user{&r, hp.dec_n_layers};
  static_cast<conformer::DecoderKvGraph&>(r) =
      conformer::build_decoder_kv_graph(ctx, w.dec, conformer::decoder_dims(hp), cache, n_tokens, n_past, t_enc,
                                        argmax_mode, true, flash, {&observe_layer, &user}, kFamily);
  return r;
}

StepBuild build_step_graph(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                           const CanaryKvCache& cache, int32_t max_n_kv, int32_t t_enc, bool flash) {
  return conformer::build_decoder_step_graph(ctx, w.dec, conformer::decoder_dims(hp), cache, max_n_kv, t_enc, flash,
                                             kFamily);
}

CrossKvBuild build_cross_kv_graph_batched(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                                          const CanaryKvCache& cache, int32_t t_max, int32_t n) {
  return conformer::build_cross_kv_graph(ctx, w.dec, conformer::decoder_dims(hp), cache, t_max, n, kFamily);
}

StepBuildBatched build_step_graph_batched(ggml_context* ctx, const CanaryWeights& w, const CanaryHParams& hp,
                                          const CanaryKvCache& cache, int32_t max_n_kv, int32_t t_max, int32_t n,
                                          bool flash) {
  StepBuildBatched r;
  if (!seq2seq::make_batched_step_inputs(ctx, kFamily, max_n_kv, t_max, n, flash, r)) return r;
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, 16384, false);
  if (gf == nullptr) return r;

  const int64_t dd = hp.dec_d_model, h = hp.dec_n_heads, hd = dd / h;
  const bool relu = hp.dec_activation == "relu";
  ggml_tensor* x = conformer::decoder_embed(ctx, w.dec, r.token_ids, r.pos_ids, nullptr, nullptr);  // [Dd, n]
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    const conformer::DecoderBlock& b = w.dec.blocks[static_cast<size_t>(l)];
    ggml_tensor* nrm = layer_norm(ctx, x, b.norm_self);
    ggml_tensor* kv[2];
    int i = 0;
    for (auto [proj, dst] : {std::pair{&b.self_k, cache.k_self}, std::pair{&b.self_v, cache.v_self}}) {
      ggml_tensor* set = seq2seq::scatter_rows(ctx, gf, dst, dd, cache.n_ctx, n, l, linear(ctx, nrm, *proj), r.kv_idx);
      kv[i++] = cache_heads(ctx, set, hd, h, max_n_kv, n, cache.n_ctx, 0);
    }
    // One query per utterance: [hd, 1, H, n].
    ggml_tensor* q = ggml_reshape_3d(ctx, nrm, dd, 1, n);
    ggml_tensor* a = attend(ctx, query_heads(ctx, q, b.self_q, hd, h), kv[0], kv[1], r.self_mask, hd, true);
    x = ggml_add(ctx, x, linear(ctx, ggml_reshape_2d(ctx, a, dd, n), b.self_o));

    nrm = ggml_reshape_3d(ctx, layer_norm(ctx, x, b.norm_cross), dd, 1, n);
    const int64_t off = int64_t{l} * n * t_max;
    ggml_tensor* ck = cache_heads(ctx, cache.k_cross, hd, h, t_max, n, t_max, off);
    ggml_tensor* cv = cache_heads(ctx, cache.v_cross, hd, h, t_max, n, t_max, off);
    a = attend(ctx, query_heads(ctx, nrm, b.cross_q, hd, h), ck, cv, r.cross_mask, hd, true);
    x = ggml_add(ctx, x, linear(ctx, ggml_reshape_2d(ctx, a, dd, n), b.cross_o));

    nrm = layer_norm(ctx, x, b.norm_ff);
    x = ggml_add(ctx, x, conformer::decoder_feed_forward(ctx, nrm, b, relu));
  }
  r.argmax = named(ggml_argmax(ctx, conformer::decoder_head(ctx, w.dec, x, nullptr)), "step.argmax");
  ggml_set_output(r.argmax);
  ggml_build_forward_expand(gf, r.argmax);
  r.graph = gf;
  return r;
}

}  // namespace transcribe::canary

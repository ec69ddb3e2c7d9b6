#include "engine/families/cohere/graphs.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "engine/core/conformer.h"
#include "engine/core/conformer_decoder.h"
#include "engine/core/seq2seq.h"
#include "engine/core/transcribe_debug.h"

namespace transcribe::cohere {

using conformer::layer_norm;
using conformer::linear;
using conformer::named;
using debug::mark_tensor_for_dump;

namespace {

bool contains(const char* s, const char* part) { return s != nullptr && std::strstr(s, part) != nullptr; }

ggml_tensor* label(ggml_tensor* t, const char* fmt, int i) {
  char name[64];
  std::snprintf(name, sizeof name, fmt, i);
  return named(t, name);
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp, int n_frames,
                                 int32_t attn_type, bool flash, const char* backend_name) {
  EncoderGraph r;
  const bool direct_pw = conformer::detect_direct_pw(backend_name);
  const bool direct_dw = conformer::resolve_conv_direct("TRANZODEZO_CONV_DIRECT_DW", "TRANZODEZO_CONV_NO_DIRECT_DW",
                                                        contains(backend_name, "Vulkan") ||
                                                            contains(backend_name, "CUDA"));
  conformer::ConvPolicy policy;
  policy.direct_pw = direct_pw;
  policy.direct_dw = direct_dw;
  policy.direct_dw_subsample = direct_dw;
  ggml_tensor* x = conformer::build_encoder(ctx, w.pre, w.blocks, hp, hp.fe_num_mels, n_frames, attn_type, flash,
                                            policy, hp.enc_n_layers / 2 - 1, k_family, r, r);
  if (x == nullptr) return EncoderGraph{};
  r.final_state = mark_tensor_for_dump(named(x, "enc.final"));
  r.out = named(linear(ctx, x, w.proj), "enc_dec_proj.out");
  r.graph = seq2seq::output_graph(ctx, r.out, 16384, "cohere encoder");
  return r;
}

namespace {

// Names every layer's output and keeps it for the dumps.
void observe_layer(void* user, int l, const char* stage, ggml_tensor* t) {
  if (std::strcmp(stage, "out") != 0) return;
  static_cast<DecoderGraph*>(user)->blocks.push_back(mark_tensor_for_dump(label(t, "dec.block.%d.out", l)));
}

}  // namespace

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                  const CohereKvCache& cache, int t_enc) {
  return conformer::build_cross_kv_graph(ctx, w.dec, conformer::decoder_dims(hp), cache, t_enc, 1, k_family);
}

DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                    const CohereKvCache& cache, int n_tokens, int n_past, int t_enc, bool argmax,
                                    bool flash) {
  DecoderGraph r;
  static_cast<conformer::DecoderKvGraph&>(r) =
      conformer::build_decoder_kv_graph(ctx, w.dec, conformer::decoder_dims(hp), cache, n_tokens, n_past, t_enc, argmax,
                                        hp.head_log_softmax, flash, {&observe_layer, &r}, k_family);
  return r;
}

StepGraph build_step_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                           const CohereKvCache& cache, int width, int t_enc, bool flash) {
  return conformer::build_decoder_step_graph(ctx, w.dec, conformer::decoder_dims(hp), cache, width, t_enc, flash,
                                             k_family);
}

}  // namespace transcribe::cohere

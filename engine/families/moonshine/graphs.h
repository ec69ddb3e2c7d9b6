#pragma once
// The compute graphs of the moonshine family: the encoder over raw PCM, the projection of
// its output into the cross-attention cache, the decoder that appends tokens to the
// self-attention cache, the reusable single-token step, and their batched forms. Each
// builder only creates tensors and a graph in the no-alloc context it is given; the run
// allocates, fills the inputs and computes.
#include <cstdint>
#include <vector>

#include "engine/core/seq2seq.h"
#include "engine/families/moonshine/model.h"
#include "ggml.h"

namespace transcribe::moonshine {

// Frames the stem makes of n samples; 0 or less when the input is too short.
int32_t encoder_frames(const MoonshineHParams& hp, int64_t n_samples);

// What an encoder graph over raw PCM hands its run, here and in moonshine_streaming:
// the input, the final states, each layer's output for the dumps, the graph and the
// number of frames it makes. Each family adds the outputs of its own stem.
struct PcmEncoderBuild {
  ggml_tensor* audio = nullptr;  // "enc.audio.in" F32 [n_samples]
  ggml_tensor* out = nullptr;    // "enc.final" [d, T_enc]
  std::vector<ggml_tensor*> blocks;
  ggml_cgraph* graph = nullptr;
  int32_t t_enc = 0;
};

struct EncoderBuild : PcmEncoderBuild {
  ggml_tensor* pos = nullptr;  // "enc.pos_ids" I32 [T_enc]
  ggml_tensor* conv1 = nullptr;
  ggml_tensor* groupnorm = nullptr;
  ggml_tensor* conv2 = nullptr;
  ggml_tensor* conv3 = nullptr;
};

struct CrossKvBuild {
  ggml_tensor* enc_in = nullptr;  // "dec.encoder_out" F32 [d, T_enc] (batched: [d, T_max, n])
  ggml_cgraph* graph = nullptr;
};

// The dump handles are set only at n_past 0.
struct DecoderBuild : seq2seq::DecoderDumps {
  ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n_tokens]
  ggml_tensor* pos = nullptr;          // "dec.pos_ids" I32 [n_tokens]
  ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [n_kv, n_tokens], only for n_tokens >= 2
  ggml_tensor* out = nullptr;          // log-probabilities, or raw logits when argmax-only
  ggml_tensor* argmax = nullptr;       // "dec.argmax" I32 [1], argmax-only graphs
  ggml_cgraph* graph = nullptr;
};

struct StepBuild : seq2seq::StepInputs {
  ggml_tensor* argmax = nullptr;    // "step.argmax" I32 [1]
  int32_t n_kv = 0;
  ggml_cgraph* graph = nullptr;
};

using StepBuildBatched = seq2seq::BatchedStep;

EncoderBuild build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                 int n_samples, bool flash);
CrossKvBuild build_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                  const MoonshineKvCache& cache, int t_enc);
DecoderBuild build_decoder_graph_kv(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                    const MoonshineKvCache& cache, int n_tokens, int n_past, int t_enc,
                                    bool argmax_only, bool flash);
StepBuild build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                           const MoonshineKvCache& cache, int max_n_kv, int t_enc, bool flash);
CrossKvBuild build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                          const MoonshineKvCache& cache, int t_max, int n);
StepBuildBatched build_step_graph_batched(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                          const MoonshineKvCache& cache, int max_n_kv, int t_max, int n, bool flash);

// Shared blocks. Cross-attention of normalised decoder states [d, n_tokens] over the
// cached keys and values of one layer (single sequence); [d, n_tokens] out.
ggml_tensor* mha_cross_cached(ggml_context* ctx, ggml_tensor* x, const MoonshineKvCache& cache,
                              const MoonshineAttention& cross, const MoonshineHParams& hp, int layer, int t_enc,
                              bool flash);
// Multi-head attention of q [hd, Tq, h, B] over k, v [hd, Tk, h, B] (any strides) with an
// optional additive F16 mask [Tk, Tq, 1, B], heads zero-padded to hd's padded width when
// that is wider; heads merged into [hd × h, Tq, B]. Both families' encoders and the
// decoder attend through it.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const HeadDims& hd, bool flash);
// ggml_im2col(kernel, ggml_cont(ggml_transpose(x_ct)), stride, 0, 0, 0, 1, 0, false, F32)
// as [K C_in, T'] for channel-major frames x_ct [C_in, T] and a kernel [K, C_in, C_out]:
// the same floats, read from the channel-major frames without the transposed copy.
// ggml's operation gives each thread every other channel of every row, so its threads
// write into the same cache lines throughout and two took longer than one; here each
// thread writes whole rows.
ggml_tensor* stem_columns(ggml_context* ctx, ggml_tensor* x_ct, ggml_tensor* kernel, int stride);
// x plus the encoder layer's feed-forward (fc2(GELU(fc1))) over the normalised x.
ggml_tensor* add_encoder_ffn(ggml_context* ctx, ggml_tensor* x, const MoonshineEncBlock& b);

}  // namespace transcribe::moonshine

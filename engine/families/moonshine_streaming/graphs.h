#pragma once
// The compute graphs of the moonshine_streaming family's audio side and its cross-
// attention rows: the encoder over a window of raw PCM, the adapter, and the projection
// and commit graphs that carry cross keys and values through host rows for streaming.
// The decoder graphs are the moonshine family's (engine/families/moonshine/graphs.h).
#include <cstdint>
#include <vector>

#include "engine/families/moonshine/graphs.h"
#include "engine/families/moonshine_streaming/model.h"
#include "ggml.h"

namespace transcribe::moonshine_streaming {

// Encoder frames of n samples (a multiple of frame_len): two stride-2 convolutions over
// n / frame_len input frames.
int32_t encoder_frames(int64_t n_samples, int32_t frame_len);

// One layer's window mask, t × t floats, row = query, column = key: 0 visible, -inf hidden.
void build_sliding_window_mask(int32_t t, int32_t left, int32_t right, float* out);

// Which layers are named and dumped: all of up to 8, else the first, last and quarters.
bool dump_block_index(int i, int n);

// Its final states are [e, T_enc], in the encoder's width.
struct EncoderBuild : moonshine::PcmEncoderBuild {
  std::vector<ggml_tensor*> masks;  // "enc.swa_mask.%d" F32 [T_enc, T_enc]
  ggml_tensor* cmvn = nullptr;
  ggml_tensor* comp = nullptr;
  ggml_tensor* linear = nullptr;
  ggml_tensor* conv1 = nullptr;
  ggml_tensor* conv2 = nullptr;
};

struct AdapterBuild {
  ggml_tensor* enc_in = nullptr;   // "adapter.encoder_in" F32 [e, T]
  ggml_tensor* pos_ids = nullptr;  // "adapter.pos_ids" I32 [T]
  ggml_tensor* out = nullptr;      // "adapter.out" [d, T]
  ggml_tensor* pos_emb = nullptr;  // "adapter.pos_emb" [e, T]
  ggml_cgraph* graph = nullptr;
};

struct CrossKVProjectionBuild {
  ggml_tensor* in = nullptr;  // "dec.encoder_in_adapted.proj" F32 [d, n]
  std::vector<ggml_tensor*> k;
  std::vector<ggml_tensor*> v;
  ggml_cgraph* graph = nullptr;
};

struct CrossKVCommitBuild {
  std::vector<ggml_tensor*> k_in;  // "xkv.commit.k_in.%d" F32 [d, T_enc]
  std::vector<ggml_tensor*> v_in;
  ggml_cgraph* graph = nullptr;
};

EncoderBuild build_encoder_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHParams& hp, int n_samples, bool flash);
AdapterBuild build_adapter_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                 const MoonshineStreamingHParams& hp, int t);
CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context* ctx, const MoonshineStreamingWeights& w,
                                                       const MoonshineStreamingHParams& hp, int n);
CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                               const MoonshineStreamingKvCache& cache, int t_enc);

}  // namespace transcribe::moonshine_streaming

#pragma once
// The moonshine_streaming family: a Transformer encoder-decoder over raw 16 kHz PCM that
// can also transcribe while audio arrives. Fixed frames of frame_len samples go through
// a frame embedder (per-frame normalisation, a learned compression, a linear map, two
// causal strided convolutions), an encoder whose layers attend inside sliding windows,
// and an adapter (learned positions, optional projection to the decoder width); the
// decoder is the moonshine family's layer with its own output head. This header holds
// what every part of the family shares.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "engine/core/backends.h"
#include "engine/core/engine.h"
#include "engine/core/family_model.h"
#include "engine/core/registry.h"
#include "engine/core/tokenizer.h"
#include "engine/families/moonshine/model.h"
#include "ggml-backend.h"
#include "ggml.h"

struct gguf_context;

namespace transcribe::moonshine_streaming {

inline constexpr const char* kFamily = "moonshine_streaming";

struct MoonshineStreamingHParams : moonshine::SharedHParams {
  MoonshineStreamingHParams() {
    tie_word_embeddings = false;
    partial_rotary_factor = 0.8f;
  }
  float frame_ms = 0;  // stored only
  int32_t frame_len = 0;
  std::vector<int32_t> sliding_windows;  // (left, right) per encoder layer
  float cmvn_eps = 1e-6f;
  int32_t encoder_hidden_size = 0;
  bool adapter_has_proj = false;
  bool cap_streaming = true;
};

using MoonshineStreamingEncBlock = moonshine::MoonshineEncBlock;

using MoonshineStreamingDecBlock = moonshine::MoonshineDecBlock;

// Handles into the model's weights context; owns nothing. The decoder side is held in
// the moonshine family's record (token table, final norm, separate head, layers), so
// one decoder graph serves both families.
struct MoonshineStreamingWeights {
  ggml_tensor* comp_log_k = nullptr;
  ggml_tensor* linear_w = nullptr;
  weights::Affine conv1;
  weights::Affine conv2;
  ggml_tensor* enc_final_norm = nullptr;
  std::vector<MoonshineStreamingEncBlock> enc;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* adapter_proj = nullptr;  // null without adapter_has_proj
  moonshine::MoonshineWeights dec;
};

struct MoonshineStreamingModel : GgmlModel {
  MoonshineStreamingHParams hp;
  // The decoder's hyper-parameters in the shared layer's terms.
  moonshine::MoonshineHParams dec_hp;
  MoonshineStreamingWeights w;
};

// The same record as the moonshine family's cache: self K/V per layer, sequence and
// position, cross K/V per layer, sequence and frame, rows dec_d_model wide.
using MoonshineStreamingKvCache = moonshine::MoonshineKvCache;

struct MoonshineStreamingSession : moonshine::DecoderSession {
  using DecoderSession::DecoderSession;

  int32_t T_enc = 0;
  // Tests only: send batches down the lockstep path on any backend.
  bool lockstep_batches = false;

  // Streaming state.
  std::vector<float> pcm_buf;
  int64_t pcm_start = 0;
  std::vector<std::vector<float>> xk_rows;
  std::vector<std::vector<float>> xv_rows;
  int32_t n_flushed = 0;
  int32_t n_decoded = 0;
  std::deque<std::vector<int32_t>> history;
  int32_t left_ctx = 0;
  int32_t right_ctx = 0;
  int32_t stem_ctx = 4;
  int32_t samples_per_frame = 0;
  int32_t partial_interval = 1;
};

const MoonshineStreamingModel* model_of(const transcribe_session* session);

transcribe_status read_moonshine_streaming_hparams(const gguf_context* ctx, MoonshineStreamingHParams& hp);
transcribe_status build_moonshine_streaming_weights(ggml_context* ctx, const MoonshineStreamingHParams& hp,
                                                    MoonshineStreamingWeights& w);

// The cache is the moonshine family's, made by its functions (which refuse every type
// but F16 and F32).
using moonshine::kv_cache_init;
using moonshine::kv_cache_init_batched;

using moonshine::ensure_compute_ctx;
// The scheduler over the model's backends, made on first use; logs and returns null on
// failure.
ggml_backend_sched_t ensure_sched(MoonshineStreamingSession& s);

// The record's operations (run.cpp, batch.cpp, stream.cpp).
transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p);
StreamValidate stream_validate;
StreamBegin stream_begin;
StreamFeed stream_feed;
StreamFinalize stream_finalize;
StreamReset stream_reset;
bool accepts_ext_kind(const transcribe_model* model, transcribe_ext_slot slot, uint32_t kind);

}  // namespace transcribe::moonshine_streaming

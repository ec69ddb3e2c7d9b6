#pragma once
// The cohere_asr family: a conformer encoder (8x convolutional subsampling, layers with
// relative-position self-attention), a projection into the decoder's width, and a
// Transformer decoder with self- and cross-attention whose head is the token table plus
// a bias. Decoding is greedy after a fixed ten-piece prompt. This header holds what the
// family's parts share: hyper-parameters, weight handles, the model and session objects
// and the key/value cache.
#include <cstdint>
#include <string>

#include "engine/core/conformer_decoder.h"
#include "engine/core/conformer_keys.h"
#include "engine/core/engine.h"
#include "engine/core/model_loader.h"
#include "ggml-backend.h"
#include "ggml.h"

struct gguf_context;

namespace transcribe::cohere {

inline constexpr const char* k_family = "cohere";
// The decoder prompt's length; every cache and position table must hold it.
inline constexpr int32_t k_prompt_length = 10;

// The front end's keys come from FrontendKeys, the encoder's geometry from EncoderKeys,
// the decoder's from DecoderKeys.
struct CohereHParams : FrontendKeys, conformer::EncoderKeys, conformer::DecoderKeys {
  bool enc_use_bias = true;
  int32_t vocab_size = 0;
  int32_t decoder_start_token_id = 0;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  bool head_log_softmax = true;
  bool head_tied = true;
};

// The token table is also the decoder's head.
using CohereWeights = conformer::EncoderDecoderWeights;

struct CohereModel : conformer::EncoderDecoderModel {
  CohereHParams hp;
};

// Self-attention keys and values per decoder layer and position (C rows of H), cross
// keys and values per layer and encoder frame (T rows of H).
using CohereKvCache = conformer::DecoderKvCache;

struct CohereSession : conformer::EncoderDecoderSession {
  using EncoderDecoderSession::EncoderDecoderSession;

  // Tests only: decode with the fixed-width step graph (meant for GPU backends) on any backend.
  bool force_step_graph = false;
};

// The cohere model behind a session, or null for a session of another family.
const CohereModel* model_of(const transcribe_session* session);

// 0, 1 for a null context, 4 for a missing or mistyped key or a failed check.
transcribe_status read_cohere_hparams(const gguf_context* ctx, CohereHParams& hp);
// 0, 1 for a null context, 4 for a missing or mismatched tensor.
transcribe_status build_cohere_weights(ggml_context* ctx, const CohereHParams& hp, CohereWeights& w);
void apply_family_invariants(CohereModel& m);
// Longest input in milliseconds the encoder's positions cover; 0 when unknown.
uint64_t cohere_max_audio_ms(const CohereHParams& hp);

// Moves the encoder's query biases into its position biases once the data is in
// backend memory.
void fuse_encoder_q_bias(CohereModel& m);

bool kv_cache_init(CohereKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t hidden,
                   int32_t n_layers, ggml_type type);

// run.cpp
transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p);

}  // namespace transcribe::cohere

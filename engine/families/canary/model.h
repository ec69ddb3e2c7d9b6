#pragma once
// The canary family: a conformer encoder over 128-band log-mel features (8x
// convolutional subsampling) and a Transformer decoder steered by a prompt of special
// tokens (source language, task, target language, punctuation), decoded greedily.
// This header holds what every part of the family shares: hyper-parameters, weight
// handles, the model, session and cache objects, and the load-time operations.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/conformer_decoder.h"
#include "engine/core/conformer_keys.h"
#include "engine/core/engine.h"
#include "engine/core/model_loader.h"
#include "ggml-backend.h"
#include "ggml.h"

struct gguf_context;

namespace transcribe::canary {

inline constexpr const char* kFamily = "canary";
// Tokens a run may add after its prompt, whatever the cache could hold.
inline constexpr int32_t kGenerationCap = 512;

// The front end's keys come from FrontendKeys, the encoder's geometry from EncoderKeys,
// the decoder's from DecoderKeys.
struct CanaryHParams : FrontendKeys, conformer::EncoderKeys, conformer::DecoderKeys {
  bool use_bias = false;  // kept only: every bias is required
  // decoder
  int32_t vocab_size = 0;
  bool pre_ln = true;                       // kept only
  bool learn_positional_encodings = false;  // kept only
  bool encoder_decoder_proj = false;
  // tokenizer and prompt
  bool single_sp = false;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  std::string prompt_format;
  int32_t startoftranscript_id = -1;
  int32_t startofcontext_id = -1;
  int32_t endoftext_id = -1;
  int32_t pad_id = -1;
  int32_t nospeech_id = -1;
  int32_t pnc_id = -1;
  int32_t nopnc_id = -1;
  int32_t itn_id = -1;
  int32_t noitn_id = -1;
  int32_t timestamp_id = -1;
  int32_t notimestamp_id = -1;
  int32_t diarize_id = -1;
  int32_t nodiarize_id = -1;
  int32_t spkchange_id = -1;
  int32_t audioseparator_id = -1;
  int32_t transcribe_id = -1;
  int32_t translate_id = -1;
  std::vector<std::string> lang_codes;
  std::vector<int32_t> lang_ids;  // parallel to lang_codes
  std::vector<std::string> translation_pairs;  // "src>tgt"; empty allows every pair
  // frontend
};

// The encoder's layers keep the core's conformer view (folded batch norm in
// conv_bn_scale and conv_bn_shift) and the raw batch-norm statistics the fold reads at
// load; the projection is there only with encoder_decoder_proj, and the decoder has its
// own head.
using CanaryWeights = conformer::EncoderDecoderWeights;

struct CanaryModel : conformer::EncoderDecoderModel {
  CanaryHParams hp;
};

using CanaryKvCache = conformer::DecoderKvCache;

struct CanarySession : conformer::EncoderDecoderSession {
  using EncoderDecoderSession::EncoderDecoderSession;

  // Tests only: the CPU takes the paths meant for the other backends (the reusable step
  // graph and the lockstep batch).
  bool gpu_paths = false;
  // Tests only: the decode round whose token counter reaches this value fails as a
  // failed compute would (0: never).
  int32_t fail_round = 0;
};

const CanaryModel* model_of(const transcribe_session* session);

// 0, 1 for a null context, 4 after one error for a missing, mistyped or invalid key.
transcribe_status read_canary_hparams(const gguf_context* ctx, CanaryHParams& hp);
// Capability values every canary model starts from (the file's keys may override some).
void apply_family_invariants(transcribe_model& m);
// Audio the position table covers, in ms; 0 when unknown.
int64_t canary_max_audio_ms(const CanaryHParams& hp);
// Encoder frames of n feature frames after subsampling by f.
int32_t canary_predict_t_enc(int32_t n, int32_t f);

// Every tensor the hyper-parameters call for. 1 for a null context, 4 after one error.
transcribe_status build_canary_weights(ggml_context* ctx, const CanaryHParams& hp, CanaryWeights& w);

bool kv_cache_init(CanaryKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t d_model,
                   int32_t n_layers, ggml_type type);
bool kv_cache_init_batched(CanaryKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc,
                           int32_t d_model, int32_t n_layers, int32_t n_batch, ggml_type type);

// Replaces the session's compute context by a fresh no-alloc one of `bytes`.
bool fresh_compute_ctx(CanarySession& s, size_t bytes);
// The reusable step graph and the lockstep batch are for the non-CPU backends (and tests).
bool uses_gpu_paths(const CanarySession& s);

// The record's run operations (run.cpp, batch.cpp).
transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p);

}  // namespace transcribe::canary

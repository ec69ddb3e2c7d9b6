#pragma once
// The whisper family: an attention encoder-decoder over log-mel features. A two-layer
// convolution stem and a Transformer encoder turn 30 s windows of mel frames into
// audio states; a Transformer decoder with self- and cross-attention and a head tied to
// its token table writes byte-level BPE tokens, with special tokens for language, task,
// timestamps and a previous-text prompt. This header holds what the family's parts
// share: hyper-parameters, weight handles, the model and session objects, the
// encoder-output buffer and the key/value cache.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/backends.h"
#include "engine/core/engine.h"
#include "engine/core/family_model.h"
#include "engine/core/mel_frontend.h"
#include "engine/core/model_loader.h"
#include "engine/core/registry.h"
#include "engine/core/tokenizer.h"
#include "ggml-backend.h"
#include "ggml.h"

struct gguf_context;

namespace transcribe::whisper {

// The family's name: what "general.architecture" holds and what its messages start with.
inline constexpr const char* kFamily = "whisper";
// The variant of a file that names none.
inline constexpr const char* k_default_variant = kFamily;

// The front end's keys come from FrontendKeys.
struct WhisperHParams : FrontendKeys {
  StackHParams enc;
  int32_t enc_n_mels = 0;
  int32_t enc_max_positions = 0;
  StackHParams dec;
  int32_t dec_max_positions = 0;  // the text context
  int32_t vocab_size = 0;
  bool tie_word_embeddings = true;
  bool scale_embedding = false;
  int32_t decoder_start_token_id = -1;
  int32_t no_timestamps_token_id = -1;
  int32_t sot_token_id = -1;
  int32_t transcribe_token_id = -1;
  int32_t translate_token_id = -1;
  int32_t prev_sot_token_id = -1;
  std::vector<int32_t> suppress_tokens;
  std::vector<int32_t> begin_suppress_tokens;
  bool fe_center = true;
  std::string fe_mel_norm = "slaney";
  int32_t fe_chunk_length = 0;
  int32_t fe_n_samples = 0;       // below 1: 480000
  int32_t fe_nb_max_frames = 0;   // below 1: 3000
  bool cap_lang_detect = false;
  bool cap_translate = false;
  bool cap_timestamps = false;
};

// One attention sub-layer: its pre-norm, the projections (keys without bias) and the
// output projection. Encoder layers have one, decoder layers a self and a cross one.
struct WhisperAttention {
  weights::Affine norm;
  weights::Affine q;
  weights::Affine k;  // the bias stays null
  weights::Affine v;
  weights::Affine out;
};

// The feed-forward sub-layer of every layer: pre-norm, fc1, GELU, fc2.
struct WhisperFfn {
  weights::Affine norm;
  weights::Affine fc1;
  weights::Affine fc2;
};

struct WhisperEncBlock {
  WhisperAttention attn;
  WhisperFfn ffn;
};

struct WhisperDecBlock {
  WhisperAttention self;
  WhisperAttention cross;
  WhisperFfn ffn;
};

// Handles into the model's weight context; owns nothing.
struct WhisperWeights {
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* window = nullptr;
  weights::Affine conv1;  // the stem's kernels and biases
  weights::Affine conv2;
  ggml_tensor* enc_pos = nullptr;
  weights::Affine enc_norm;
  std::vector<WhisperEncBlock> enc;
  ggml_tensor* token_embd = nullptr;  // also the output head
  ggml_tensor* dec_pos = nullptr;
  weights::Affine dec_norm;
  std::vector<WhisperDecBlock> dec;
};

struct WhisperModel : GgmlModel {
  WhisperHParams hp;
  WhisperWeights w;
  std::vector<std::string> lang_codes;
  std::vector<int32_t> lang_tokens;  // index for index with lang_codes; empty for English-only models
  std::optional<MelFrontend> frontend;
};

// The encoder output of the current window: F32 [d, T] named "enc_out" on the primary backend.
struct WhisperEncOut : BackendTensors {
  void free();

  ggml_tensor* tensor = nullptr;
  int32_t d = 0;
  int32_t t = 0;
};

// Self-attention keys and values per layer and position, cross-attention keys and
// values per layer and (padded) encoder frame, each row d wide.
struct WhisperKvCache : CrossKvCache {
  void free();

  int32_t n_past_mirror = 0;  // kept equal to n_past
  int32_t t_enc = 0;
  int32_t t_pad = 0;
};

// Encoder frames rounded up to a multiple of 256 (the cross cache's length).
int32_t padded_frames(int32_t t_enc);

// Accumulated microseconds and a count of one timed phase of a run.
struct TimingPair {
  int64_t us = 0;
  int32_t count = 0;
};

enum Timing : int {
  t_enc_build, t_enc_alloc, t_enc_compute, t_enc_read,
  t_cross_build, t_cross_alloc, t_cross_compute,
  t_prompt_build, t_prompt_alloc, t_prompt_compute, t_prompt_read, t_prompt_total,
  t_step_build, t_step_alloc, t_step_compute, t_step_read, t_step_total,
  t_prompt_suppress, t_prompt_ts, t_prompt_sample, t_prompt_logprob,
  t_step_suppress, t_step_ts, t_step_sample, t_step_logprob,
  t_count
};

struct WhisperSession : GraphSession {
  using GraphSession::GraphSession;
  ~WhisperSession() override;

  size_t compute_ctx_size = 0;
  WhisperEncOut enc_out;
  std::vector<float> enc_host;  // host copy of the encoder output (language detection)
  int32_t enc_frames = 0;
  std::vector<float> mel;  // the whole input, frame after frame
  WhisperKvCache cache;
  bool flash_enc = true;
  bool flash_dec = true;
  std::vector<transcribe_whisper_chunk_trace> traces;
  std::array<TimingPair, t_count> timing{};
  int32_t n_windows = 0;
  std::vector<double> scratch;
  // Tests only: decode with the fixed-capacity step graph even while dumps are on (dumps
  // otherwise take the per-step graphs, which name every stage).
  bool force_step_graph = false;
  // Tests only: decode with the per-step graphs even with dumps off, so the two paths can
  // be compared.
  bool force_per_step_graphs = false;
};

const WhisperModel* model_of(const transcribe_session* session);

// 0, 1 for a null context, 4 for a missing or mismatched tensor.
transcribe_status build_whisper_weights(ggml_context* ctx, const WhisperHParams& hp, WhisperWeights& w);
void apply_family_invariants(WhisperModel& m);
// Installs the model's log-mel front end from the hyper-parameters and the file's
// filterbank and window (either list may be empty: the front end computes its own).
transcribe_status install_mel_from_buffers(WhisperModel& m, std::vector<float> filterbank, std::vector<float> window);

bool enc_out_init(WhisperEncOut& out, ggml_backend_t backend, int32_t d, int32_t t);
bool kv_cache_init(WhisperKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t d,
                   int32_t n_layers, ggml_type type);
// Reuses the session's compute context when it is at least `bytes` large, else makes a
// fresh no-alloc one of exactly that size.
bool ensure_compute_ctx(WhisperSession& s, size_t bytes);
// The scheduler over the model's backends, made on first use; null on failure.
ggml_backend_sched_t ensure_sched(WhisperSession& s);

bool whisper_accepts_ext_kind(const transcribe_model* model, transcribe_ext_slot slot, uint32_t kind);
transcribe_status whisper_run_validate(const transcribe_session* session, const transcribe_run_params* p);
// run.cpp
transcribe_status whisper_run(transcribe_session* session, const float* samples, int n,
                              const transcribe_run_params* p);

}  // namespace transcribe::whisper

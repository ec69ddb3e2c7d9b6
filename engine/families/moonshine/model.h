#pragma once
// The moonshine family: a Transformer encoder-decoder over raw 16 kHz PCM. A three-layer
// 1-D convolution stem with a group norm turns samples into encoder frames, a rotary
// encoder refines them, and a rotary decoder with self- and cross-attention writes text
// tokens greedily. This header holds what every part of the family shares: the
// hyper-parameters, the weight handles, the model and session objects and the
// self/cross attention cache.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/affine.h"
#include "engine/core/backends.h"
#include "engine/core/engine.h"
#include "engine/core/family_model.h"
#include "engine/core/gguf_keys.h"
#include "engine/core/log.h"
#include "engine/core/model_loader.h"
#include "engine/core/registry.h"
#include "engine/core/step_threads.h"
#include "engine/core/tokenizer.h"
#include "ggml-backend.h"
#include "ggml.h"

struct gguf_context;

namespace transcribe::weights {
class Finder;
}

namespace transcribe::moonshine {

inline constexpr const char* kFamily = "moonshine";

// The shape of one Transformer stack (encoder or decoder) of either moonshine family.
struct StackHParams : transcribe::StackHParams {
  int32_t n_kv_heads = 0;  // stored only: keys and values have as many heads as queries
  int32_t head_dim = 0;    // stored by moonshine_streaming only
};

// What the hyper-parameters of both moonshine families hold alike: the two stacks, the
// token table, special tokens, rotary set-up, front end and capabilities.
struct SharedHParams {
  StackHParams enc;
  StackHParams dec;
  int32_t vocab_size = 0;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  int32_t bos_token_id = -1;
  int32_t eos_token_id = -1;
  int32_t pad_token_id = -1;
  int32_t decoder_start_token_id = -1;
  float partial_rotary_factor = 0.9f;
  float rope_theta = 10000.0f;
  bool attention_bias = false;
  int32_t pad_head_dim_to_multiple_of = 0;
  std::string frontend_type;
  int32_t sample_rate = 0;
  bool cap_lang_detect = false;
  bool cap_translate = false;
  bool cap_timestamps = false;
};

struct MoonshineHParams : SharedHParams {
  std::vector<int32_t> conv_channels;
  std::vector<int32_t> conv_kernel_sizes;
  std::vector<int32_t> conv_strides;
  int32_t groupnorm_num_groups = 1;
  float groupnorm_eps = 1e-5f;
};

// Attention widths of one stack (encoder or decoder).
struct HeadDims {
  int32_t head_dim = 0;
  int32_t padded_head_dim = 0;  // head_dim rounded up to the padding multiple, when one is set
  int32_t rot_dims = 0;         // rotated dimensions per head, always even
};
HeadDims head_dims(int32_t d_model, int32_t n_heads, int32_t pad_multiple, float partial_rotary_factor);
// head_dim rounded up to a multiple of `multiple` when one is set (both families' head
// padding).
int32_t padded_width(int32_t head_dim, int32_t multiple);

// One attention sub-layer of either stack: its pre-norm and four projections, none with
// a bias.
struct MoonshineAttention {
  ggml_tensor* norm = nullptr;
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_tensor* out = nullptr;
};

struct MoonshineEncBlock {
  MoonshineAttention attn;
  ggml_tensor* norm_ffn = nullptr;
  weights::Affine fc1;
  weights::Affine fc2;
};

struct MoonshineDecBlock {
  MoonshineAttention self;
  MoonshineAttention cross;
  ggml_tensor* norm_ffn = nullptr;
  weights::Affine fc1;  // [d, 2 × ffn]: value half first, gate half second
  weights::Affine fc2;
};

// Handles into the model's weights context; owns nothing.
struct MoonshineWeights {
  ggml_tensor* conv0_w = nullptr;
  weights::Affine conv1;
  weights::Affine conv2;
  weights::Affine norm;  // the stem's group norm
  ggml_tensor* enc_final_norm = nullptr;
  std::vector<MoonshineEncBlock> enc;
  ggml_tensor* token_embd = nullptr;  // also the output head unless lm_head is set
  ggml_tensor* dec_final_norm = nullptr;
  ggml_tensor* lm_head = nullptr;  // a separate output head [d, V]; this family's files tie it
  ggml_tensor* head() const { return lm_head != nullptr ? lm_head : token_embd; }
  std::vector<MoonshineDecBlock> dec;
};

struct MoonshineModel : GgmlModel {
  MoonshineHParams hp;
  MoonshineWeights w;
};

// Self-attention keys/values per layer, sequence and position, and cross-attention keys
// and values per layer, sequence and encoder frame, each row d_model wide.
struct MoonshineKvCache : CrossKvCache {
  void free();

  int32_t n_cross = 0;
};

// What both moonshine families' sessions hold alike: the decoder's cache, freed with the
// session, and the attention form of each half. A streaming session passed to its own
// family's run or model_of names that family's namespace: this base brings moonshine's
// functions of the same names into the lookup.
struct DecoderSession : GraphSession {
  using GraphSession::GraphSession;
  ~DecoderSession() override;

  MoonshineKvCache cache;
  bool flash_enc = true;
  bool flash_dec = true;
};

struct MoonshineSession : DecoderSession {
  using DecoderSession::DecoderSession;

  std::vector<float> enc_out;  // dec_d_model × T_enc, frame after frame
  int32_t enc_t = 0;
  // Tests only: takes the paths meant for GPU backends (the reusable step graph and the
  // lockstep batch) on any backend.
  bool gpu_paths = false;
  // The batched run's cross-attention mask: one row of T_max entries per utterance.
  std::vector<ggml_fp16_t> batch_cross_mask;
  // The step graph's thread counts as its times chose them, kept from pass to pass.
  step_threads::StepThreads step_threads;
};

const MoonshineModel* model_of(const transcribe_session* session);

// 0, 1 for a null context, 4 for a missing or mistyped key or a failed check.
transcribe_status read_moonshine_hparams(const gguf_context* ctx, MoonshineHParams& hp);
transcribe_status build_moonshine_weights(ggml_context* ctx, const MoonshineHParams& hp, MoonshineWeights& w);

// The load steps both families take alike, after any capability of the family's own:
// the capabilities both start from (16 kHz input, no translation, no timestamps), the
// record's family and variant (default_variant unless the loader names one), the file's
// capabilities, languages and tokenizer, the family's hyper-parameters (read_hparams:
// 4 on failure), then its weights, looked up by build_weights before any backend
// exists so that a wrong file fails without touching a device (any lookup failure reads
// as a bad file). Sets the load time.
transcribe_status load_steps(GgmlModel& m, Loader& loader, const transcribe_model_load_params* params,
                             const Arch& arch, const char* default_variant,
                             const std::function<transcribe_status()>& read_hparams,
                             const std::function<transcribe_status(ggml_context*)>& build_weights);

// Lookups both families make alike, in file order. Encoder layer l of width d with
// attention width a (heads × head width) and feed-forward width ffn:
void find_encoder_block(weights::Finder& find, MoonshineEncBlock& b, int l, int64_t d, int64_t a, int64_t ffn);
// The decoder: token table, final norm, the separate output head when asked for, then
// every layer.
void find_decoder(weights::Finder& find, const StackHParams& dec, int64_t vocab_size, bool separate_head,
                  MoonshineWeights& w);

bool kv_cache_init(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                   int32_t d_model, int32_t n_layers, ggml_type type);
bool kv_cache_init_batched(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_cross,
                           int32_t d_model, int32_t n_layers, int32_t n_batch, ggml_type type);

// Replaces the session's compute context by a fresh no-alloc one of `bytes`.
bool ensure_compute_ctx(DecoderSession& s, size_t bytes);
// A new session's attention forms: flash for the encoder, for the decoder as the family
// says, then the environment's overrides.
void choose_flash(DecoderSession& s, bool decoder_flash);
// The scheduler over the model's backends, made on first use; null on failure.
ggml_backend_sched_t ensure_sched(MoonshineSession& s);
// The lockstep batch is for GPU-kind backends (and tests); the single-token step graph
// serves every backend.
bool uses_gpu_paths(const MoonshineSession& s);

// The record's run operations (run.cpp, batch.cpp).
transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p);

// What both moonshine families read and check alike, each under its own key prefix
// ("stt.moonshine." or "stt.moonshine_streaming.") and family name.

// One stack's keys under prefix p ("stt.moonshine.encoder." ...): the shared stack keys,
// then n_kv_heads (default n_heads) and head_dim when the family stores it.
void read_stack_keys(KvReader& r, const std::string& p, StackHParams& s, bool with_head_dim);

// The special tokens, rotary set-up and head padding under prefix p.
void read_token_and_rotary_keys(KvReader& r, const std::string& p, SharedHParams& h, float rotary_default);
void read_frontend_and_capability_keys(KvReader& r, SharedHParams& h);
// The activations, the rotary share, the raw 16 kHz front end and the special tokens;
// 4 after logging the first fault under `family`.
transcribe_status check_shared_hparams(const SharedHParams& h, const char* family);

}  // namespace transcribe::moonshine

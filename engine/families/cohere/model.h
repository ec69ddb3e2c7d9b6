#pragma once
// The cohere_asr family: a conformer encoder (8x convolutional subsampling, layers with
// relative-position self-attention), a projection into the decoder's width, and a
// Transformer decoder with self- and cross-attention whose head is the token table plus
// a bias. Decoding is greedy after a fixed ten-piece prompt. This header holds what the
// family's parts share: hyper-parameters, weight handles, the model and session objects
// and the key/value cache.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/backends.h"
#include "engine/core/engine.h"
#include "engine/core/mel_frontend.h"
#include "engine/core/registry.h"
#include "engine/core/tokenizer.h"
#include "ggml-backend.h"
#include "ggml.h"

struct gguf_context;

namespace transcribe::cohere {

inline constexpr const char* k_family = "cohere";
inline constexpr const char* k_default_variant = "cohere-asr";
// The decoder prompt's length; every cache and position table must hold it.
inline constexpr int32_t k_prompt_length = 10;

struct CohereHParams {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_d_ff = 0;
  int32_t conv_kernel = 0;
  int32_t subsampling_factor = 0;
  int32_t subsampling_channels = 0;
  int32_t pos_emb_max_len = 0;
  bool enc_use_bias = true;
  int32_t dec_n_layers = 0;
  int32_t dec_hidden = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_inner = 0;
  int32_t dec_max_seq_len = 0;
  std::string dec_activation;
  int32_t vocab_size = 0;
  int32_t decoder_start_token_id = 0;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  bool head_log_softmax = true;
  bool head_tied = true;
  std::string fe_type;
  int32_t fe_num_mels = 0;
  int32_t fe_sample_rate = 0;
  int32_t fe_n_fft = 0;
  int32_t fe_win_length = 0;
  int32_t fe_hop_length = 0;
  std::string fe_window;
  std::string fe_normalize;
  float fe_dither = 0.0f;
  float fe_pre_emphasis = 0.0f;
  float fe_f_min = 0.0f;
  float fe_f_max = 0.0f;
  std::string fe_pad_mode = "reflect";
};

struct CohereBlock {
  ggml_tensor* norm_ff1_w = nullptr;
  ggml_tensor* norm_ff1_b = nullptr;
  ggml_tensor* ff1_linear1_w = nullptr;
  ggml_tensor* ff1_linear1_b = nullptr;
  ggml_tensor* ff1_linear2_w = nullptr;
  ggml_tensor* ff1_linear2_b = nullptr;
  ggml_tensor* norm_attn_w = nullptr;
  ggml_tensor* norm_attn_b = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;  // null once folded into the position biases
  ggml_tensor* k_w = nullptr;
  ggml_tensor* k_b = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* pos_w = nullptr;
  ggml_tensor* pos_bias_u = nullptr;
  ggml_tensor* pos_bias_v = nullptr;
  ggml_tensor* norm_conv_w = nullptr;
  ggml_tensor* norm_conv_b = nullptr;
  ggml_tensor* pw1_w = nullptr;
  ggml_tensor* pw1_b = nullptr;
  ggml_tensor* dw_w = nullptr;
  ggml_tensor* dw_b = nullptr;
  ggml_tensor* pw2_w = nullptr;
  ggml_tensor* pw2_b = nullptr;
  ggml_tensor* bn_w = nullptr;
  ggml_tensor* bn_b = nullptr;
  ggml_tensor* bn_mean = nullptr;
  ggml_tensor* bn_var = nullptr;
  ggml_tensor* bn_scale = nullptr;  // made at load: γ / √(σ² + 1e-5)
  ggml_tensor* bn_shift = nullptr;  // made at load: β − μ · scale
  ggml_tensor* norm_ff2_w = nullptr;
  ggml_tensor* norm_ff2_b = nullptr;
  ggml_tensor* ff2_linear1_w = nullptr;
  ggml_tensor* ff2_linear1_b = nullptr;
  ggml_tensor* ff2_linear2_w = nullptr;
  ggml_tensor* ff2_linear2_b = nullptr;
  ggml_tensor* norm_out_w = nullptr;
  ggml_tensor* norm_out_b = nullptr;
};

struct CohereDecBlock {
  ggml_tensor* norm_self_w = nullptr;
  ggml_tensor* norm_self_b = nullptr;
  ggml_tensor* self_q_w = nullptr;
  ggml_tensor* self_q_b = nullptr;
  ggml_tensor* self_k_w = nullptr;
  ggml_tensor* self_k_b = nullptr;
  ggml_tensor* self_v_w = nullptr;
  ggml_tensor* self_v_b = nullptr;
  ggml_tensor* self_out_w = nullptr;
  ggml_tensor* self_out_b = nullptr;
  ggml_tensor* norm_cross_w = nullptr;
  ggml_tensor* norm_cross_b = nullptr;
  ggml_tensor* cross_q_w = nullptr;
  ggml_tensor* cross_q_b = nullptr;
  ggml_tensor* cross_k_w = nullptr;
  ggml_tensor* cross_k_b = nullptr;
  ggml_tensor* cross_v_w = nullptr;
  ggml_tensor* cross_v_b = nullptr;
  ggml_tensor* cross_out_w = nullptr;
  ggml_tensor* cross_out_b = nullptr;
  ggml_tensor* norm_ff_w = nullptr;
  ggml_tensor* norm_ff_b = nullptr;
  ggml_tensor* ff_in_w = nullptr;
  ggml_tensor* ff_in_b = nullptr;
  ggml_tensor* ff_out_w = nullptr;
  ggml_tensor* ff_out_b = nullptr;
};

// Handles into the model's weight context (or the load-time contexts); owns nothing.
struct CohereWeights {
  ggml_tensor* pre_conv0_w = nullptr;
  ggml_tensor* pre_conv0_b = nullptr;
  ggml_tensor* pre_conv2_w = nullptr;
  ggml_tensor* pre_conv2_b = nullptr;
  ggml_tensor* pre_conv3_w = nullptr;
  ggml_tensor* pre_conv3_b = nullptr;
  ggml_tensor* pre_conv5_w = nullptr;
  ggml_tensor* pre_conv5_b = nullptr;
  ggml_tensor* pre_conv6_w = nullptr;
  ggml_tensor* pre_conv6_b = nullptr;
  ggml_tensor* pre_out_w = nullptr;
  ggml_tensor* pre_out_b = nullptr;
  std::vector<CohereBlock> blocks;
  ggml_tensor* proj_w = nullptr;
  ggml_tensor* proj_b = nullptr;
  ggml_tensor* token_embd = nullptr;  // also the output head
  ggml_tensor* dec_pos = nullptr;
  ggml_tensor* embed_norm_w = nullptr;
  ggml_tensor* embed_norm_b = nullptr;
  std::vector<CohereDecBlock> dec;
  ggml_tensor* final_norm_w = nullptr;
  ggml_tensor* final_norm_b = nullptr;
  ggml_tensor* head_b = nullptr;
};

struct CohereModel : transcribe_model {
  CohereModel() = default;
  ~CohereModel() override;
  const Tokenizer* tokenizer() const override { return &vocab; }

  Tokenizer vocab;
  CohereHParams hp;
  CohereWeights w;
  ggml_context* weights_ctx = nullptr;
  BackendPlan plan;
  ggml_backend_buffer_t weights_buffer = nullptr;
  ggml_context* bn_ctx = nullptr;
  ggml_backend_buffer_t bn_buffer = nullptr;
  ggml_context* promoted_ctx = nullptr;
  ggml_backend_buffer_t promoted_buffer = nullptr;
  std::optional<MelFrontend> frontend;
};

// Self-attention keys and values per decoder layer and position (C rows of H), cross
// keys and values per layer and encoder frame (T rows of H).
struct CohereKvCache {
  CohereKvCache() = default;
  ~CohereKvCache() { free(); }
  CohereKvCache(const CohereKvCache&) = delete;
  CohereKvCache& operator=(const CohereKvCache&) = delete;
  void free();

  ggml_tensor* k_self = nullptr;
  ggml_tensor* v_self = nullptr;
  ggml_tensor* k_cross = nullptr;
  ggml_tensor* v_cross = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t n_ctx = 0;
  int32_t n_past = 0;
  int32_t n_past_mirror = 0;  // kept equal to n_past
  int32_t t_enc = 0;
  int32_t n_seq = 1;
  bool cross_ready = false;
};

struct CohereSession : transcribe_session {
  using transcribe_session::transcribe_session;
  ~CohereSession() override;

  ggml_context* compute_ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
  ggml_tensor* enc_out = nullptr;  // in the compute context of the last encoder graph
  CohereKvCache cache;
  std::vector<float> mel;  // band-major, as the front end writes it
  std::vector<float> pos_emb;
  std::vector<float> inv_freq;
  std::vector<float> enc_host;  // [H, T] host copy of the encoder output
  bool flash_enc = true;
  bool flash_dec = true;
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

// The load-time rewrites of the weights.
transcribe_status fuse_batch_norm(CohereModel& m);
void fuse_encoder_q_bias(CohereModel& m);
transcribe_status promote_conv_pw_to_f32_on_cpu(CohereModel& m);

bool kv_cache_init(CohereKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t hidden,
                   int32_t n_layers, ggml_type type);

transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
// run.cpp
transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p);

}  // namespace transcribe::cohere

#pragma once
// The granite_speech family: a conformer encoder with block-local attention over pairs
// of stacked log-mel frames, a windowed Q-Former that turns each window of encoder
// frames into a few audio tokens, and a decoder-only language model with four scalar
// multipliers that reads a prompt around those tokens and writes the transcript (or a
// translation, or words with inline end-time tags). This header holds what every part
// of the family shares: hyper-parameters, weight handles, model, session and load.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/audio_lm.h"
#include "engine/core/backends.h"
#include "engine/core/causal_lm.h"
#include "engine/core/engine.h"
#include "engine/core/mel_frontend.h"
#include "engine/core/registry.h"
#include "engine/core/tokenizer.h"
#include "engine/families/granite/shaw_attn.h"
#include "ggml-backend.h"
#include "ggml.h"

struct gguf_context;

namespace transcribe::weights {
class Finder;
}

namespace transcribe::granite {

inline constexpr const char* kFamily = "granite";
inline constexpr const char* kDefaultVariant = "granite-speech";
// Positions kept for the prompt text and for the answer when sizing audio to the context.
inline constexpr int32_t kPromptOverhead = 64;
using audio_lm::kOutputBudget;

// The sizes of the block-attention conformer encoder both granite families carry.
struct EncoderHParams {
  int32_t enc_n_layers = 0;
  int32_t enc_hidden = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_head_dim = 0;
  int32_t enc_input_dim = 0;
  int32_t enc_output_dim = 0;
  int32_t enc_feedforward_mult = 0;
  int32_t enc_conv_kernel_size = 0;
  int32_t enc_conv_expansion = 0;
  int32_t enc_max_pos_emb = 0;
  int32_t enc_context_size = 0;
};

// The four scalars both granite families' language models scale by: the token
// embeddings, the logits (divided), the attention scores and every residual branch.
struct LmMultipliers {
  float dec_embedding_multiplier = 0.0f;
  float dec_logits_scaling = 0.0f;
  float dec_attention_multiplier = 0.0f;
  float dec_residual_multiplier = 0.0f;
};

// The front end's keys come from MelKeys, the encoder's sizes from EncoderHParams, the
// language model's multipliers from LmMultipliers.
struct GraniteHParams : audio_lm::MelKeys, EncoderHParams, LmMultipliers {
  std::string variant;
  std::vector<int32_t> enc_cat_hidden_layers;
  int32_t prj_n_layers = 0;
  int32_t prj_hidden = 0;
  int32_t prj_intermediate = 0;
  int32_t prj_n_heads = 0;
  int32_t prj_encoder_hidden_size = 0;
  int32_t prj_cross_attn_frequency = 0;  // kept only
  std::string prj_hidden_act;
  float prj_layer_norm_eps = 0.0f;
  int32_t prj_max_pos_emb = 0;  // kept only
  std::string prj_position_embedding_type;
  audio_lm::LmShape lm;
  std::string dec_hidden_act;
  bool tie_word_embeddings = false;
  int32_t audio_token_id = 0;  // kept only
  int32_t downsample_rate = 0;
  int32_t window_size = 0;
  int32_t bos_token_id = -1;
  int32_t eos_token_id = -1;
  int32_t pad_token_id = -1;
  int32_t n_vocab = 0;
};

struct ChatTokens {
  int32_t audio = -1;
  int32_t end_of_text = -1;
  int32_t pad = -1;
  int32_t start_of_role = -1;
  int32_t end_of_role = -1;
};

// One conformer layer.
struct GraniteEncBlock {
  weights::Affine norm_ff1;
  weights::Affine ff1_up;
  weights::Affine ff1_down;
  granite_conformer::ShawAttnWeights attn;  // with its pre-norm
  weights::Affine norm_conv;
  weights::Affine pw1;
  ggml_tensor* dw_w = nullptr;
  weights::Affine bn;
  ggml_tensor* bn_mean = nullptr;
  ggml_tensor* bn_var = nullptr;
  weights::Affine pw2;
  ggml_tensor* bn_scale = nullptr;  // folded at load
  ggml_tensor* bn_shift = nullptr;
  weights::Affine norm_ff2;
  weights::Affine ff2_up;
  weights::Affine ff2_down;
  weights::Affine norm_post;
};

// One Q-Former attention: its projections, and the norm after its residual.
struct QFormerAttn {
  weights::Affine q;
  weights::Affine k;
  weights::Affine v;
  weights::Affine out;
  weights::Affine norm;
};

// One Q-Former layer.
struct GraniteProjBlock {
  QFormerAttn self_attn;
  QFormerAttn cross_attn;  // over the window's encoder frames
  weights::Affine ffn_up;
  weights::Affine ffn_down;
  weights::Affine norm_ffn;
};

// The encoder's handles: input projection, layers, and the CTC head with the bypass
// that feeds its output back into the stream.
struct EncoderWeights {
  weights::Affine input_linear;
  weights::Affine ctc_proj;
  weights::Affine ctc_bypass;
  std::vector<GraniteEncBlock> enc_blocks;
};

// Handles into the model's weight context; owns nothing.
struct GraniteWeights : EncoderWeights {
  ggml_tensor* proj_query = nullptr;
  weights::Affine proj_linear;
  weights::Affine proj_norm;
  std::vector<GraniteProjBlock> proj_blocks;
  audio_lm::DecoderWeights<> decoder;
};

struct GraniteModel : audio_lm::ChatModel<GraniteHParams, GraniteWeights, ChatTokens> {};

struct GraniteSession : audio_lm::SessionBase {
  using SessionBase::SessionBase;
  std::vector<float> mel_input;
  std::vector<float> audio_embeds;
  int32_t n_audio = 0;
};

extern const Arch arch;

// 1 for a null context, else 0 or 4 after one logged error.
transcribe_status read_granite_hparams(const gguf_context* ctx, GraniteHParams& hp);
// Every tensor the hyper-parameters call for: 1 for a null context, 4 after one error.
transcribe_status build_granite_weights(ggml_context* ctx, const GraniteHParams& hp, GraniteWeights& w);
transcribe_status resolve_chat_tokens(const Tokenizer& tok, ChatTokens& chat);
// Audio tokens per projector window of `window` stacked frames pooled `downsample` at a
// time: 3 (the learned queries) when no rate is given, 0 when the geometry gives none.
int32_t queries_per_window(int32_t window, int32_t downsample);
int32_t queries_per_window(const GraniteHParams& hp);
// Audio that fits the decoder's positions past `reserved` of them when a window of
// `window` stacked frames (two hops each) gives queries_per_window tokens, in ms; 0 when
// unknown.
int64_t windowed_max_audio_ms(const FrontendKeys& fe, const audio_lm::LmShape& lm, int32_t window, int32_t downsample,
                              int32_t reserved);
// Publishes the context budget of such a projector, `prompt` positions kept for the
// prompt and `output` for the answer; nothing when the geometry is unknown.
void set_windowed_budget(transcribe_model& m, const FrontendKeys& fe, const audio_lm::LmShape& lm, int32_t window,
                         int32_t downsample, int32_t prompt, int32_t output);
// Audio that fits the context next to the prompt and the answer, in ms; 0 unknown.
int64_t granite_max_audio_ms(const GraniteHParams& hp);

// Tensor-name pieces of one conformer layer under "enc.blocks.<layer>.": the granite
// families spell the same roles, joining a part to its group ("ff1", "attn", "conv",
// "ff2") with a dot or an underscore.
struct EncBlockNames {
  char separator;
  // "<group><separator><part>", such as "ff1.up" or "ff1_up".
  std::string operator()(const char* group, const char* part) const { return std::string(group) + separator + part; }
};
extern const EncBlockNames kEncBlockNames;

// Reads the encoder's sizes under "<prefix>encoder." ("stt.granite." and the like).
void read_encoder_hparams(KvReader& r, const std::string& prefix, EncoderHParams& h);
// Reads the multipliers as "<prefix>embedding_multiplier", "logits_scaling",
// "attention_multiplier" and "residual_multiplier", all required.
void read_lm_multipliers(KvReader& r, const std::string& prefix, LmMultipliers& m);
// Looks up the encoder's tensors, its layers' parts named as `names` says (the Finder
// keeps the first failure).
void find_encoder(weights::Finder& f, const EncoderHParams& h, const EncBlockNames& names, EncoderWeights& w);

// Folds every encoder layer's batch norm into its bn_scale and bn_shift (the
// convolution's channels each), held in the model's bn_ctx / bn_buffer on its plan's CPU
// backend: 0, or 7 after logging under `family`.
transcribe_status fuse_batch_norms(audio_lm::ModelBase& m, const EncoderHParams& h, EncoderWeights& w,
                                   const char* family);

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p);

}  // namespace transcribe::granite

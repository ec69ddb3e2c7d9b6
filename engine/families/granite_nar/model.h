#pragma once
// The granite_speech_nar family: the granite block-attention conformer encoder with a
// character CTC head in the middle and a BPE CTC head on top, a windowed query projector
// over a chosen list of encoder layers, and a Granite-style language model that reads
// the audio embeddings and a slotted CTC hypothesis once, without a causal mask, and
// whose per-position argmax is the transcript. This header holds what every part of the
// family shares: hyper-parameters, weight handles, model, session and load.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/audio_lm.h"
#include "engine/core/backends.h"
#include "engine/core/engine.h"
#include "engine/core/mel_frontend.h"
#include "engine/core/registry.h"
#include "engine/core/tokenizer.h"
#include "engine/families/granite/model.h"
#include "ggml-backend.h"
#include "ggml.h"

struct gguf_context;

namespace transcribe::granite_nar {

inline constexpr const char* kFamily = "granite_nar";
inline constexpr const char* kDefaultVariant = "granite-speech-nar";
// Positions kept for the slotted text when sizing audio to the context.
inline constexpr int32_t kTextReserve = 256;

// The front end's keys come from FrontendKeys (no pre-emphasis; the band ends at half the rate).
// The encoder's sizes and the language model's multipliers are granite's.
struct GraniteNarHParams : FrontendKeys, granite::EncoderHParams, granite::LmMultipliers {
  int32_t enc_bpe_output_dim = 0;
  int32_t enc_bpe_pool_window = 0;
  int32_t enc_bpe_blank_id = 0;
  int32_t enc_self_cond_layer = 0;  // kept only
  std::vector<int32_t> enc_layer_indices{-1};
  int32_t prj_n_layers = 0;
  int32_t prj_hidden = 0;
  int32_t prj_mlp_ratio = 0;
  int32_t prj_n_heads = 0;
  int32_t prj_encoder_dim = 0;
  int32_t prj_num_encoder_layers = 0;
  int32_t prj_block_size = 0;
  int32_t prj_downsample_rate = 0;
  int32_t prj_llm_dim = 0;
  float prj_layernorm_eps = 0.0f;
  bool prj_attn_bias = true;               // kept only
  bool prj_mlp_bias = true;                // kept only
  bool scale_projected_embeddings = true;  // kept only
  audio_lm::LmShape lm;
  std::string dec_hidden_act;           // kept only
  bool dec_tie_word_embeddings = true;  // kept only
  int32_t dec_bos_id = -1;
  int32_t dec_eos_id = -1;
  int32_t dec_pad_id = 0;          // kept only
  std::string fe_mel_norm;         // kept only
  std::vector<std::string> ctc_chars;  // kept only
};

// An encoder layer has the same roles as the granite one; only the file names differ.
using GraniteNarEncBlock = granite::GraniteEncBlock;

using GraniteNarProjBlock = audio_lm::EncLayer;

// Handles into the model's weight context; owns nothing.
struct GraniteNarWeights : granite::EncoderWeights {
  weights::Affine ctc_bpe;  // null without a BPE head
  std::vector<weights::Affine> prj_layer_norm;
  weights::Affine layer_projector;
  weights::Affine out_norm;
  weights::Affine out_linear;
  ggml_tensor* query = nullptr;
  ggml_tensor* window_positions = nullptr;
  std::vector<GraniteNarProjBlock> proj_blocks;
  audio_lm::DecoderWeights<> decoder;
};

struct GraniteNarModel : audio_lm::Model<GraniteNarHParams, GraniteNarWeights> {};

struct GraniteNarSession : audio_lm::SessionBase {
  using SessionBase::SessionBase;
  std::vector<float> mel_input;
  std::vector<float> layer_states;
  std::vector<float> ctc_logits;
  std::vector<float> bpe_logits;
  std::vector<float> audio_embeds;
  int32_t n_frames = 0;
  int32_t n_audio = 0;
};

extern const Arch arch;
// The conformer layers' part names of this family's files (underscores where granite
// has dots).
extern const granite::EncBlockNames kEncBlockNames;

// 1 for a null context, else 0 or 4 after one logged error.
transcribe_status read_granite_nar_hparams(const gguf_context* ctx, GraniteNarHParams& hp);
// Every tensor the hyper-parameters call for: 1 for a null context, 4 after one error.
transcribe_status build_granite_nar_weights(ggml_context* ctx, const GraniteNarHParams& hp, GraniteNarWeights& w);
// Audio that fits the context next to the slotted text, in ms; 0 unknown.
int64_t granite_nar_max_audio_ms(const GraniteNarHParams& hp);


transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p);

}  // namespace transcribe::granite_nar

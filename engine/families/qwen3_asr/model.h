#pragma once
// The qwen3_asr family: a chunked convolution-plus-Transformer audio encoder whose
// output vectors replace audio placeholder tokens in a chat prompt, and a decoder-only
// language model that answers "language <Name><asr_text><transcript>". This header
// holds what every part of the family shares: hyper-parameters, weight handles, model
// and session, and the load operations.
#include <array>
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
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::qwen3_asr {

inline constexpr const char* kFamily = "qwen3_asr";
using audio_lm::kInitialCache;
using audio_lm::kOutputBudget;

// The front end's keys come from MelKeys, its fixed window's from MelWindowKeys.
struct QwenAsrHParams : audio_lm::MelKeys, audio_lm::MelWindowKeys {
  int32_t enc_n_layers = 0;
  int32_t enc_d_model = 0;
  int32_t enc_n_heads = 0;
  int32_t enc_ffn_dim = 0;
  int32_t enc_num_mel_bins = 0;
  int32_t enc_downsample_hidden = 0;
  int32_t enc_output_dim = 0;
  int32_t enc_max_source_positions = 0;  // kept only
  int32_t enc_n_window = 0;
  int32_t enc_n_window_infer = 0;  // kept only
  int32_t enc_conv_chunksize = 0;  // kept only
  std::string enc_activation;
  audio_lm::LmShape lm;
  std::string dec_hidden_act;
  int32_t mrope_t = 0;
  int32_t mrope_h = 0;
  int32_t mrope_w = 0;
  bool rope_mrope_interleaved = true;
  bool tie_word_embeddings = true;
  int32_t audio_token_id = -1;
  int32_t audio_start_token_id = -1;
  int32_t audio_end_token_id = -1;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t tok_vocab = 0;
};

using ChatTokens = audio_lm::ChatTokens;

using QwenAsrEncBlock = audio_lm::EncLayer;

// Handles into the model's weight context; owns nothing.
struct QwenAsrWeights {
  std::array<weights::Affine, 3> conv;  // the stem's three stride-2 convolutions
  ggml_tensor* conv_out_w = nullptr;
  std::vector<QwenAsrEncBlock> enc;
  weights::Affine ln_post;
  weights::Affine proj1;
  weights::Affine proj2;
  audio_lm::DecoderWeights<> decoder;
};

// The chat template is kept, never used to build prompts.
struct QwenAsrModel : audio_lm::ChatModel<QwenAsrHParams, QwenAsrWeights> {};

struct QwenAsrSession : audio_lm::SessionBase {
  using SessionBase::SessionBase;
  std::vector<float> mel;
  std::vector<float> audio_emb;  // token-major, dec_hidden floats per audio token
};

extern const Arch arch;
inline const QwenAsrModel* model_of(const transcribe_session* session) {
  return model_as<QwenAsrModel>(session, arch);
}

// Audio that fits the decoder's context next to the prompt and the answer, in ms; 0 unknown.
int64_t qwen3_asr_max_audio_ms(const QwenAsrHParams& hp);
// The language model as the shared decoder reads it.
audio_lm::LmView lm_view(const QwenAsrWeights& w, const QwenAsrHParams& hp);

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p);

}  // namespace transcribe::qwen3_asr

#pragma once
// The funasr_nano family: a SAN-M encoder over Kaldi filterbank frames stacked at a low
// frame rate, an adaptor into the language model's embedding space, and a decoder-only
// language model that reads a chat prompt whose audio slots hold the adaptor's rows and
// answers with the transcript. This header holds what every part of the family shares:
// hyper-parameters, weight handles, model and session, and the load operations.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/audio_lm.h"
#include "engine/core/backends.h"
#include "engine/core/causal_lm.h"
#include "engine/core/engine.h"
#include "engine/core/find_sanm_block.h"
#include "engine/core/kaldi_fbank.h"
#include "engine/core/lfr_sanm_keys.h"
#include "engine/core/registry.h"
#include "engine/core/sanm.h"
#include "engine/core/tokenizer.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::funasr_nano {

inline constexpr const char* kFamily = "funasr_nano";
using audio_lm::kOutputBudget;
// Positions kept for the chat text around the audio slots.
inline constexpr int32_t kPromptOverhead = 48;
using audio_lm::kInitialCache;
// LFR frames one audio slot covers at the low frame rate.
inline constexpr int32_t kLowFrameRate = 8;

// The front-end keys are the Kaldi-fbank family's (LfrFrontendKeys); n_fft, dither and
// snip_edges are kept only.
struct FunAsrNanoHParams : LfrFrontendKeys {
  sanm::EncoderKeys enc;
  int32_t adaptor_n_blocks = 0;
  int32_t adaptor_encoder_dim = 0;
  int32_t adaptor_llm_dim = 0;
  int32_t adaptor_pre_ffn_dim = 0;
  int32_t adaptor_block_ffn_dim = 0;
  int32_t adaptor_n_heads = 0;
  int32_t adaptor_d_head = 0;
  float adaptor_layer_norm_eps = 0.0f;
  std::string adaptor_activation;
  int32_t adaptor_downsample_rate = 0;  // kept only
  bool use_low_frame_rate = true;
  audio_lm::LmShape lm;
  bool tie_word_embeddings = true;
  std::string dec_activation;
  bool apply_cmvn = false;
  int32_t bos_token_id = -1;
  int32_t eos_token_id = -1;
  int32_t n_vocab = 0;
};

using ChatTokens = audio_lm::ChatTokens;

// One SAN-M layer, as the shared SAN-M graphs read it.
using EncBlock = sanm::SanmBlockView;

// One pre-norm Transformer layer of the adaptor.
using AdaptorBlock = audio_lm::EncLayer;

// Handles into the model's weight context; owns nothing.
struct FunAsrNanoWeights {
  sanm::EncoderWeights enc;
  weights::Affine linear1;
  weights::Affine linear2;
  std::vector<AdaptorBlock> adaptor_blocks;
  audio_lm::DecoderWeights<> decoder;
};

// The chat template is kept, never used to build prompts.
struct FunAsrNanoModel
    : audio_lm::ChatModel<FunAsrNanoHParams, FunAsrNanoWeights, ChatTokens, std::unique_ptr<KaldiFbankFrontend>> {};

struct FunAsrNanoSession : audio_lm::SessionBase {
  using SessionBase::SessionBase;
  std::vector<float> features;
  std::vector<float> pe;
  std::vector<float> enc_out;
  std::vector<float> adaptor_out;
};

// The language model as the shared decoder reads it.
audio_lm::LmView lm_view(const FunAsrNanoWeights& w, const FunAsrNanoHParams& hp);

extern const Arch arch;
inline const FunAsrNanoModel* model_of(const transcribe_session* session) {
  return model_as<FunAsrNanoModel>(session, arch);
}

// Audio that fits the decoder's context next to the prompt and the answer, in ms; 0 unknown.
int64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams& hp);

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p);

}  // namespace transcribe::funasr_nano

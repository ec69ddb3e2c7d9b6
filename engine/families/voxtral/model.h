#pragma once
// The voxtral family: a whisper-style audio encoder over fixed windows of log-mel
// frames, a two-layer projector over stacked encoder frames, and a decoder-only
// language model that reads an instruction prompt in which the projected frames take
// the place of audio placeholder tokens. This header holds what every part of the
// family shares: hyper-parameters, weights, model and session, load operations.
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
#include "engine/core/stacked_encoder_keys.h"
#include "engine/core/tokenizer.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::voxtral {

inline constexpr const char* kFamily = "voxtral";
// Tokens always left free for the reply, whatever the audio length.
inline constexpr int32_t kGenerationReserve = 448;
inline constexpr int32_t kInitialCache = 4096;

// The front end's keys come from MelKeys, its fixed window's from MelWindowKeys, the
// encoder's and projector's sizes from StackedEncoderKeys.
struct VoxtralHParams : audio_lm::MelKeys, audio_lm::MelWindowKeys, audio_lm::StackedEncoderKeys {
  int32_t max_source_positions = 0;
  std::string enc_activation;
  audio_lm::LmShape lm;
  std::string dec_hidden_act;
  bool tie_word_embeddings = false;  // read only: the head is always dec.output.weight
  int32_t audio_token_id = -1;
  // Copied from the tokenizer after loading.
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t tok_vocab = 0;
};

struct PromptSpecials {
  int32_t bos = -1;
  int32_t inst = -1;
  int32_t begin_audio = -1;
  int32_t inst_end = -1;
  int32_t transcribe = -1;
  int32_t eos = -1;
};

using VoxtralEncBlock = audio_lm::EncLayer;  // the key projection has no bias

// Handles into the model's weight context; owns nothing.
struct VoxtralWeights {
  weights::Affine conv0;
  weights::Affine conv1;
  ggml_tensor* pos_emb = nullptr;
  weights::Affine ln_post;
  std::vector<VoxtralEncBlock> enc;
  ggml_tensor* proj1 = nullptr;
  ggml_tensor* proj2 = nullptr;
  audio_lm::DecoderWeights<> decoder;
};

struct VoxtralModel : audio_lm::Model<VoxtralHParams, VoxtralWeights> {
  PromptSpecials specials;
};

struct VoxtralSession : audio_lm::SessionBase {
  using SessionBase::SessionBase;
  std::vector<float> mel;
  std::vector<float> audio_emb;
};

extern const Arch arch;
inline const VoxtralModel* model_of(const transcribe_session* session) {
  return model_as<VoxtralModel>(session, arch);
}
using audio_lm::ensure_sched;
using audio_lm::reset_ctx;

// Longest audio whose tokens fit the decoder next to the prompt, in ms; 0 unknown.
int64_t voxtral_max_audio_ms(const VoxtralHParams& hp);
// The language model as the shared decoder reads it.
audio_lm::LmView lm_view(const VoxtralWeights& w, const VoxtralHParams& hp);

// Window geometry of a run over n samples.
struct Windows {
  int64_t samples = 0;     // W, samples per window
  int32_t frames = 0;      // E, mel frames per window
  int32_t tokens = 0;      // A, audio tokens per window
  int32_t count = 0;       // C, windows
};
Windows window_geometry(const VoxtralHParams& hp, int64_t n);

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p);

}  // namespace transcribe::voxtral

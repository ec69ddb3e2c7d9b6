#pragma once
// The canary_qwen family: a conformer encoder over 128-band log-mel features (8x
// convolutional subsampling) whose frames are projected straight into the embedding
// stream of a decoder-only language model; the transcript is the model's reply to a
// fixed chat prompt that holds the audio. This header holds what every part of the
// family shares: hyper-parameters, weight handles, model and session, load operations.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/audio_lm.h"
#include "engine/core/backends.h"
#include "engine/core/causal_lm.h"
#include "engine/core/conformer.h"
#include "engine/core/conformer_keys.h"
#include "engine/core/engine.h"
#include "engine/core/mel_frontend.h"
#include "engine/core/registry.h"
#include "engine/core/tokenizer.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::canary_qwen {

inline constexpr const char* kFamily = "canary_qwen";
using audio_lm::kOutputBudget;
// Positions set aside for the chat prompt around the audio.
inline constexpr int32_t kPromptReserve = 32;
using audio_lm::kInitialCache;

// The front end's keys come from FrontendKeys (its type, window and dither are not read),
// the encoder's from the conformer families' EncoderKeys (pos_emb_max_len kept only).
struct CanaryQwenHParams : FrontendKeys, conformer::EncoderKeys {
  int32_t proj_output_dim = 0;
  int32_t audio_locator_id = -1;
  audio_lm::LmShape lm;
  bool tie_word_embeddings = true;  // the head is the token embedding either way
  int32_t tok_vocab = 0;
  int32_t eos_id = -1;
};

// The prompt needs no newline or system piece.
using ChatTokens = audio_lm::ChatTokens;

// One encoder layer: the core's conformer view (folded batch norm in conv_bn_scale and
// conv_bn_shift) plus the raw batch-norm statistics the fold reads at load.
using EncBlockSlots = conformer::BlockWeights;

// Handles into the model's weight context (and the load-time copies); owns nothing.
struct CanaryQwenWeights {
  conformer::PreEncodeView pre;
  std::vector<EncBlockSlots> enc;
  weights::Affine proj;
  audio_lm::DecoderWeights<> decoder;
};

struct CanaryQwenModel : audio_lm::Model<CanaryQwenHParams, CanaryQwenWeights> {
  ~CanaryQwenModel() override;
  ggml_context* promoted_ctx = nullptr;
  ggml_backend_buffer_t promoted_buffer = nullptr;
  ggml_context* linear_promoted_ctx = nullptr;
  ggml_backend_buffer_t linear_promoted_buffer = nullptr;
  std::vector<int32_t> prompt_prefix;
  std::vector<int32_t> prompt_suffix;
  ChatTokens chat;
};

struct CanaryQwenSession : audio_lm::SessionBase {
  using SessionBase::SessionBase;
  std::vector<float> mel;
  std::vector<float> pos_emb;
  std::vector<float> inv_freq;
  std::vector<float> audio_emb;
};

// The language model as the shared decoder reads it.
audio_lm::LmView lm_view(const CanaryQwenWeights& w, const CanaryQwenHParams& hp);

extern const Arch arch;
inline const CanaryQwenModel* model_of(const transcribe_session* session) {
  return model_as<CanaryQwenModel>(session, arch);
}
using audio_lm::ensure_sched;
using audio_lm::reset_ctx;

// Audio that fits the decoder's context next to the prompt and the reply, in ms; 0 unknown.
int64_t canary_qwen_max_audio_ms(const CanaryQwenHParams& hp);

// Folds the encoder's batch norms, once the data is in backend memory: 0 or 8.
transcribe_status fuse_batch_norm(CanaryQwenModel& m);

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p);

}  // namespace transcribe::canary_qwen

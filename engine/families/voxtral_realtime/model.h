#pragma once
// The voxtral_realtime family: a causal audio encoder (two-convolution stem, RoPE
// blocks with sliding-window attention), a projector that stacks groups of encoder
// frames into one decoder-sized audio embedding per fixed slice of time, and a causal
// decoder that adds one audio embedding to the token embedding at every position and
// whose feed-forward norms are scaled by a learned function of the transcription delay.
// This header holds what every part of the family shares.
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

struct gguf_context;

namespace transcribe::voxtral_realtime {

inline constexpr const char* kFamily = "voxtral_realtime";
// Audio tokens of silence before the clip; the prompt's pads cover them.
inline constexpr int32_t kLeftPadTokens = 32;
// Audio tokens of silence after the clip beyond the delay, so the tail can be spoken.
inline constexpr int32_t kRightPadTokens = 11;
using audio_lm::kInitialCache;
// The filler id of a draft that has nothing to copy; also the default pad id.
inline constexpr int32_t kDraftFiller = 32;
inline constexpr int32_t kMaxDelay = 30;

// The front end's keys come from MelKeys, the encoder's and projector's sizes from
// StackedEncoderKeys.
struct HParams : audio_lm::MelKeys, audio_lm::StackedEncoderKeys {
  int32_t enc_n_kv_heads = 0;
  int32_t enc_max_position = 0;
  int32_t enc_sliding_window = 0;
  float enc_rope_theta = 0.0f;
  float enc_rms_norm_eps = 0.0f;
  std::string enc_hidden_act;
  int32_t proj_audio_length_per_tok = 0;
  audio_lm::LmShape lm;
  std::string dec_hidden_act;
  int32_t dec_sliding_window = 0;
  bool tie_word_embeddings = true;
  int32_t default_num_delay_tokens = 0;
  float time_embed_theta = 0.0f;
  int32_t time_embed_dim = 0;
  int32_t ada_hidden = 0;
  int32_t streaming_pad_token_id = kDraftFiller;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t tokenizer_vocab = 0;
  float global_log_mel_max = 1.5f;
};

struct EncBlock {
  ggml_tensor* norm_attn = nullptr;
  weights::Affine q;
  weights::Affine k;  // no bias
  weights::Affine v;
  weights::Affine out;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor* ffn_gate = nullptr;
  ggml_tensor* ffn_up = nullptr;
  weights::Affine ffn_down;
};

// A decoder layer: the shared layer's tensors and the time conditioning's two linears
// that scale its feed-forward input.
struct DecBlock : audio_lm::LmLayer {
  ggml_tensor* ada_linear_1 = nullptr;
  ggml_tensor* ada_linear_2 = nullptr;
};

// Handles into the model's weight context; owns nothing.
struct Weights {
  weights::Affine conv0;
  weights::Affine conv1;
  ggml_tensor* enc_final_norm = nullptr;
  std::vector<EncBlock> enc_blocks;
  ggml_tensor* proj_linear_1 = nullptr;
  ggml_tensor* proj_linear_2 = nullptr;
  audio_lm::DecoderWeights<DecBlock> decoder;
  ggml_tensor* time_inv_freq = nullptr;
};

struct Model : audio_lm::Model<HParams, Weights> {
  int32_t bos = -1;
  int32_t pad = kDraftFiller;
  int32_t eos = -1;
  int32_t left_pad = kLeftPadTokens;
};

struct Session : audio_lm::SessionBase {
  using SessionBase::SessionBase;

  std::vector<float> mel;
  std::vector<float> audio_embeds;
  BackendTensors ada;  // holds ada_scale_all
  ggml_tensor* ada_scale_all = nullptr;
  int32_t ada_delay = -1;
  int32_t ada_computations = 0;  // how often the scales were computed, for diagnostics

  // Streaming: PCM fed and not yet dropped (after stream_pcm_dropped earlier samples).
  std::vector<float> stream_pcm;
  int64_t stream_pcm_dropped = 0;
  int64_t stream_pass_samples = 0;  // length of stream_pcm after the last pass
  int32_t stream_delay = -1;        // −1 while no stream is open
  int32_t stream_interval_ms = 1000;
  causal_lm::KvCache enc_kv;  // encoder keys and values, a ring compacted to the window
  int32_t enc_ring_write = 0;  // the ring's fill
  int32_t enc_ring_dropped = 0;  // absolute position of the ring's first entry
  int32_t enc_frames = 0;        // encoder frames produced
  std::vector<float> stream_conv0_cache;
  std::vector<float> stream_conv1_cache;
  std::vector<float> stem_pending;  // stem outputs not yet through the encoder layers
  int32_t mel_consumed = 0;
  int32_t audio_first = 0;  // absolute index of audio_embeds' first row
  int32_t audio_tokens = 0;
  bool prefilled = false;
  int32_t dec_pos = 0;
  int32_t last_token = 0;
  bool ended = false;
  std::vector<int32_t> generated;
  std::vector<float> dump_logits;       // with dumps on: the prompt's last logits
  std::vector<float> dump_logits_gen8;  // and those of the eighth generated token
  int32_t final_tokens = -1;
  int64_t stage_us[5] = {};  // mel, stem, encoder, encoder compute, decoder
};

extern const Arch arch;
inline const Model* model_of(const transcribe_session* session) {
  return model_as<Model>(session, arch);
}
using audio_lm::ensure_sched;
using audio_lm::reset_ctx;
// 7 after logging that the compute context could not be made, reset_ctx's one failure.
transcribe_status oom_ctx();
// Places a built graph on the session's scheduler: 4 when gf is null (its builder logged
// why) or no scheduler can be made, 7 after logging "<who> graph allocation failed — out
// of memory." when it does not fit, else 0.
transcribe_status place_graph(Session& s, ggml_cgraph* gf, const char* who);

// 1 for a null context, else 0 or 4 after one logged error.
transcribe_status read_hparams(const gguf_context* ctx, HParams& hp);
transcribe_status build_weights(ggml_context* ctx, const HParams& hp, Weights& w);
bool accepts_ext_kind(const transcribe_model* model, transcribe_ext_slot slot, uint32_t kind);

// The sinusoidal embedding of a delay (in audio tokens), dec_hidden long.
std::vector<float> time_embedding(const std::vector<float>& inv_freq, int32_t delay);
// Leaves "ada.scale_all" filled for `delay`; recomputes only when the delay changed.
transcribe_status compute_ada_scales(Session& s, const Model& m, int32_t delay);

// Speculation depth from the run parameters: 0 plain, else 1 … 8 (1 by default).
int32_t speculation_depth(const transcribe_run_params* p);
// The draft after a token whose latest earlier occurrence in `history` is at index
// `seen` (−1 when never seen): the tokens that followed it there, the filler id where
// the history runs out.
std::vector<int32_t> prompt_lookup_draft(const std::vector<int32_t>& history, int32_t seen, int32_t depth);
// Control ids dropped, the rest decoded and trimmed of ASCII white space.
std::string detok_generated(const Model& m, const std::vector<int32_t>& ids);

// Clears the decoder cache and runs the prompt over audio_embeds' first rows; the
// first token (largest logit, lowest id on ties) out, and its logits when asked.
transcribe_status prefill_prompt(Session& s, const Model& m, const std::vector<int32_t>& prompt, int32_t& first,
                                 std::vector<float>* logits = nullptr);

// Log-mel (bins-major) of the clip padded as every pass pads it: kLeftPadTokens tokens of
// silence before, then up to a whole token and delay + kRightPadTokens tokens after.
transcribe_status clip_mel(const Model& m, const float* samples, int n, int32_t delay, int32_t n_threads,
                           std::vector<float>& mel, int32_t& frames);
void to_frame_major(const float* mel, int32_t bins, int32_t frames, float* out);
// Encoder frames of a clip's mel frames: the stem's second convolution (kernel 3, padded
// on the left) halves them.
inline int32_t encoder_frames(int32_t mel_frames) { return (mel_frames - 2) / 2 + 1; }
// Positions 0 … n_enc − 1 and the causal sliding-window mask of the whole-clip encoder.
void set_encoder_positions_and_mask(ggml_tensor* positions, ggml_tensor* mask, int32_t n_enc, int32_t window);

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p);

}  // namespace transcribe::voxtral_realtime

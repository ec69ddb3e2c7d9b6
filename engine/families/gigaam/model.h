#pragma once
// The gigaam family: a conformer encoder whose self-attention rotates its input with
// rotary position embeddings, fed by a log-mel frontend of the family's own, decoded on
// the host by the head the file carries: a transducer (LSTM predictor and joint) or CTC.
// This header holds what every part of the family shares: the hyper-parameters, the
// weight handles, the host copies of the decoder weights, the model and the session.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/conformer.h"
#include "engine/core/conformer_keys.h"
#include "engine/core/engine.h"
#include "engine/core/family_model.h"
#include "engine/core/model_loader.h"
#include "engine/families/gigaam/frontend.h"
#include "ggml-backend.h"
#include "ggml.h"

struct gguf_context;

namespace transcribe::gigaam {

inline constexpr int32_t kHeadRnnt = 0;
inline constexpr int32_t kHeadCtc = 1;
// Audio longer than this was not seen in training: it is transcribed with a warning.
inline constexpr int64_t kMaxAudioMs = 25000;
// Every encoder frame covers 40 ms of audio.
inline constexpr int64_t kFrameMs = 40;
// The transducer emits at most this many tokens per encoder frame.
inline constexpr int kMaxSymbolsPerFrame = 10;

// The encoder's geometry comes from EncoderKeys: its subsampling_factor is stored only
// (the subsampling is always two stride-2 convolutions), its subsampling_channels is
// d_model (the file has no key for it) and its pos_emb_max_len is stored only (rotary
// positions are unbounded).
struct GigaamHParams : FrontendKeys, conformer::EncoderKeys {
  int32_t head_kind = kHeadRnnt;
  int32_t subs_kernel_size = 0;
  int32_t feat_in = 0;
  std::string self_attention_model;
  std::string conv_norm_type;
  int32_t pred_hidden = 0;
  int32_t pred_n_layers = 0;
  int32_t pred_vocab = 0;
  int32_t joint_hidden = 0;
  int32_t joint_n_classes = 0;
  std::string joint_activation;  // stored only: the joint always applies ReLU
  int32_t ctc_feat_in = 0;
  int32_t ctc_n_classes = 0;
  // The frontend takes its window and filterbank from the file's tensors; of the
  // FrontendKeys it uses the sizes only (the sample rate only for the long-audio
  // warning), the rest are stored as read, like these.
  bool center = false;
  std::string mel_norm;
  float log_clamp_min = 1e-9f;
  float log_clamp_max = 1e9f;

  int32_t head_dim() const { return enc_n_heads > 0 ? enc_d_model / enc_n_heads : 0; }
};

// Handles into the model's weights context; owns nothing. The other head's stay null.
struct GigaamWeights {
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* window = nullptr;
  weights::Affine pre_conv0;
  weights::Affine pre_conv2;
  std::vector<conformer::BlockWeights> blocks;  // no position weights, conv layer norm
  conformer::TransducerWeights transducer;
  weights::Affine ctc;
};

// F32 host copies of the decoder weights; each matrix keeps the tensor's order (row r
// holds the weights of output unit r).
struct HostDecoderWeights {
  std::vector<float> embed;
  std::vector<std::vector<float>> lstm_wx;
  std::vector<std::vector<float>> lstm_wh;
  std::vector<std::vector<float>> lstm_bias;
  std::vector<float> joint_enc_w;
  std::vector<float> joint_enc_b;
  std::vector<float> joint_pred_w;
  std::vector<float> joint_pred_b;
  std::vector<float> joint_out_w;
  std::vector<float> joint_out_b;
  std::vector<float> ctc_w;
  std::vector<float> ctc_b;
};

struct GigaamModel : GgmlModel {
  GigaamHParams hp;
  GigaamWeights w;
  GigaamMelFrontend frontend;
  HostDecoderWeights host;
};

struct GigaamSession : GraphSession {
  using GraphSession::GraphSession;
  ~GigaamSession() override;

  std::vector<float> mel_host;      // num_mels × frames, band-major (packed per utterance in a batch)
  std::vector<float> encoded_host;  // T' rows of d_model floats per utterance
  // Tests only: answers "no direct point-wise convolution" as a Vulkan backend would.
  bool force_no_direct_pw = false;
};

const GigaamModel* model_of(const transcribe_session* session);

// 0, 1 for a null context, 4 for a missing or mistyped key or a failed check.
transcribe_status read_gigaam_hparams(const gguf_context* ctx, GigaamHParams& hp);
// 0, 1 for a null context, 4 at the first tensor that is missing or malformed.
transcribe_status build_gigaam_weights(ggml_context* ctx, const GigaamHParams& hp, GigaamWeights& w);
// The decoder tensors of the file's head as F32 host vectors.
transcribe_status build_host_decoder_weights(const GigaamWeights& w, const GigaamHParams& hp, HostDecoderWeights& out);
// A tensor's values as floats (dequantised when needed); empty for a null tensor.
void readback_f32(const ggml_tensor* t, std::vector<float>& out);

// Replaces the session's compute context by a fresh no-alloc one; false on failure.
bool replace_compute_ctx(GigaamSession& s);
// The scheduler over the model's backends, made on first use and kept; null on failure.
ggml_backend_sched_t ensure_sched(GigaamSession& s);

// The record's run and run_batch slots.
transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int count,
                            const transcribe_run_params* p);

}  // namespace transcribe::gigaam

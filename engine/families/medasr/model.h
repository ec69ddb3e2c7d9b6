#pragma once
// The medasr family: a log-mel frontend whose window and filterbank come from the file,
// a dense projection and two stride-2 time convolutions, conformer layers with rotary
// self-attention and weighted residuals, and a linear CTC head decoded greedily on the
// host. This header holds what the family's parts share.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/affine.h"
#include "engine/core/conformer.h"
#include "engine/core/engine.h"
#include "engine/core/family_model.h"
#include "engine/core/mel_frontend.h"
#include "engine/core/model_loader.h"
#include "ggml.h"

struct gguf_context;

namespace transcribe::medasr {

inline constexpr const char* k_family = "medasr";
// Token times use this frame length whatever the frontend's hop.
inline constexpr int64_t k_token_ms = 40;

// The front end's sizes come from FrontendKeys.
struct MedAsrHParams : FrontendKeys {
  int32_t n_layers = 0;
  int32_t hidden = 0;
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t intermediate = 0;
  std::string hidden_act;
  int32_t conv_kernel = 0;
  float conv_residual_w0 = 1.0f;
  float conv_residual_w1 = 1.0f;
  float ff_residual_w0 = 1.0f;
  float ff_residual_w1 = 1.0f;
  float layer_norm_eps = 1e-6f;
  int32_t max_pos_emb = 0;
  float batch_norm_momentum = 0.01f;
  float rope_theta = 10000.0f;
  std::string rope_type;
  int32_t num_mel_bins = 0;
  int32_t sub_kernel = 0;
  int32_t sub_stride = 0;
  int32_t sub_channels = 0;
  int32_t sub_n_layers = 0;
  int32_t ctc_vocab_size = 0;
  int32_t ctc_blank_id = 0;
  // Of the front end's other keys medasr keeps these as read; the log-mel it computes
  // has fixed window, band and padding (see the load).
  std::string mel_norm;
  float log_clamp_min = 1e-5f;
  float mel_lower_hz = 125.0f;
  float mel_upper_hz = 7500.0f;
};

// One layer: the core's conformer view, of which medasr fills the bias-free norms,
// feed-forwards, attention projections and convolution kernels, and the convolution
// module's raw batch norm, which the load folds into the host tables below.
using MedAsrBlock = conformer::BlockWeights;

struct MedAsrWeights {
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* window = nullptr;
  weights::Affine dense0;
  weights::Affine conv0;
  weights::Affine conv1;
  weights::Affine dense1;
  std::vector<MedAsrBlock> blocks;
  ggml_tensor* out_norm = nullptr;
  weights::Affine ctc;
  // Folded batch norm per layer: scale = γ / √(σ² + 1e-5), shift = β − μ · scale.
  std::vector<std::vector<float>> bn_scale;
  std::vector<std::vector<float>> bn_shift;
};

struct MedAsrModel : GgmlModel {
  MedAsrHParams hp;
  MedAsrWeights w;
  std::optional<MelFrontend> frontend;
};

struct MedAsrSession : GraphSession {
  using GraphSession::GraphSession;
  ~MedAsrSession() override;

  ggml_tensor* out = nullptr;
  std::vector<float> mel;      // frame-major, T rows of num_mels
  std::vector<float> enc_out;  // for dumps
  std::vector<float> logits;
};

// 0, 1 for a null context, 4 for a missing or mistyped key or a failed check.
transcribe_status read_medasr_hparams(const gguf_context* ctx, MedAsrHParams& hp);
// Binds every tensor, each layer's raw batch norm among them.
transcribe_status build_medasr_weights(ggml_context* ctx, const MedAsrHParams& hp, MedAsrWeights& w);
// Folds every layer's raw batch norm (read back from the backend) into the host tables.
transcribe_status fuse_batch_norm(const MedAsrHParams& hp, MedAsrWeights& w);
void apply_family_invariants(MedAsrModel& m);
int64_t medasr_ms_per_encoder_frame(const MedAsrHParams& hp);
int64_t medasr_max_audio_ms(const MedAsrHParams& hp);
// Frames left by one valid (unpadded) subsampling convolution, and by both.
int32_t medasr_conv_frames(const MedAsrHParams& hp, int32_t t);
int32_t medasr_encoder_frames(const MedAsrHParams& hp, int32_t t);

// The family's load steps, run on a new model by its load entry.
transcribe_status load_into(MedAsrModel& m, Loader& loader, const transcribe_model_load_params* params);

}  // namespace transcribe::medasr

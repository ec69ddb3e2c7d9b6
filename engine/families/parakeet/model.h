#pragma once
// The parakeet family: a convolution-subsampled Conformer encoder followed by a
// token-and-duration transducer (TDT), a plain RNN transducer or a CTC head, decoded
// on the host. This header holds the records every part of the family shares: the
// hyper-parameters read from the file, the weight handles, the host copies the
// decoders run on, and the model and session objects.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/conformer.h"
#include "engine/core/conformer_keys.h"
#include "engine/core/engine.h"
#include "engine/core/family_entries.h"
#include "engine/core/family_model.h"
#include "engine/core/mel_frontend.h"
#include "engine/core/model_loader.h"
#include "engine/core/registry.h"
#include "ggml-backend.h"
#include "ggml.h"

struct gguf_context;

namespace transcribe {
class Loader;
}

namespace transcribe::parakeet {

inline constexpr const char* kFamily = "parakeet";

enum HeadKind : int32_t { head_tdt = 0, head_rnnt = 1, head_ctc = 2 };
enum AttContextStyle : int32_t { att_regular = 0, att_chunked_limited = 1, att_chunked_limited_with_rc = 2 };
enum ConvNormType : int32_t { conv_norm_batch = 0, conv_norm_layer = 1 };

// Stream-parameter extension kinds: four ASCII letters read as a little-endian number.
inline constexpr uint32_t kExtKindPkst = 0x54534B50;  // "PKST", cache-aware streaming
inline constexpr uint32_t kExtKindPkbs = 0x53424B50;  // "PKBS", buffered streaming

// The front end's keys come from FrontendKeys, the encoder's geometry from EncoderKeys.
struct ParakeetHParams : FrontendKeys, conformer::EncoderKeys {
  int32_t head_kind = head_tdt;
  bool use_bias = false;
  bool xscaling = false;
  int32_t att_context_left = -1;  // negative: unlimited
  int32_t att_context_right = -1;
  std::vector<std::pair<int32_t, int32_t>> att_context_size_choices;
  std::vector<int32_t> att_chunk_left_choices;
  std::vector<int32_t> att_chunk_chunk_choices;
  std::vector<int32_t> att_chunk_right_choices;
  int32_t att_context_style = att_regular;
  int32_t conv_context_left = -1;
  int32_t conv_context_right = -1;
  int32_t conv_norm_type = conv_norm_batch;
  int32_t pre_encode_cache_size = 0;
  int32_t drop_extra_pre_encoded = 0;
  int32_t sampling_frames_first = 0;
  int32_t pred_hidden = 0;
  int32_t pred_n_layers = 0;
  int32_t pred_vocab = 0;  // the blank included, as the last id
  int32_t joint_hidden = 0;
  int32_t joint_num_extra_outputs = 0;  // duration outputs
  std::string joint_activation;
  std::vector<int32_t> tdt_durations;
  int32_t tdt_max_symbols = 10;
  int32_t ctc_n_classes = 0;  // from the CTC head tensor, not a key
  bool prompt_enabled = false;
  int32_t num_prompts = 0;
  int32_t prompt_hidden = 0;
  std::string prompt_field;
  std::string prompt_activation;
  std::vector<std::string> prompt_locales;
  std::vector<int32_t> prompt_indices;
  int32_t prompt_auto_id = -1;
};

// One encoder layer: the core's conformer view (biases null without use_bias; a layer
// norm or the folded batch norm in the convolution module) and the raw batch norm.
using ParakeetBlock = conformer::BlockWeights;

// Handles into the weight context (not owners). Tensors of an unused head stay null.
struct ParakeetWeights {
  conformer::PreEncodeView pre;  // the convolutional subsampling
  std::vector<ParakeetBlock> blocks;
  conformer::TransducerWeights transducer;
  weights::Affine ctc;
  weights::Affine prompt_mlp0;
  weights::Affine prompt_mlp2;
};

// A CPU backend with a context of tensors and the buffer that holds their data, owned
// together; freed buffer first, then context, then backend.
struct CpuTensorStore {
  CpuTensorStore() = default;
  ~CpuTensorStore() { release(); }
  CpuTensorStore(const CpuTensorStore&) = delete;
  CpuTensorStore& operator=(const CpuTensorStore&) = delete;
  // Moving keeps the tensors where they are, so handles into ctx stay valid.
  CpuTensorStore(CpuTensorStore&& o) noexcept
      : ctx(std::exchange(o.ctx, nullptr)),
        backend(std::exchange(o.backend, nullptr)),
        buffer(std::exchange(o.buffer, nullptr)) {}
  CpuTensorStore& operator=(CpuTensorStore&& o) noexcept {
    if (this != &o) {
      release();
      ctx = std::exchange(o.ctx, nullptr);
      backend = std::exchange(o.backend, nullptr);
      buffer = std::exchange(o.buffer, nullptr);
    }
    return *this;
  }
  void release() noexcept;

  ggml_context* ctx = nullptr;
  ggml_backend_t backend = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
};

struct HostLstmLayer {
  // Host copies, emptied once uploaded into the tensors below.
  std::vector<float> wx;    // 4·Hp rows of Hp
  std::vector<float> wh;    // 4·Hp rows of Hp
  std::vector<float> bias;  // 4·Hp
  // The file's matrices were F16: the tensors keep F16 where the CPU's one-column F16
  // kernel (engine/core/f16_matvec.h) multiplies them by F32 states, which halves the
  // bytes a step reads and gives the same values in another order of sums.
  bool f16_source = false;
  ggml_tensor* wx_t = nullptr;    // F32 or F16 [Hp, 4·Hp]
  ggml_tensor* wh_t = nullptr;    // F32 or F16 [Hp, 4·Hp]
  ggml_tensor* bias_t = nullptr;  // F32 [4·Hp]
};

struct HostPredictor {
  int32_t hidden = 0;          // Hp
  int32_t vocab = 0;           // V, blank included
  std::vector<float> embed;    // V rows of Hp; a step needs one row
  std::vector<HostLstmLayer> layers;
  CpuTensorStore store;        // the predictor's own CPU backend and its tensors
  bool ready = false;
};

struct HostJoint {
  int32_t enc_dim = 0;       // D
  int32_t pred_dim = 0;      // Hp
  int32_t joint_hidden = 0;  // J
  int32_t n_out = 0;         // V + E
  std::string activation;
  // Host copies, emptied once uploaded.
  std::vector<float> enc_w;
  std::vector<float> enc_b;
  std::vector<float> pred_w;
  std::vector<float> pred_b;
  std::vector<float> out_b;
  // The file's output matrix is F16: it stays F16 where the one-column kernel runs, which
  // halves the bytes every joint evaluation reads.
  bool out_f16_source = false;
  CpuTensorStore store;
  // The uploaded layers: [D, J], [Hp, J] and [J, V + E] with their biases.
  weights::Affine enc_t;
  weights::Affine pred_t;
  weights::Affine out_t;
  bool ready = false;
};

// What the host decoders run on, built once at load and only read afterwards, so
// several sessions may decode with one model at the same time.
struct HostDecoderWeights {
  int32_t kind = head_tdt;
  HostPredictor predictor;
  HostJoint joint;
  int32_t ctc_n_classes = 0;  // N
  int32_t ctc_blank = -1;     // N − 1
  int32_t ctc_d_enc = 0;      // D
  std::vector<float> ctc_w;   // N rows of D
  std::vector<float> ctc_b;   // N
  std::vector<int32_t> durations;
  int32_t max_symbols = 0;
  int32_t blank_id = -1;
};

// The predictor's recurrent state: per layer, h and c of `hidden` values.
struct LstmState {
  std::vector<std::vector<float>> h;
  std::vector<std::vector<float>> c;
  void reset(int32_t layers, int32_t hidden);
};

// One decoded token.
struct TdtToken {
  int32_t id = 0;
  float confidence = 0.0f;
  int32_t frame = 0;     // encoder frame where it was emitted
  int32_t duration = 0;  // frames; the predicted duration for TDT
};

struct ParakeetModel : ConformerModel {
  ParakeetHParams hparams;
  ParakeetWeights weights;
  std::optional<MelFrontend> frontend;
  HostDecoderWeights host_decoder;
};

// Mel frames of a cache-aware stream's chunks for a right context.
struct CacheAwareChunks {
  int32_t first_chunk = 0;  // new frames of the first chunk
  int32_t chunk = 0;        // new frames of every later chunk
  int32_t first_feed = 0;   // frames the first chunk's graph takes
  int32_t feed = 0;         // new frames plus the pre-encode context
  int32_t first_drop = 0;   // pre-encoded frames dropped from the first chunk
  int32_t drop = 0;         // and from every later one
};

// The graph context holds the current encoder graph; the scheduler is made by the first
// run, then reused.
struct ParakeetSession : GraphSession {
  explicit ParakeetSession(transcribe_model* m) : GraphSession(m) {}
  ~ParakeetSession() override;

  ParakeetModel* pk_model() const { return static_cast<ParakeetModel*>(model); }

  std::vector<float> mel;                  // features of the last run
  std::vector<float> pos_emb;              // relative positional encoding
  std::vector<float> inv_freq;             // d_model / 2 inverse frequencies
  std::vector<float> enc_host;             // encoder output, T' rows of d_model
  std::vector<TdtToken> tokens;            // decoded tokens of the last run; a stream's committed ones

  // Streaming. Audio received and not yet discarded (the buffered mode never discards).
  std::vector<float> pending_audio;
  transcribe_run_params stream_run_params{};
  // Cache-aware mode: per-layer attention (channel), convolution (time) and projected
  // key and value caches of the earlier chunks, in one backend buffer.
  ggml_context* cache_ctx = nullptr;
  ggml_backend_buffer_t cache_buffer = nullptr;
  std::vector<ggml_tensor*> cache_last_channel;  // [d_model, T_cache]
  std::vector<ggml_tensor*> cache_last_time;     // [K - 1, d_model]
  std::vector<ggml_tensor*> cache_last_k;        // [d_model, T_cache]
  std::vector<ggml_tensor*> cache_last_v;        // [d_model, T_cache]
  // Per-layer positional projections kept for chunks of the same geometry.
  ggml_context* pos_proj_ctx = nullptr;
  ggml_backend_buffer_t pos_proj_buffer = nullptr;
  std::vector<ggml_tensor*> pos_proj;
  int32_t pos_proj_len = -1;
  int32_t cache_fill = 0;        // cache frames that hold real frames
  int64_t mel_consumed = 0;      // absolute mel frames already encoded
  int64_t samples_dropped = 0;   // samples removed from the front of pending_audio
  int32_t stream_right = 0;      // encoder frames
  int32_t stream_left = 0;
  CacheAwareChunks chunks;
  bool first_chunk = true;
  int32_t chunk_index = 0;
  bool caches_ready = false;
  // The transducer's state, carried from chunk to chunk.
  LstmState lstm_state;
  int32_t last_token = -1;
  int64_t frame_offset = 0;  // encoder frames decoded so far
  // Buffered mode: window geometry in encoder frames and samples, and the bookkeeping.
  int32_t buf_left_frames = 0;
  int32_t buf_chunk_frames = 0;
  int32_t buf_right_frames = 0;
  int32_t buf_left_samples = 0;
  int32_t buf_chunk_samples = 0;
  int32_t buf_right_samples = 0;
  int64_t buf_position = 0;   // samples already taken into windows
  int64_t buf_left_used = 0;  // left context in front of the current chunk
  int64_t buf_emit = 0;       // samples the current window decodes
  int64_t buf_carry = 0;      // look-ahead the next window covers again
  bool buf_started = false;
  int32_t buf_chunk_count = 0;
  uint8_t stream_mode = 0;  // 1 buffered, 0 cache-aware
};

// The family's load steps that tests reach directly.
transcribe_status read_parakeet_hparams(const gguf_context* ctx, ParakeetHParams& hp);
void apply_family_invariants(ParakeetModel& model);
// The steps both file layouts share: the checks of the hyper-parameters once read, the
// front end they describe (without tables of the file's own), the checks of the
// tokenizer's special ids against the decoder's rows, and everything after the weights
// are in backend memory (batch-norm folding, F32 point-wise kernels, host decoder).
transcribe_status validate_parakeet_hparams(const ParakeetHParams& hp);
MelConfig parakeet_mel_config(const ParakeetHParams& hp);
transcribe_status check_special_ids(const ParakeetModel& model);
transcribe_status finish_weights(ParakeetModel& m);

// The family's load steps, run on a new model by its load entry.
transcribe_status load_into(ParakeetModel& m, Loader& loader, const transcribe_model_load_params* params);

// Family record operations.
using Entries = FamilyEntries<ParakeetModel, ParakeetSession, &load_into, arch>;
inline constexpr auto init_context = &Entries::init_context;
bool accepts_ext_kind(const transcribe_model* model, transcribe_ext_slot slot, uint32_t kind);

}  // namespace transcribe::parakeet

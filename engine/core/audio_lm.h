#pragma once
// The language-model half of the families that feed audio embeddings into a
// decoder-only language model: the decoder's tensors and their lookup, the prompt
// prefill with the audio rows spliced in place of the placeholders, the one-token step,
// their batched forms, and the greedy decode of one prompt and of several prompts in
// lockstep. A family keeps its keys, encoder, projector, prompt and token rules and
// describes its decoder with an LmView.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/batch.h"
#include "engine/core/causal_lm.h"
#include "engine/core/engine.h"
#include "engine/core/family_load.h"
#include "engine/core/family_model.h"
#include "engine/core/log.h"
#include "engine/core/mel_frontend.h"
#include "engine/core/model_loader.h"
#include "engine/core/tokenizer.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::audio_lm {

// transcribe::log_error under the name the conformer-based families still call it by.
transcribe_status say(transcribe_status status, const char* fmt, auto... args) {
  return log_error(status, fmt, args...);
}
// log_error for the commonest status, 4.
transcribe_status fail(const char* fmt, auto... args) {
  return log_error(TRANSCRIBE_ERR_GGUF, fmt, args...);
}

// 0 when every size is at least 1, else 4 after logging "<family>: <what> hparams must be
// positive".
transcribe_status check_positive(const char* family, const char* what, std::initializer_list<int32_t> sizes);
// 0 when b (at least 1) divides a, else 4 after logging "<family>: <a_name> (<a>) not
// divisible by <b_name> (<b>)".
transcribe_status check_divisible(const char* family, const char* a_name, int32_t a, const char* b_name, int32_t b);

// 0 when `value` is one of `allowed`, else 4 after logging "<family>: unsupported <what>
// \"<value>\"", followed by " (only <note>)" when a note is given.
transcribe_status check_one_of(const char* family, const char* what, const std::string& value,
                               std::initializer_list<const char*> allowed, const char* note = nullptr);

// Marks t as a graph input, named `name` unless that is null.
ggml_tensor* input(ggml_tensor* t, const char* name);
// Names t (when not null) and marks it for the tensor dumps.
ggml_tensor* tap(ggml_tensor* t, const char* name);

// Adds every tensor of `taps` that is set to gf, in order.
void expand_all(ggml_cgraph* gf, const std::vector<ggml_tensor*>& taps);
// A new graph of up to `nodes` nodes computing `out`, marked as its output, then every
// tap that is set (seq2seq::output_graph, a failure logged as "<who>:
// ggml_new_graph_custom failed"): null on failure.
ggml_cgraph* output_graph(ggml_context* ctx, ggml_tensor* out, size_t nodes, const char* who,
                          const std::vector<ggml_tensor*>& taps = {});

// A no-alloc context for one graph built outside the session's compute context, freed
// with its owner.
struct CtxFree {
  void operator()(ggml_context* c) const { ggml_free(c); }
};
using ScratchCtx = std::unique_ptr<ggml_context, CtxFree>;
// A ScratchCtx of `mib` MiB; null when it cannot be made.
ScratchCtx scratch(size_t mib);

// Resets the scheduler and allocates gf on it: false when it does not fit.
bool alloc_graph(ggml_backend_sched_t sched, ggml_cgraph* gf);

// Dumps t (when not null) under `name`, or under its own name, at `stage` when the
// tensor dumps are on.
void dump(const char* name, const ggml_tensor* t, const char* stage);
void dump(const ggml_tensor* t, const char* stage);

// Tokens one answer may take, its end-of-sequence token included: the cap on a reply and
// the positions kept for it in the context.
inline constexpr int32_t kOutputBudget = 256;
// Positions of the key/value cache a session starts with, before a longer prompt grows it.
inline constexpr int32_t kInitialCache = 2048;

// What every model of these families owns besides its own hyper-parameters and weights:
// the vocabulary, the weights' context and buffer on the backends, the packed gate/up
// weights and, for a conformer encoder, its batch norms folded at load, all released
// with the model (the backends last).
struct ModelBase : GgmlModel {
  ModelBase() = default;
  ~ModelBase() override;

  causal_lm::PackedGateUpHandles gate_up;
  ggml_context* bn_ctx = nullptr;  // null without folded batch norms
  ggml_backend_buffer_t bn_buffer = nullptr;
};

// What every session of these families owns: the compute context and the scheduler made
// on first use (GraphSession), the key/value cache and the batch path's cache with its
// shape, and whether the encoder and the decoder use flash attention (set when the
// session starts, from the family's setup and the environment).
struct SessionBase : GraphSession {
  using GraphSession::GraphSession;
  ~SessionBase() override;

  bool enc_flash = false;
  bool dec_flash = true;

  causal_lm::KvCache kv;
  causal_lm::KvCache kv_batched;
  int32_t kv_batched_n_seq = 0;
  int32_t kv_batched_n_ctx = 0;
};

// The session's model for a batch call that can run: the session belongs to `arch`, the
// model has backends and a front end, and samples, lengths and n >= 1 are given; else null.
template <class Model>
const Model* batch_model(const transcribe_session* session, const Arch& arch, const float* const* samples,
                         const int* lengths, int n) {
  const Model* m = model_as<Model>(session, arch);
  if (m == nullptr || samples == nullptr || lengths == nullptr || n < 1 || m->plan.backends.empty() ||
      !m->frontend) {
    return nullptr;
  }
  return m;
}

// The session's model for a run that can go: the session belongs to `arch`, samples and
// n >= 1 are given, and the model has a front end (else logged as "<family> run: model has
// no MelFrontend") and backends; else null.
template <class Model>
const Model* run_model(const transcribe_session* session, const Arch& arch, const float* samples, int n,
                       const char* family) {
  const Model* m = model_as<Model>(session, arch);
  if (m == nullptr || samples == nullptr || n < 1) return nullptr;
  if (!m->frontend) {
    log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "%s run: model has no MelFrontend", family);
    return nullptr;
  }
  return m->plan.backends.empty() ? nullptr : m;
}

// The scheduler over the model's backends, made on first use; null on failure.
ggml_backend_sched_t ensure_sched(SessionBase& s);
// Replaces the session's compute context by a fresh no-alloc one of `mib` MiB: 0 or 7.
transcribe_status reset_ctx(SessionBase& s, size_t mib);

// What a family fixes of every model it loads, before the file's own capability keys:
// 16 kHz input, the finest timestamps it writes, translation, streaming, the family
// flag and the feature bits it sets.
struct Invariants {
  int32_t max_timestamp_kind = 0;
  bool translate = false;
  bool streaming = false;
  uint8_t family_flag = 0;
  uint8_t features = 0;
};

// The common head of a family's load: arch, variant (default_variant when the file names
// none), the family's fixed capabilities, then those of the file, languages and
// vocabulary; 0 or the first failure.
transcribe_status begin_load(ModelBase& m, const Loader& loader, const Arch& arch, const char* default_variant,
                             const Invariants& invariants);

// The pieces of a ChatML prompt.
struct ChatTokens {
  int32_t im_start = -1;
  int32_t im_end = -1;
  int32_t newline = -1;  // "\n" as its one byte-level piece
  int32_t system = -1;
  int32_t user = -1;
  int32_t assistant = -1;
};

// A family's model: its hyper-parameters, its weights' handles and its front end, beside
// what every model of these families owns.
template <class HParams, class Weights, class Frontend = std::optional<MelFrontend>>
struct Model : ModelBase {
  HParams hparams;
  Weights weights;
  Frontend frontend;
};

// A model whose prompts are chat turns: also the file's chat template (which some
// families only keep) and the pieces of the turns.
template <class HParams, class Weights, class Chat = ChatTokens, class Frontend = std::optional<MelFrontend>>
struct ChatModel : Model<HParams, Weights, Frontend> {
  std::string chat_template;
  Chat chat;
};

// Looks the pieces up in the vocabulary (without `full`, not the newline and system
// pieces, which stay -1): 4 after logging "<family>: chat-template piece \"…\" not in
// tokenizer" for the first one missing.
transcribe_status find_chat_tokens(const Tokenizer& tok, const char* family, ChatTokens& chat, bool full = true);

// The vocabulary must match the decoder's and name an end-of-sequence id: 4 after
// logging otherwise. tok_vocab, bos and eos receive the vocabulary's.
transcribe_status check_vocab(const ModelBase& m, int32_t dec_vocab, const char* family, int32_t& tok_vocab,
                              int32_t& bos, int32_t& eos);

// Weights of one decoder layer (handles into the model's weight context): the layer
// the shared causal_lm block reads, whose gate_up_w is packed at load from the gate and
// up the file holds.
struct LmLayer : causal_lm::BlockView {
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
};

// The decoder's sizes, read by the family from its own keys; the causal_lm block reads
// its part (heads, rotary and norm settings) as it is.
struct LmShape : causal_lm::BlockParams {
  int32_t n_layers = 0;
  int32_t hidden = 0;
  int32_t intermediate = 0;
  int32_t vocab = 0;
};

// One pre-norm Transformer layer of an audio encoder or projector: layer norms with
// bias, biased linears, a two-layer feed-forward (handles into the weight context).
struct EncLayer {
  weights::Affine norm_attn;
  weights::Affine q;
  weights::Affine k;  // no bias where the key projection has none
  weights::Affine v;
  weights::Affine out;
  weights::Affine norm_ffn;
  weights::Affine fc1;
  weights::Affine fc2;
};

// A stem convolution of an audio encoder over time-major x [T, C_in] -> [T', C_out]:
// the kernel at `stride`, `pad` zero frames each side, then the bias and GELU (erf).
ggml_tensor* gelu_stem(ggml_context* ctx, ggml_tensor* x, const weights::Affine& conv, int stride, int pad);

// The two stem convolutions "enc.conv.0" ([3, mels, width]) and "enc.conv.1" ([3, width,
// width]), each with its F32 bias [width].
void find_gelu_stem(weights::Finder& f, int64_t mels, int64_t width, weights::Affine& conv0, weights::Affine& conv1);

// Attention of an audio encoder: q [Dh, Tq, H, B] and k [Dh, Tk, H, B] head-major, v
// [Dh, H, Tk, B] as projected, mask [Tk, Tq] or null; flash attention (F32 precision) or
// soft-max over the products. [Dh, H, Tq, B], not contiguous.
ggml_tensor* encoder_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                               float scale, bool flash);

// Looks up a layer `width` wide with a feed-forward `ff` wide under "<prefix>norm_attn",
// "<prefix>attn.q", ".k", ".v", ".out", "<prefix>norm_ffn", "<prefix>ffn.fc1" and
// ".fc2" (weights and biases; the key projection's bias only when k_bias).
void find_enc_layer(weights::Finder& f, const std::string& prefix, int64_t width, int64_t ff, EncLayer& b,
                    bool k_bias = true);

// Where a family stores its decoder's sizes: "<prefix>n_layers", "<prefix><hidden>", and
// so on, every one required.
struct LmKeys {
  std::string prefix;  // "stt.<family>.decoder." and the like
  const char* hidden = "hidden_size";
  const char* intermediate = "intermediate_size";
};
void read_lm_shape(KvReader& r, const LmKeys& keys, LmShape& s);

// 4 after logging "<family>: decoder hparams must be positive" or "<family>: <heads> (…)
// not divisible by n_kv_heads (…)" when no decoder can be built of the shape, else 0.
transcribe_status check_lm_shape(const char* family, const LmShape& s, const char* heads = "n_heads");

// Publishes the model's context budget: the decoder's positions, those kept for the
// prompt and for the answer, the audio one position stands for, and the key/value cache
// elements a position costs.
void set_context_budget(transcribe_model& m, const LmShape& lm, int32_t prompt_positions, int32_t output_positions,
                        double audio_ms_per_position);

// How the layers' tensors are named and checked at load.
struct LayerLookup {
  const char* prefix = "dec.blocks.";  // then "<layer>.attn.q.weight" and so on
  bool qk_norm = false;                // per-head q/k norms present
  // Gate and up of different types fail the load with
  // "<family>: <stack>ffn gate/up dtype mismatch at <what> <layer>"; null skips the check.
  const char* mismatch_what = "layer";
  const char* mismatch_stack = "";  // "dec " and the like where the family names the stack
  bool mismatch_types = false;      // append " (<gate type> vs <up type>)"
};

// Looks up decoder layer l into b; a failed lookup leaves the finder failed (it logged).
void find_layer(weights::Finder& f, const LmShape& s, const LayerLookup& how, const char* family, int l, LmLayer& b);

// Looks up n_layers decoder layers into `layers` (LmLayer, or a family's layer built on
// it whose own tensors the family looks up after); a failed lookup leaves the finder
// failed (it logged).
template <class Layer>
void find_layers(weights::Finder& f, const LmShape& s, const LayerLookup& how, const char* family,
                 std::vector<Layer>& layers) {
  layers.assign(static_cast<size_t>(s.n_layers > 0 ? s.n_layers : 0), Layer{});
  for (int l = 0; l < s.n_layers && f.ok(); ++l) find_layer(f, s, how, family, l, layers[static_cast<size_t>(l)]);
}

// A decoder's tensors (handles into the model's weight context): the token embedding,
// the layers (LmLayer, or a family's layer built on it), the final norm and the head of
// its own, null where it is tied to the embedding.
template <class Layer = LmLayer>
struct DecoderWeights {
  ggml_tensor* token_embd = nullptr;
  std::vector<Layer> layers;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;
};

// "dec.token_embd.weight" of any type, checked to be [hidden, vocab]; null after
// logging otherwise.
ggml_tensor* find_token_embd(ggml_context* ctx, const LmShape& s, const char* family);

// Where a family keeps its decoder's tensors: "dec.token_embd.weight" [hidden, vocab], of
// any type with any_embd_type (find_token_embd), else of a matrix type; the layers as
// `layers` says; "dec.output_norm.weight" [hidden].
struct DecoderLookup {
  LayerLookup layers;
  bool any_embd_type = false;
};

// Looks up the token embedding, the layers, the final norm and, with `output`, the
// separate head "dec.output.weight" [hidden, vocab], in that order; a failed lookup
// (logged) leaves the finder failed and the rest not looked up.
template <class Layer>
void find_decoder(weights::Finder& f, ggml_context* ctx, const LmShape& s, const DecoderLookup& how, const char* family,
                  DecoderWeights<Layer>& d, bool output = false) {
  if (!f.ok()) return;
  d.token_embd =
      how.any_embd_type ? find_token_embd(ctx, s, family) : f.matrix("dec.token_embd.weight", {s.hidden, s.vocab});
  if (d.token_embd == nullptr) {
    f.fail();
    return;
  }
  find_layers(f, s, how.layers, family, d.layers);
  d.output_norm = f.f32("dec.output_norm.weight", {s.hidden});
  if (output) d.output = f.matrix("dec.output.weight", {s.hidden, s.vocab});
}

// One decoder layer of a family whose layer is not the plain causal_lm block (extra
// multipliers): x is [hidden, n, n_seq]. step: one new token per sequence written at
// row_idx; else a prompt written from the slab start. Null after logging on failure.
struct LayerCall {
  const causal_lm::KvCache* kv = nullptr;
  int32_t layer = 0;
  int32_t n_seq = 1;
  ggml_tensor* row_idx = nullptr;  // step only
  int32_t kv_len = 0;              // prompt length (prefill) or attended positions (step)
  ggml_tensor* mask = nullptr;
  ggml_tensor* positions = nullptr;
  bool flash = true;
  bool step = false;
  bool batched = false;  // x holds n_seq sequences, each in its own slab
  bool last_row_only = false;
};
using LayerFn = std::function<ggml_tensor*(ggml_context*, ggml_cgraph*, ggml_tensor*, const LayerCall&)>;

// A family's decoder as the graph builders read it.
struct LmView {
  const char* family = "";
  LmShape shape;
  const std::vector<LmLayer>* layers = nullptr;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;  // null: the head is tied to the token embedding
  float embed_scale = 1.0f;       // multiplies the input embeddings when not 1
  float logits_div = 1.0f;        // divides the logits when not 1
  bool head_f32_acc = false;      // a 16-bit head accumulates in F32
  LayerFn layer;                  // empty: the causal_lm block
  // Dump names of the prefill's taps (a null name leaves that tap out).
  const char* token_emb_name = "dec.token_emb";
  const char* injected_name = "dec.audio_injected";
  const char* logits_name = "dec.logits_raw";
  bool tap_mid_layer = true;         // tap the middle layer as well as the first and last
  int32_t min_audio = 1;             // fewest audio rows a prompt may hold (0: text only allowed)
  const char* audio_word = "T_audio";  // what the decoder's messages call the audio rows
};

// A view of a decoder with the defaults above.
inline LmView make_view(const char* family, const LmShape& shape, const DecoderWeights<>& d) {
  LmView v;
  v.family = family;
  v.shape = shape;
  v.layers = &d.layers;
  v.token_embd = d.token_embd;
  v.output_norm = d.output_norm;
  v.output = d.output;
  return v;
}

// The final norm of x [hidden, cols], the head over normalised rows (logits
// [vocab, cols], divided as the view says), and the two in one.
ggml_tensor* final_norm(ggml_context* ctx, const LmView& lm, ggml_tensor* x);
ggml_tensor* project(ggml_context* ctx, const LmView& lm, ggml_tensor* y);
ggml_tensor* head(ggml_context* ctx, const LmView& lm, ggml_tensor* x);

struct PrefillGraph {
  ggml_tensor* input_ids = nullptr;  // I32 [t_prompt]
  ggml_tensor* audio_in = nullptr;   // F32 [hidden, n_audio]; null without audio
  ggml_tensor* positions = nullptr;  // I32 [t_prompt]
  ggml_tensor* attn_mask = nullptr;  // F16 [t_prompt, t_prompt]
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* audio_injected = nullptr;
  ggml_tensor* block0_out = nullptr;
  ggml_tensor* block_mid_out = nullptr;
  ggml_tensor* block_last_out = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits = nullptr;  // F32 [vocab]: the last position's
  ggml_cgraph* graph = nullptr;
  int32_t t_prompt = 0, n_audio = 0, prefix_len = 0, suffix_len = 0;
};

// The prompt: prefix_len text rows, n_audio audio rows, suffix_len text rows.
// last_row_only lets only the last position continue into the last layer's
// feed-forward (no taps of the other rows then). A record without a graph after
// logging when the arguments or the cache do not fit.
PrefillGraph build_prefill_graph(ggml_context* ctx, const LmView& lm, const causal_lm::KvCache& kv, int32_t t_prompt,
                                 int32_t n_audio, int32_t prefix_len, int32_t suffix_len, bool flash,
                                 bool last_row_only, int32_t seq = 0, int32_t n_seq = 1);

struct StepGraph {
  ggml_tensor* input_id = nullptr;  // I32 [1]
  ggml_tensor* position = nullptr;  // I32 [1]
  ggml_tensor* kv_idx = nullptr;    // I64 [1]
  ggml_tensor* mask = nullptr;      // F16 [max_n_kv, 1]
  ggml_tensor* logits = nullptr;
  ggml_tensor* argmax = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0;
};

// One new token attending over positions 0..max_n_kv-1 of the cache.
StepGraph build_step_graph(ggml_context* ctx, const LmView& lm, const causal_lm::KvCache& kv, int32_t max_n_kv,
                           bool flash);

// The prefill and the step of a family's decoder built from its weights and
// hyper-parameters, through the family's own lm_view(weights, hparams).
template <class Weights, class HParams>
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& kv,
                                 int32_t t_prompt, int32_t n_audio, int32_t prefix_len, int32_t suffix_len, bool flash,
                                 bool last_row_only, int32_t seq = 0, int32_t n_seq = 1) {
  return build_prefill_graph(ctx, lm_view(w, hp), kv, t_prompt, n_audio, prefix_len, suffix_len, flash, last_row_only,
                             seq, n_seq);
}
template <class Weights, class HParams>
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& kv,
                           int32_t max_n_kv, bool flash) {
  return build_step_graph(ctx, lm_view(w, hp), kv, max_n_kv, flash);
}

struct PrefillBatchedGraph {
  ggml_tensor* ids = nullptr;          // I32 [T, n]
  ggml_tensor* audio_rows = nullptr;   // F32 [hidden, T × n]
  ggml_tensor* text_mask = nullptr;    // F32 [1, T × n]: 1 text, 0 audio
  ggml_tensor* positions = nullptr;    // I32 [T × n]
  ggml_tensor* causal_mask = nullptr;  // F16 [T, T, 1, n]
  ggml_tensor* last_index = nullptr;   // I32 [1, n]
  ggml_tensor* logits = nullptr;       // F32 [vocab, n]
  ggml_tensor* argmax = nullptr;       // I32 [n]
  ggml_cgraph* graph = nullptr;
};

// n prompts padded to t rows each, prefilled together (flash attention only).
PrefillBatchedGraph build_prefill_graph_batched(ggml_context* ctx, const LmView& lm, const causal_lm::KvCache& kv,
                                                int32_t t, int32_t n, bool flash = true);
// One new token for each of n sequences over max_n_kv positions (flash only).
causal_lm::StepBatchedIO build_step_graph_batched(ggml_context* ctx, const LmView& lm, const causal_lm::KvCache& kv,
                                                  int32_t max_n_kv, int32_t n, bool flash = true);

// ---- decoding ----

// What the decode reads and writes of a family's session.
struct LmSession {
  transcribe_session* base = nullptr;
  ggml_context** compute_ctx = nullptr;
  ggml_backend_sched_t sched = nullptr;
  causal_lm::KvCache* kv = nullptr;
  ggml_backend_t backend = nullptr;  // where caches live
  bool flash = true;
};

// Replaces *ctx by a fresh no-alloc context of `mib` MiB; false on failure.
bool renew_ctx(ggml_context** ctx, size_t mib);

// The session's n_ctx when positive and below the model's positions, else the positions.
int32_t context_limit(const transcribe_session& s, int32_t max_positions);
inline int32_t context_limit(const transcribe_session& s, const LmShape& lm) {
  return context_limit(s, lm.max_positions);
}

// Makes the cache hold `size` positions: cleared when it already does, else made anew.
// 7 after logging "<family> run: KV cache allocation failed …" when it cannot be.
transcribe_status ensure_cache(const LmSession& s, const LmShape& shape, int32_t size, const char* family);

// 11 after logging that the prompt leaves no room for `budget` answer tokens within the
// limit, else 0. A batch names the utterance (its index, from 0) in its message.
transcribe_status check_room(const char* family, int32_t n_audio, int32_t t_prompt, int32_t budget, int32_t limit,
                             int utterance = -1);

// Room for a prompt of t_prompt rows (n_audio of them audio) and `budget` answer tokens
// within the session's context limit (check_room), then the session's cache made ready
// for them, its size from cache_positions_for up to that limit (ensure_cache): 0, or 11
// or 7 after logging.
transcribe_status prepare_decode(const LmSession& s, const LmShape& shape, int32_t n_audio, int32_t t_prompt,
                                 int32_t budget, const char* family);

// The session's result for an answer that is all text: the text as one segment over the
// n_samples at sample_rate (0 ms for a rate below 1), no timestamps, valid; 18 when the
// decode cut the answer, else 0.
transcribe_status publish_reply(transcribe_session& s, std::string text, int64_t n_samples, int32_t sample_rate);

// The host tables of n_seq prompts of t rows each, one after another: positions 0..t-1
// and the causal mask, whose row q opens columns 0..q of its prompt.
void causal_tables(int32_t t, int32_t n_seq, std::vector<int32_t>& positions, std::vector<ggml_fp16_t>& mask);
// Uploads those of one prompt of t rows to `positions` and `mask`.
void set_causal_inputs(ggml_tensor* positions, ggml_tensor* mask, int32_t t);

// Computes gf on the session's scheduler with its thread count: false on failure.
bool compute(SessionBase& s, ggml_cgraph* gf);

// Runs one stage's graph (an encoder, a projector) on the session's scheduler, made on
// first use: allocates gf, lets `fill` set its inputs, and computes it with the session's
// thread count, adding the compute's time to *compute_us when given. 0; 4 after logging
// "<who>: ggml_backend_sched_new failed" or "<who>: <what> graph compute failed (<status>)";
// 7 after logging "<who>: <what> graph allocation failed — out of memory.".
transcribe_status run_stage(SessionBase& s, ggml_cgraph* gf, const char* who, const char* what,
                            const std::function<void()>& fill, int64_t* compute_us = nullptr);

// Uploads the prompt ids, the audio rows, the positions 0.. and the causal mask.
void set_prefill_inputs(const PrefillGraph& g, const std::vector<int32_t>& ids, const float* audio);

// The index of the largest value (the first of equals).
int32_t argmax_host(const std::vector<float>& v);

struct DecodeRequest {
  const std::vector<int32_t>* ids = nullptr;  // the whole prompt
  const float* audio = nullptr;               // n_audio rows of hidden floats
  int32_t n_audio = 0;
  int32_t prefix_len = 0;  // text rows before the audio
  int32_t budget = kOutputBudget;  // answer tokens, end-of-sequence included
  int32_t eos = -1;
  size_t prefill_mib = 16;  // compute context of the prefill; 0 keeps the current one
  size_t step_mib = 8;
  bool last_row_only = true;  // false keeps every row for the dumps
  // The budget counts answer tokens before the end: one step more looks for the end,
  // and a last token that is not the end (never fed back) is left out of the answer.
  bool end_after_budget = false;
  bool poll_abort = false;    // ask the abort callback before every step (13 when it answers true)
  // Called after the prefill ran and after each step (step count from 1).
  std::function<void(const PrefillGraph&)> on_prefill;
  std::function<void(const StepGraph&, int32_t step)> on_step;
};

struct DecodeResult {
  std::vector<int32_t> tokens;  // the end-of-sequence id removed
  bool truncated = false;       // stopped by the budget or the cache
  int32_t steps = 0;
  int64_t prefill_us = 0;  // building and computing the prefill
  int64_t steps_us = 0;
};

// Prefill of the prompt in the session's cache (already big enough), then greedy steps
// over one step graph until end-of-sequence, the budget or the cache's end. A truncated
// answer logs a warning and sets the session's truncated flag. 4 or 7 after logging
// on failure.
transcribe_status greedy_decode(const LmSession& s, const LmView& lm, const DecodeRequest& req, DecodeResult& out);

// One prompt of a batch: ids with n_audio rows of hidden floats spliced at audio_at.
struct BatchPrompt {
  bool active = false;
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;  // the snapshot of an inactive prompt
  std::vector<int32_t> ids;
  int32_t audio_at = 0;
  int32_t n_audio = 0;
  const std::vector<float>* rows = nullptr;
};

// One utterance of a batch between its two passes: the front end's features and their
// frame count (0 when they failed), then the encoder's rows its prompt points at.
struct BatchUtterance {
  std::vector<float> features;
  int32_t frames = 0;
  std::vector<float> rows;
};

// The batched cache a session keeps for its batch path.
struct BatchedCache {
  causal_lm::KvCache* kv = nullptr;
  int32_t* n_seq = nullptr;
  int32_t* n_ctx = nullptr;
};

// Makes the batched cache hold n_seq sequences of `size` positions: cleared when it has
// that shape, else made anew. 7 after logging "<family> run_batch: batched KV cache
// allocation failed …" when it cannot be.
transcribe_status ensure_batched_cache(const LmSession& s, const LmShape& shape, const BatchedCache& cache,
                                       int32_t size, int32_t n_seq, const char* family);

// Prefills the active prompts together in a batched cache of cache_size positions
// (made anew when its shape changes), then decodes them in lockstep. generated[i] and
// truncated[i] hold each prompt's tokens (end-of-sequence included when reached) and
// whether it stopped without it. 4, 7 or 13 after logging.
transcribe_status decode_batched(const LmSession& s, const LmView& lm, const BatchedCache& cache,
                                 const std::vector<BatchPrompt>& prompts, int32_t cache_size, int32_t budget,
                                 int32_t eos, size_t prefill_mib, size_t step_mib,
                                 std::vector<std::vector<int32_t>>& generated, std::vector<bool>& truncated);

// Appends one snapshot per prompt to the session's batch list: an inactive prompt's
// status, else result(i) pushed with push_result.
void push_batch_results(transcribe_session& s, const std::vector<BatchPrompt>& prompts,
                        const std::vector<bool>& truncated, const BatchTimes& times,
                        const std::function<transcribe_session::ResultSet(size_t)>& result);

// Makes b the active prompt `ids`, n_audio rows of `rows` at audio_at, when it leaves room
// for `budget` answer tokens within `limit`; else b stays inactive with 11, after
// check_room logged it for utterance i.
void admit(BatchPrompt& b, std::vector<int32_t> ids, int32_t audio_at, int32_t n_audio, const std::vector<float>* rows,
           const char* family, int32_t budget, int32_t limit, int i);

// The length of the longest active prompt, 0 when none is active.
int32_t longest_prompt(const std::vector<BatchPrompt>& prompts);

// How a family's batch path decodes the prompts it made.
struct BatchRun {
  int32_t cache_size = 0;  // positions of the batched cache
  int32_t budget = 0;      // answer tokens
  int32_t eos = -1;
  size_t prefill_mib = 32;
  size_t step_mib = 16;
  int32_t sample_rate = 16000;
  int64_t features_us = 0;
  int64_t encoder_us = 0;
};

// The utterances' half of a family's batch path: features(i) for every utterance with
// samples, on `threads` threads at once, then, in input order on this thread,
// prompt(i, prompts[i]) encoding utterance i and making its prompt (which stays inactive
// when it cannot). An abort asked for before an utterance, or a prompt step answering
// 13, ends it with 13. run.features_us and run.encoder_us receive the halves' times.
transcribe_status make_batch_prompts(transcribe_session& s, const float* const* samples, const int* lengths, int n,
                                     int threads, const std::function<void(int)>& features,
                                     const std::function<transcribe_status(int, BatchPrompt&)>& prompt,
                                     std::vector<BatchPrompt>& prompts, BatchRun& run);

// The tail of a family's batch path: the active prompts decoded together in the
// session's batched cache, then every prompt's snapshot appended in input order (an
// inactive one's status, else reply(its generated tokens) with its share of the times).
// With no prompt active only the statuses are appended. decode_batched's status.
transcribe_status decode_batch(SessionBase& s, const ModelBase& m, const LmView& lm,
                               const std::vector<BatchPrompt>& prompts, const int* lengths, const BatchRun& run,
                               const std::function<std::string(std::vector<int32_t>&)>& reply);
// As above for a family whose snapshot is more than its text (words, segments, timestamp
// kind): publish(i, tokens of prompt i) makes it; status, validity and times are set after.
using PublishFn = std::function<transcribe_session::ResultSet(size_t, std::vector<int32_t>&)>;
transcribe_status decode_batch_published(SessionBase& s, const ModelBase& m, const LmView& lm,
                                         const std::vector<BatchPrompt>& prompts, const BatchRun& run,
                                         const PublishFn& publish);

// Whether a family's batch call runs its n utterances one after another: without flash
// attention, for one utterance, or while tensor dumps are on. The dump settings are read
// first, so a batch that is the process's first call sees them.
bool one_by_one(bool flash, int n);

// The batch one run after another: each utterance's snapshot in input order, a bad input
// costing only its own slot. keep_cut keeps the text of a reply cut at the budget.
using RunFn = transcribe_status (*)(transcribe_session*, const float*, int, const transcribe_run_params*);
transcribe_status run_each(transcribe_session& s, RunFn run, const float* const* samples, const int* lengths, int n,
                           const transcribe_run_params* p, bool keep_cut = true);

// The common tail of a family's load: the weights looked up by `build` and streamed to
// the backends, then the family's own preparation of them (`prepare`: batch-norm folding
// and the like, 0 or a status), the decoder's gate and up packed, the load time recorded.
template <class Build, class Layer, class Prepare>
transcribe_status finish_load(ModelBase& m, Loader& loader, const transcribe_model_load_params* params,
                              const char* family, int64_t t0, Build&& build, std::vector<Layer>& layers,
                              const LmShape& shape, Prepare&& prepare) {
  if (auto s = load_common::load_weights(loader, params, family, m, build)) {
    return s;
  }
  if (auto s = prepare()) return s;
  if (auto s = causal_lm::pack_layers_gate_up(m.plan.primary, shape.hidden, shape.intermediate, layers,
                                              m.gate_up, family)) {
    return s;
  }
  m.load_time_us = ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}
template <class Build, class Layer>
transcribe_status finish_load(ModelBase& m, Loader& loader, const transcribe_model_load_params* params,
                              const char* family, int64_t t0, Build&& build, std::vector<Layer>& layers,
                              const LmShape& shape) {
  return finish_load(m, loader, params, family, t0, build, layers, shape, [] { return TRANSCRIBE_OK; });
}
// The same for a model whose decoder is m.weights.decoder, shaped as m.hparams.lm, its
// weights looked up by build(ctx, m.hparams, m.weights).
template <class Model, class HParams, class Weights, class Prepare>
transcribe_status finish_load(Model& m, Loader& loader, const transcribe_model_load_params* params, const char* family,
                              int64_t t0, transcribe_status (*build)(ggml_context*, const HParams&, Weights&),
                              Prepare&& prepare) {
  return finish_load(
      m, loader, params, family, t0, [&](ggml_context* ctx) { return build(ctx, m.hparams, m.weights); },
      m.weights.decoder.layers, m.hparams.lm, prepare);
}
template <class Model, class HParams, class Weights>
transcribe_status finish_load(Model& m, Loader& loader, const transcribe_model_load_params* params, const char* family,
                              int64_t t0, transcribe_status (*build)(ggml_context*, const HParams&, Weights&)) {
  return finish_load(m, loader, params, family, t0, build, [] { return TRANSCRIBE_OK; });
}

// A family's load and init_context entries: LoadInto run on a new Model, and a Session
// made by init_session as Setup says.
template <class Model, class Session, auto LoadInto, const causal_lm::SessionSetup& Setup, const Arch& A>
struct Entries {
  static transcribe_status load(Loader& loader, const transcribe_model_load_params* params, transcribe_model** out) {
    return load_model<Model>(loader, params, out, LoadInto);
  }
  static transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                                        transcribe_session** out) {
    return causal_lm::init_session<Model, Session>(model, &A, params, Setup, out);
  }
};

// A log-mel front end's keys, with the filterbank's norm and whether frames are centred,
// which most families only keep.
struct MelKeys : FrontendKeys {
  std::string mel_norm;
  bool center = true;
};
// Reads the front end's keys (every float required), "stt.frontend.mel_norm"
// (default_norm when absent) and "stt.frontend.center"; the reader keeps the first failure.
void read_mel_keys(KvReader& r, MelKeys& k, const char* default_norm);

// The log-mel front end the keys name (mel_config), made in `fe` after `adjust` (when
// set) changed what the family sets itself: 0 or 4.
transcribe_status load_mel_frontend(const Loader& loader, const FrontendKeys& keys, const char* family,
                                    std::optional<MelFrontend>& fe,
                                    const std::function<void(MelConfig&)>& adjust = nullptr);

// The keys of a front end that cuts audio into fixed windows: absent ones read 0.
struct MelWindowKeys {
  int32_t chunk_length = 0;  // seconds
  int32_t n_samples = 0;
  int32_t nb_max_frames = 0;
};
// 4 after logging "<family>: \"<key>\" has wrong type", else 0.
transcribe_status read_mel_window_keys(const gguf_context* ctx, const char* family, MelWindowKeys& w);

// The log-mel settings the front end's keys name, window and normalisation included, with
// the file's own filterbank and window tables when it has them: 0 or 4.
transcribe_status mel_config(const Loader& loader, const FrontendKeys& fe, const char* family, MelConfig& c);

// The decode's view of a session of these families.
inline LmSession lm_session(SessionBase& s, const ModelBase& m, bool flash) {
  return {&s, &s.compute_ctx, ensure_sched(s), &s.kv, m.plan.primary, flash};
}
inline LmSession lm_batch_session(SessionBase& s, const ModelBase& m) {
  return {&s, &s.compute_ctx, ensure_sched(s), &s.kv_batched, m.plan.primary, true};
}
inline BatchedCache batched_cache(SessionBase& s) { return {&s.kv_batched, &s.kv_batched_n_seq, &s.kv_batched_n_ctx}; }

}  // namespace transcribe::audio_lm

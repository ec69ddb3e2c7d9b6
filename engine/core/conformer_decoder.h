#pragma once
// The Transformer decoder that follows a conformer encoder in the encoder-decoder
// families: a token plus position embedding with a norm, pre-norm layers (self-attention
// over a key/value cache, cross-attention over the encoder frames, whose keys and values
// are projected once into the cache, and a feed-forward), a final norm and a head over
// the vocabulary. The families differ in tensor names, widths and what they dump, not in
// the arithmetic, so one set of lookups and graph builders serves them, and one model
// and session record holds what they keep of the encoder and the decoder.
//
// Builders only add nodes to the caller's no-alloc context; one that meets bad
// arguments logs (naming the family) and returns a record without graph.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/affine.h"
#include "engine/core/conformer.h"
#include "engine/core/family_model.h"
#include "engine/core/mel_frontend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe {
class KvReader;
class Loader;
struct FrontendKeys;
namespace weights {
class Finder;
}
}  // namespace transcribe

namespace transcribe::conformer {

// One decoder layer. Every projection has a bias.
struct DecoderBlock {
  weights::Affine norm_self;
  weights::Affine self_q;
  weights::Affine self_k;
  weights::Affine self_v;
  weights::Affine self_o;
  weights::Affine norm_cross;
  weights::Affine cross_q;
  weights::Affine cross_k;
  weights::Affine cross_v;
  weights::Affine cross_o;
  weights::Affine norm_ff;
  weights::Affine ff_up;
  weights::Affine ff_down;
};

// The decoder's handles into the model's weight context; owns nothing.
struct DecoderWeights {
  ggml_tensor* token_emb = nullptr;  // [d, rows]
  ggml_tensor* pos_emb = nullptr;    // [d, positions]
  weights::Affine embed_norm;
  std::vector<DecoderBlock> blocks;
  weights::Affine final_norm;
  weights::Affine head;  // a null weight: the token table is the head
};

// An encoder-decoder family's weights: the conformer encoder's subsampling and layers,
// the projection of its output into the decoder's width (null where the file has none)
// and the decoder. Handles into the model's weight context (or the load-time contexts);
// owns nothing.
struct EncoderDecoderWeights {
  PreEncodeView pre;
  std::vector<BlockWeights> blocks;
  weights::Affine proj;
  DecoderWeights dec;
};

// An encoder-decoder family's model: its weights and its log-mel front end; the family
// adds its hyper-parameters.
struct EncoderDecoderModel : ConformerModel {
  EncoderDecoderWeights w;
  std::optional<MelFrontend> frontend;
};

struct EncoderKeys;

// Looks up the encoder half of w: the conformer encoder of `enc` over fe's mel bands,
// then, unless proj is null, the projection "<proj>" from the encoder's width to d_dec.
void find_encoder_and_projection(weights::Finder& f, const FrontendKeys& fe, const EncoderKeys& enc, const char* proj,
                                 int64_t d_dec, EncoderDecoderWeights& w);

// What an encoder-decoder family adds to the load steps they take alike.
struct LoadSteps {
  // The record's variant when the file names none; null: the family's name.
  const char* variant = nullptr;
  // The family's hyper-parameters and the checks that need the tokenizer.
  std::function<transcribe_status()> read_hparams;
  // Looks the family's weights up in the weight context.
  std::function<transcribe_status(ggml_context*)> build_weights;
  // Rewrites of the weights once they are in backend memory; may be empty.
  std::function<void()> placed;
};
// Once the family's fixed capabilities are set: the record's family and variant and the
// tokenizer, the hyper-parameters, the log-mel front end of `fe`, the weights, their
// rewrites, then the encoder layers of width enc.enc_d_model made ready to run. fe and
// enc are the family's hyper-parameters, filled by read_hparams. Sets the load time; 0 or
// the first failing step's status.
transcribe_status load_encoder_decoder(EncoderDecoderModel& m, Loader& loader,
                                       const transcribe_model_load_params* params, const Arch& arch, const char* family,
                                       const FrontendKeys& fe, const EncoderKeys& enc, const LoadSteps& steps);

// How one family's files name the decoder tensors. A layer's live under
// "<layer_prefix><layer>.": its norms as "<norm_*>.weight" and ".bias", the attention
// projections as "self_attn.q", ".k", ".v", ".<attn_out>" and the same under
// "cross_attn.", the feed-forward as "<ff_up>" and "<ff_down>" (d -> d_ff -> d).
struct DecoderNames {
  const char* layer_prefix = nullptr;
  const char* norm_self = nullptr;
  const char* norm_cross = nullptr;
  const char* norm_ff = nullptr;
  const char* attn_out = nullptr;
  const char* ff_up = nullptr;
  const char* ff_down = nullptr;
  const char* final_norm = nullptr;  // "<final_norm>.weight" and ".bias"
};

// The decoder's geometry.
struct DecoderDims {
  int32_t n_layers = 0;
  int32_t d_model = 0;
  int32_t n_heads = 0;
  bool relu = false;  // the feed-forward's activation: ReLU, else SiLU
};

// The decoder's hyper-parameters as the families' files store them, each family under
// its own key names.
struct DecoderKeys {
  int32_t dec_n_layers = 0;
  int32_t dec_d_model = 0;
  int32_t dec_n_heads = 0;
  int32_t dec_d_ff = 0;
  int32_t dec_max_position = 0;  // rows of the position table
  std::string dec_activation;
};
// The last parts of the keys whose names differ between the families.
struct DecoderKeyNames {
  const char* d_model;
  const char* d_ff;
  const char* max_position;
};
// Reads "<prefix>n_layers", "<prefix><d_model>", "<prefix>n_heads", "<prefix><d_ff>",
// "<prefix><max_position>" and "<prefix>activation".
void read_decoder_keys(KvReader& r, const std::string& prefix, const DecoderKeyNames& names, DecoderKeys& k);
// 0, or 4 after one error naming the family unless every size is positive, the heads
// split the width and the activation is one the feed-forward implements.
transcribe_status check_decoder_keys(const DecoderKeys& k, const char* family);
// The graphs' view of them.
DecoderDims decoder_dims(const DecoderKeys& k);

// Looks up layer `layer` of width d_model and feed-forward width d_ff.
void find_decoder_block(weights::Finder& f, const DecoderNames& names, int layer, int64_t d_model, int64_t d_ff,
                        DecoderBlock& b);

// Looks up, in file order, the position table "dec.embed.pos_enc" of `positions` rows,
// the embedding norm "dec.embed.norm", n_layers layers and the final norm. The token
// table and the head are the family's.
void find_decoder(weights::Finder& f, const DecoderNames& names, int n_layers, int64_t d_model, int64_t d_ff,
                  int64_t positions, DecoderWeights& w);

// Self keys and values: n_ctx rows of d_model per layer and utterance; cross: one row
// per encoder frame. Layer-major, then utterance, then row.
struct DecoderKvCache : CrossKvCache {
  void free();

  int32_t n_filled = 0;  // kept equal to n_past
  int32_t t_enc = 0;
};

// Replaces the cache by one for n_batch utterances of n_ctx self and t_enc cross rows in
// n_layers layers; a single-utterance cache logs its size under "<family> kv_cache".
// False after one error.
bool init_decoder_kv_cache(DecoderKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t t_enc, int32_t d_model,
                           int32_t n_layers, int32_t n_batch, ggml_type type, const char* family);

// An encoder-decoder family's session: the last encoder graph's output and its host copy
// (decoder-width rows, frame after frame), the decoder's key/value cache, the last run's
// features and position table, and whether encoder and decoder attend through flash
// attention. The family adds its own run state.
struct EncoderDecoderSession : GraphSession {
  using GraphSession::GraphSession;
  ~EncoderDecoderSession() override;

  ggml_tensor* enc_out = nullptr;  // in the compute context of the last encoder graph
  DecoderKvCache kv;
  std::vector<float> features;  // as the front end writes them
  std::vector<float> pos_emb;
  std::vector<float> inv_freq;
  std::vector<float> enc_host;
  bool flash_enc = true;
  bool flash_dec = true;
};

// What a new session starts from: the context length the caller asks for, and flash
// attention for the encoder everywhere but on Metal, for the decoder everywhere, then
// the environment's overrides.
void start_session(EncoderDecoderSession& s, const GgmlModel& m, const transcribe_session_params* params);

// The heads of q [hd, Tq, H, B] attending over k, v [hd, Tk, H, B] with an optional
// additive F16 mask [Tk, Tq, 1, B], scores scaled by `scale`: [hd, H, Tq, B], not yet
// contiguous. Through ggml's flash attention at F32 precision, or as two products around
// a softmax.
ggml_tensor* attention_heads(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                             float scale, bool flash);

// Multi-head attention of q [hd, Tq, H, B] over k, v [hd, Tk, H, B] (any strides) with an
// optional additive F16 mask [Tk, Tq, 1, B]; heads merged into [hd * H, Tq, B].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, int64_t hd,
                    bool flash);

// The projection w x + b of [d, T, B] states split into query heads [hd, T, H, B].
ggml_tensor* query_heads(ggml_context* ctx, ggml_tensor* x, const weights::Affine& proj, int64_t hd, int64_t h);

// Cache rows as heads [hd, len, H, B]: rows hd * H wide, utterances `rows` rows apart,
// starting `offset_rows` rows into the tensor.
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* t, int64_t hd, int64_t h, int64_t len, int64_t b, int64_t rows,
                         int64_t offset_rows);

// The layer's feed-forward of normalised states.
ggml_tensor* decoder_feed_forward(ggml_context* ctx, ggml_tensor* x, const DecoderBlock& b, bool relu);

// Token plus position embedding, normalised ("dec.token_emb", "dec.pos_emb",
// "dec.embed_norm"); the first two are handed out when asked for.
ggml_tensor* decoder_embed(ggml_context* ctx, const DecoderWeights& w, ggml_tensor* ids, ggml_tensor* pos,
                           ggml_tensor** tok_out, ggml_tensor** pos_out);

// Final norm ("dec.out_before_head", handed out when asked for) and the head
// ("dec.logits_raw").
ggml_tensor* decoder_head(ggml_context* ctx, const DecoderWeights& w, ggml_tensor* x, ggml_tensor** before_head);

// The cached cross-attention of layer `layer` (one utterance) for normalised states
// h [d, n], through the output projection.
ggml_tensor* cross_attend_cached(ggml_context* ctx, ggml_tensor* h, const DecoderKvCache& cache,
                                 const weights::Affine& q, const weights::Affine& o, int32_t n_heads, int32_t d_model,
                                 int32_t layer, int32_t t_enc, bool flash);

// Called in every layer with the self-attention, cross-attention and feed-forward outputs
// (stages "self_attn", "cross_attn", "ffn", before they join the residual) and the
// layer's output ("out").
struct DecoderObserver {
  void (*fn)(void* user, int layer, const char* stage, ggml_tensor* t) = nullptr;
  void* user = nullptr;
};

struct CrossKvGraph {
  ggml_tensor* enc_in = nullptr;  // "dec.encoder_out" F32 [d, T_max, n]
  ggml_cgraph* graph = nullptr;
};

// Projects the encoder output of n utterances (T_max frames each) into every layer's
// cross keys and values of the cache.
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const DecoderWeights& w, const DecoderDims& dims,
                                  const DecoderKvCache& cache, int32_t t_max, int32_t n, const char* family);

struct DecoderKvGraph {
  ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n_tokens]
  ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" I32 [n_tokens]
  ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [n_past + n_tokens, n_tokens], two or more tokens
  ggml_tensor* logits = nullptr;       // log-probabilities ("dec.logits"), or raw logits in argmax mode
  ggml_tensor* argmax = nullptr;       // "dec.argmax" I32 [1] of the last row, argmax mode only
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed_norm = nullptr;
  ggml_tensor* before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;  // "dec.logits_raw" [V, n_tokens]
  ggml_cgraph* graph = nullptr;
};

// The decoder over n_tokens tokens after n_past cached ones of one utterance: writes
// their keys and values into the cache and attends over all n_past + n_tokens. In
// argmax mode the graph ends in the last row's argmax; otherwise in the logits, as
// log-probabilities when log_softmax. No graph when the rows would not fit the cache.
DecoderKvGraph build_decoder_kv_graph(ggml_context* ctx, const DecoderWeights& w, const DecoderDims& dims,
                                      const DecoderKvCache& cache, int32_t n_tokens, int32_t n_past, int32_t t_enc,
                                      bool argmax_mode, bool log_softmax, bool flash, const DecoderObserver& observer,
                                      const char* family);

// Writes a prompt's inputs into a block graph of as many tokens: the ids, positions
// 0 to n - 1 and, when the graph has one, the causal mask.
void set_prompt_inputs(const DecoderKvGraph& g, const std::vector<int32_t>& prompt);

// The token the computed block graph chose after its last row: the in-graph argmax, or
// else the first maximum of the last row of the logits.
int32_t last_row_argmax(const DecoderKvGraph& g);

struct DecoderStepGraph {
  ggml_tensor* token_id = nullptr;  // "step.token_id" I32 [1]
  ggml_tensor* pos_id = nullptr;    // "step.pos_id" I32 [1]
  ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64 [1]: the cache row to write
  ggml_tensor* mask = nullptr;      // "step.mask" F16 [max_n_kv, 1]
  ggml_tensor* argmax = nullptr;    // "step.argmax" I32 [1]
  int32_t max_n_kv = 0;
  ggml_cgraph* graph = nullptr;
};

// The reusable one-token step of one utterance: attends over the first max_n_kv cache
// rows (the mask hides those not yet written), so one graph serves every position.
DecoderStepGraph build_decoder_step_graph(ggml_context* ctx, const DecoderWeights& w, const DecoderDims& dims,
                                          const DecoderKvCache& cache, int32_t max_n_kv, int32_t t_enc, bool flash,
                                          const char* family);

// The step graph's mask with the first n_open of its max_n_kv positions visible.
std::vector<ggml_fp16_t> step_mask(int32_t max_n_kv, int32_t n_open);

// Writes one step's inputs: `token` at position and cache row n_past, and the mask with
// that row made visible.
void set_step_inputs(const DecoderStepGraph& g, int32_t token, int32_t n_past, std::vector<ggml_fp16_t>& mask);

// The id an argmax output holds.
int32_t read_argmax(const ggml_tensor* t);

}  // namespace transcribe::conformer

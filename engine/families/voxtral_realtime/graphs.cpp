#include "engine/families/voxtral_realtime/graphs.h"

#include <array>
#include <cmath>
#include <cstdio>

#include "engine/core/conformer.h"
#include "engine/core/log.h"
#include "engine/core/seq2seq.h"
#include "engine/core/transcribe_debug.h"

namespace transcribe::voxtral_realtime {

using audio_lm::input;
using conformer::linear;
using conformer::named;
using debug::mark_tensor_for_dump;

namespace {

// A stem convolution over time-major x [T, C_in], already padded (on the left: the
// stem is causal) -> [T', C_out], plus bias, GELU.
ggml_tensor* stem_conv(ggml_context* ctx, ggml_tensor* x, const weights::Affine& conv, int stride) {
  return audio_lm::gelu_stem(ctx, x, conv, stride, 0);
}

ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const HParams& hp) {
  return ggml_rope_ext(ctx, x, positions, nullptr, hp.enc_head_dim, GGML_ROPE_TYPE_NEOX, hp.enc_max_position,
                       hp.enc_rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// Attention of q [Dh, H, Tq, B] over k, v [Dh, H, Tk, B] under mask [Tk, Tq] (shared by
// the B clips) -> [H·Dh, Tq, B].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const HParams& hp, bool flash) {
  const int64_t Dh = hp.enc_head_dim, H = hp.enc_n_heads, Tq = q->ne[2], B = q->ne[3];
  const float scale = 1.0f / std::sqrt(static_cast<float>(Dh));
  q = ggml_permute(ctx, q, 0, 2, 1, 3);  // [Dh, Tq, H]
  k = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));
  ggml_tensor* o = audio_lm::encoder_attention(ctx, q, k, v, mask, scale, flash);  // [Dh, H, Tq, B]
  return ggml_reshape_3d(ctx, ggml_cont(ctx, o), H * Dh, Tq, B);
}

// Where the chunk graph keeps its keys and values: the layer's region of the ring.
struct RingAccess {
  const causal_lm::KvCache* kv = nullptr;
  int32_t layer = 0;
  int32_t write_slot = 0;
  int32_t read_start = 0;
  int32_t read_len = 0;
  ggml_cgraph* graph = nullptr;
};

ggml_tensor* ring_rows(ggml_context* ctx, ggml_tensor* cache, const RingAccess& r, const HParams& hp, int32_t first,
                       int32_t n) {
  const int64_t Dh = hp.enc_head_dim, H = hp.enc_n_heads;
  const size_t es = ggml_element_size(cache);
  const size_t row = static_cast<size_t>(Dh * H) * es;
  const size_t off = (static_cast<size_t>(r.layer) * static_cast<size_t>(r.kv->n_ctx) + static_cast<size_t>(first)) * row;
  return ggml_view_3d(ctx, cache, Dh, H, n, static_cast<size_t>(Dh) * es, row, off);
}

// One encoder layer over x [D, T] or, for several clips, [D, T, B]; with a ring (one
// clip) the new keys and values are stored in it first and attention reads the ring's
// read range.
ggml_tensor* enc_layer(ggml_context* ctx, ggml_tensor* x, const EncBlock& b, const HParams& hp, ggml_tensor* positions,
                       ggml_tensor* mask, bool flash, const RingAccess* ring) {
  const int64_t Dh = hp.enc_head_dim, H = hp.enc_n_heads, T = x->ne[1], B = x->ne[2];
  const float eps = hp.enc_rms_norm_eps;
  ggml_tensor* a = rms(ctx, x, b.norm_attn, eps);
  ggml_tensor* q = ggml_reshape_4d(ctx, linear(ctx, a, b.q), Dh, H, T, B);
  ggml_tensor* k = ggml_reshape_4d(ctx, linear(ctx, a, b.k), Dh, H, T, B);
  ggml_tensor* v = ggml_reshape_4d(ctx, linear(ctx, a, b.v), Dh, H, T, B);
  q = rope(ctx, q, positions, hp);
  k = rope(ctx, k, positions, hp);
  if (ring != nullptr) {
    const int32_t n = static_cast<int32_t>(T);
    ggml_build_forward_expand(ring->graph, ggml_cpy(ctx, k, ring_rows(ctx, ring->kv->k, *ring, hp, ring->write_slot, n)));
    ggml_build_forward_expand(ring->graph, ggml_cpy(ctx, v, ring_rows(ctx, ring->kv->v, *ring, hp, ring->write_slot, n)));
    k = ring_rows(ctx, ring->kv->k, *ring, hp, ring->read_start, ring->read_len);
    v = ring_rows(ctx, ring->kv->v, *ring, hp, ring->read_start, ring->read_len);
  }
  x = ggml_add(ctx, x, linear(ctx, attend(ctx, q, k, v, mask, hp, flash), b.out));
  ggml_tensor* f = rms(ctx, x, b.norm_ffn, eps);
  ggml_tensor* h = ggml_mul(ctx, ggml_silu(ctx, ggml_mul_mat(ctx, b.ffn_gate, f)), ggml_mul_mat(ctx, b.ffn_up, f));
  return ggml_add(ctx, x, linear(ctx, h, b.ffn_down));
}

// Final norm (named enc_name) and the projector over the first n_tokens·k frames.
ggml_tensor* project(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* x, int n_tokens,
                     const char* enc_name, ggml_tensor** enc_out) {
  ggml_tensor* e = named(ggml_cont(ctx, rms(ctx, x, w.enc_final_norm, hp.enc_rms_norm_eps)), enc_name);
  *enc_out = e;
  const int64_t used = int64_t{n_tokens} * hp.downsample_factor;
  if (used < e->ne[1]) e = ggml_cont(ctx, ggml_view_2d(ctx, e, e->ne[0], used, e->nb[1], 0));
  // Token j stacks frames j·k … j·k + k − 1, earliest first.
  ggml_tensor* stacked = ggml_reshape_2d(ctx, e, hp.proj_input_dim, n_tokens);
  return ggml_mul_mat(ctx, w.proj_linear_2, ggml_gelu_erf(ctx, ggml_mul_mat(ctx, w.proj_linear_1, stacked)));
}

causal_lm::BlockView view_of(ggml_context* ctx, const DecBlock& b, ggml_tensor* ada, int layer, int64_t hidden) {
  causal_lm::BlockView v = b;
  if (ada != nullptr) {
    v.ffn_norm_w =
        ggml_view_1d(ctx, ada, hidden, static_cast<size_t>(layer) * static_cast<size_t>(hidden) * ggml_element_size(ada));
  }
  return v;
}

// Final norm and the tied head: logits [V, cols] of x [H, cols].
ggml_tensor* head(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* x, ggml_tensor** before) {
  ggml_tensor* y = rms(ctx, x, w.decoder.output_norm, hp.lm.rms_eps);
  if (before != nullptr) *before = y;
  return ggml_mul_mat(ctx, w.decoder.token_embd, y);
}

ggml_tensor* embed(ggml_context* ctx, const Weights& w, ggml_tensor* ids, ggml_tensor* audio) {
  return ggml_add(ctx, ggml_get_rows(ctx, w.decoder.token_embd, ids), audio);
}

// x through every decoder layer, each conditioned by `ada` when it is set:
// block(x, view, params, layer) adds the layer the graph needs (prompt, step, draft
// check, batched). Null when a layer fails.
template <class Block>
ggml_tensor* dec_layers(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* ada, ggml_tensor* x,
                        Block&& block) {
  const causal_lm::BlockParams& params = hp.lm;
  for (size_t l = 0; l < w.decoder.layers.size() && x != nullptr; ++l) {
    const int li = static_cast<int>(l);
    x = block(x, view_of(ctx, w.decoder.layers[l], ada, li, hp.lm.hidden), params, li);
  }
  return x;
}

// Whether a decoder graph over the cache can be built: a context, at least one row, and
// a cache that holds `rows` positions (for each of n_seq ≥ 1 sequences, when n_seq is
// given).
bool fits_cache(ggml_context* ctx, const causal_lm::KvCache& kv, int32_t rows, int32_t n_seq = -1) {
  return ctx != nullptr && rows > 0 && kv.k != nullptr && kv.n_ctx >= rows &&
         (n_seq == -1 || (n_seq > 0 && kv.n_seq == static_cast<uint32_t>(n_seq)));
}

// Whether a batched decoder pass over `rows` cache positions for each of n_batch clips
// can be built: only with flash attention, and in a cache of n_batch sequences that
// holds them; else false after logging "<who>: invalid arg (<what>=<rows>, n_batch=…)".
bool batched_fits(ggml_context* ctx, const causal_lm::KvCache& kv, int32_t rows, int32_t n_batch, bool flash,
                  const char* who, const char* what) {
  if (flash && fits_cache(ctx, kv, rows, n_batch)) return true;
  log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid arg (%s=%d, n_batch=%d)", who, what, rows, n_batch);
  return false;
}

// A batched pass's n tokens for each of n_batch clips embedded with their audio rows,
// [hidden, n, n_batch], then through every decoder layer as dec_layers runs `block`.
template <class Block>
ggml_tensor* batched_layers(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* ada,
                            const DecodeBuild& r, int32_t n, int32_t n_batch, Block&& block) {
  ggml_tensor* x = ggml_reshape_3d(ctx, embed(ctx, w, r.input_ids, r.audio), hp.lm.hidden, n, n_batch);
  return dec_layers(ctx, w, hp, ada, x, block);
}

// The whole-clip encoder's inputs for n_batch clips of n_mel_frames frames each, named
// as `names` lists them (mel, positions, mask); false after logging "<who>: T_enc=…
// too small" when the clips are too short for one audio token.
bool encoder_inputs(ggml_context* ctx, EncoderIo& r, const HParams& hp, int32_t n_mel_frames, int32_t n_batch,
                    const char* who, const std::array<const char*, 3>& names) {
  r.n_enc = encoder_frames(n_mel_frames);
  r.n_tokens = r.n_enc / hp.downsample_factor;
  if (r.n_tokens < 1) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: T_enc=%d too small", who, r.n_enc);
    return false;
  }
  r.mel_in = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames, n_batch), names[0]);
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, r.n_enc), names[1]);
  r.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, r.n_enc, r.n_enc), names[2]);
  return true;
}

// The inputs of a decode pass of n tokens for each of n_batch clips over n_kv cache
// rows, named as `names` lists them (ids, audio, positions, cache rows, mask; no cache
// rows without a name), and its graph of up to `nodes` nodes; false when the graph cannot
// be made.
bool decode_inputs(ggml_context* ctx, DecodeBuild& r, const HParams& hp, int32_t n, int32_t n_batch, int32_t n_kv,
                   const char* who, const std::array<const char*, 5>& names, size_t nodes = 8192) {
  const int64_t rows = int64_t{n} * n_batch;
  r.n_kv = n_kv;
  r.n_batch = n_batch;
  r.graph = seq2seq::new_graph(ctx, nodes, who);
  if (r.graph == nullptr) return false;
  r.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, rows), names[0]);
  r.audio = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.lm.hidden, rows), names[1]);
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, rows), names[2]);
  if (names[3] != nullptr) r.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, n, n_batch), names[3]);
  r.mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, n, 1, n_batch), names[4]);
  return true;
}

// Finishes a decode pass: its logits, their argmax (named `argmax_name`), both outputs
// of the pass's graph, which computes both.
void output_logits(ggml_context* ctx, DecodeBuild& r, ggml_tensor* logits, const char* argmax_name) {
  r.logits = logits;
  r.argmax = named(ggml_argmax(ctx, logits), argmax_name);
  ggml_set_output(r.logits);
  ggml_set_output(r.argmax);
  ggml_build_forward_expand(r.graph, r.argmax);
  ggml_build_forward_expand(r.graph, r.logits);
}

}  // namespace

EncoderBuild build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n_mel_frames,
                                 bool flash) {
  if (ctx == nullptr || n_mel_frames <= 4) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d", n_mel_frames);
    return {};
  }
  EncoderBuild r;
  if (!encoder_inputs(ctx, r, hp, n_mel_frames, 1, "voxtral_realtime encoder",
                      {"enc.mel.in", "enc.positions", "enc.attn_mask"})) {
    return {};
  }
  // Causal stem: all padding on the left, so no frame sees the future.
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, r.mel_in));  // [n, mels]
  x = stem_conv(ctx, ggml_pad_ext(ctx, x, 2, 0, 0, 0, 0, 0, 0, 0), w.conv0, 1);
  x = stem_conv(ctx, ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0), w.conv1, 2);
  x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [D, n_enc]
  r.embedder_out = x = mark_tensor_for_dump(named(x, "enc.embedder.out"));
  char name[64];
  for (size_t l = 0; l < w.enc_blocks.size(); ++l) {
    x = enc_layer(ctx, x, w.enc_blocks[l], hp, r.positions, r.attn_mask, flash, nullptr);
    std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
    r.block_outs.push_back(mark_tensor_for_dump(named(x, name)));
  }
  r.out = r.proj_out = project(ctx, w, hp, x, r.n_tokens, "enc.out", &r.enc_out);
  mark_tensor_for_dump(r.enc_out);
  mark_tensor_for_dump(named(r.out, "proj.out"));
  r.graph = audio_lm::output_graph(ctx, r.out, 8192, "voxtral_realtime encoder", {r.embedder_out, r.enc_out});
  if (r.graph == nullptr) return r;
  audio_lm::expand_all(r.graph, r.block_outs);
  return r;
}

EmbedderChunkBuild build_embedder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                              int32_t n_new_mel) {
  if (ctx == nullptr || n_new_mel < 2 || n_new_mel % 2 != 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new_mel);
    return {};
  }
  const int64_t D = hp.enc_d_model, mels = hp.num_mel_bins;
  EmbedderChunkBuild r;
  r.n_out = n_new_mel / 2;
  r.mel_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, mels, n_new_mel), "enc.mel.chunk.in");
  r.conv0_cache = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, mels, 2), "enc.conv0.cache");
  r.conv1_cache = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 1), "enc.conv1.cache");
  ggml_tensor* m = ggml_cont(ctx, ggml_transpose(ctx, ggml_concat(ctx, r.conv0_cache, r.mel_in, 1)));
  ggml_tensor* c0 = stem_conv(ctx, m, w.conv0, 1);  // [n_new_mel, D]
  ggml_tensor* last = ggml_view_2d(ctx, c0, 1, D, c0->nb[1], static_cast<size_t>(n_new_mel - 1) * c0->nb[0]);
  r.conv1_cache_next = named(ggml_cont(ctx, ggml_reshape_2d(ctx, ggml_cont(ctx, last), D, 1)), "enc.conv1.cache.next");
  ggml_set_output(r.conv1_cache_next);
  ggml_tensor* prev = ggml_reshape_2d(ctx, r.conv1_cache, 1, D);  // one frame, time-major
  ggml_tensor* c1 = stem_conv(ctx, ggml_concat(ctx, prev, c0, 0), w.conv1, 2);
  r.embed_out = named(ggml_cont(ctx, ggml_transpose(ctx, c1)), "enc.embedder.chunk.out");
  r.graph = audio_lm::output_graph(ctx, r.embed_out, 2048, "voxtral_realtime embedder chunk", {r.conv1_cache_next});
  return r;
}

EncoderChunkBuild build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const causal_lm::KvCache& enc_kv, int32_t n_new, int32_t write_slot,
                                            int32_t read_start, int32_t read_len, bool flash) {
  const int64_t n_ctx = enc_kv.n_ctx;
  if (ctx == nullptr || n_new <= 0 || read_len <= 0 || write_slot < 0 || read_start < 0 ||
      n_new % hp.downsample_factor != 0 || n_ctx < int64_t{read_start} + read_len || n_ctx < int64_t{write_slot} + n_new ||
      enc_kv.k == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)", n_new,
            write_slot, read_start, read_len, static_cast<int>(n_ctx));
    return {};
  }
  EncoderChunkBuild r;
  r.n_new = n_new;
  r.read_len = read_len;
  r.n_tokens = n_new / hp.downsample_factor;
  r.graph = seq2seq::new_graph(ctx, 8192, "voxtral_realtime enc-chunk");
  if (r.graph == nullptr) return {};
  r.embed_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, n_new), "enc.chunk.embed_in");
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_new), "enc.chunk.positions");
  r.mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, read_len, n_new), "enc.chunk.mask");
  ggml_tensor* x = r.embed_in;
  for (size_t l = 0; l < w.enc_blocks.size(); ++l) {
    const RingAccess ring{&enc_kv, static_cast<int32_t>(l), write_slot, read_start, read_len, r.graph};
    x = enc_layer(ctx, x, w.enc_blocks[l], hp, r.positions, r.mask, flash, &ring);
  }
  r.proj_out = named(project(ctx, w, hp, x, r.n_tokens, "enc.chunk.enc_out", &r.enc_out), "enc.chunk.proj_out");
  ggml_set_output(r.proj_out);
  ggml_build_forward_expand(r.graph, r.proj_out);
  return r;
}

PrefillBuild build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& kv,
                                 ggml_tensor* ada, int32_t n_tokens, bool flash, bool all_logits) {
  if (!fits_cache(ctx, kv, n_tokens)) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill: invalid arg (T=%d)", n_tokens);
    return {};
  }
  const int64_t H = hp.lm.hidden;
  PrefillBuild r;
  r.t_prompt = r.n_audio = n_tokens;
  r.input_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.input_ids");
  r.audio_in = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, n_tokens), "dec.audio_in");
  r.positions = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.positions");
  r.attn_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_tokens, n_tokens), "dec.attn_mask");
  r.graph = seq2seq::new_graph(ctx, 16384, "voxtral_realtime prefill");
  if (r.graph == nullptr) return {};
  ggml_tensor* e = ggml_get_rows(ctx, w.decoder.token_embd, r.input_ids);
  r.token_emb = mark_tensor_for_dump(named(e, "dec.token_emb"));
  ggml_tensor* x = r.audio_injected = mark_tensor_for_dump(named(ggml_add(ctx, e, r.audio_in), "dec.audio_injected"));
  const int n = static_cast<int>(w.decoder.layers.size());
  char buf[64];
  causal_lm::BlockOpts opts;
  opts.flash = flash;
  x = dec_layers(ctx, w, hp, ada, x, [&](ggml_tensor* y, const causal_lm::BlockView& v, const causal_lm::BlockParams& p,
                                         int l) {
    y = causal_lm::block_prefill(ctx, r.graph, y, v, p, kv, l, n_tokens, r.attn_mask, r.positions, opts);
    if (y == nullptr) return y;
    std::snprintf(buf, sizeof buf, "dec.block.%d.out", l);
    if (l == 0) r.block0_out = mark_tensor_for_dump(named(y, buf));
    if (l == n / 2) {
      r.block_mid_out = mark_tensor_for_dump(named(y, buf));
    } else if (l == n - 1) {
      r.block_last_out = mark_tensor_for_dump(named(y, buf));
    }
    return y;
  });
  if (x == nullptr) return {};
  if (all_logits) {
    r.logits_all = named(head(ctx, w, hp, x, &r.out_before_head), "dec.logits_all");
    r.logits = r.logits_all;
  } else {
    ggml_tensor* col = ggml_view_2d(ctx, x, H, 1, x->nb[1], static_cast<size_t>(n_tokens - 1) * x->nb[1]);
    r.logits = named(ggml_reshape_1d(ctx, head(ctx, w, hp, col, &r.out_before_head), hp.lm.vocab), "dec.logits_raw");
  }
  mark_tensor_for_dump(named(r.out_before_head, "dec.out_before_head"));
  ggml_set_output(r.logits);
  ggml_build_forward_expand(r.graph, r.logits);
  audio_lm::expand_all(
      r.graph, {r.token_emb, r.audio_injected, r.block0_out, r.block_mid_out, r.block_last_out, r.out_before_head});
  return r;
}

StepBuild build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& kv,
                           ggml_tensor* ada, int32_t max_n_kv, bool flash) {
  if (!fits_cache(ctx, kv, max_n_kv)) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step: invalid arg (max_n_kv=%d)", max_n_kv);
    return {};
  }
  StepBuild r;
  if (!decode_inputs(ctx, r, hp, 1, 1, max_n_kv, "voxtral_realtime step",
                     {"step.input_id", "step.audio_in", "step.position", "step.kv_idx", "step.mask"})) {
    return {};
  }
  ggml_tensor* x = dec_layers(
      ctx, w, hp, ada, embed(ctx, w, r.input_ids, r.audio),
      [&](ggml_tensor* y, const causal_lm::BlockView& v, const causal_lm::BlockParams& p, int l) {
        return causal_lm::block_step(ctx, r.graph, y, v, p, kv, l, max_n_kv, r.mask, r.positions, r.kv_idx, flash);
      });
  if (x == nullptr) return {};
  output_logits(ctx, r, named(ggml_reshape_1d(ctx, head(ctx, w, hp, x, nullptr), hp.lm.vocab), "step.logits"),
                "step.argmax");
  return r;
}

VerifyBuild build_verify_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& kv,
                               ggml_tensor* ada, int32_t n_verify, int32_t max_n_kv, bool flash) {
  if (n_verify <= 0 || !fits_cache(ctx, kv, max_n_kv)) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", n_verify, max_n_kv);
    return {};
  }
  VerifyBuild r;
  r.n_verify = n_verify;
  if (!decode_inputs(ctx, r, hp, n_verify, 1, max_n_kv, "voxtral_realtime verify",
                     {"verify.input_ids", "verify.audio", "verify.positions", "verify.kv_idx", "verify.mask"})) {
    return {};
  }
  ggml_tensor* x = dec_layers(ctx, w, hp, ada, embed(ctx, w, r.input_ids, r.audio),
                              [&](ggml_tensor* y, const causal_lm::BlockView& v, const causal_lm::BlockParams& p, int l) {
                                return causal_lm::block_step_n(ctx, r.graph, y, v, p, kv, l, n_verify, max_n_kv, r.mask,
                                                               r.positions, r.kv_idx, flash);
                              });
  if (x == nullptr) return {};
  output_logits(ctx, r, named(head(ctx, w, hp, x, nullptr), "verify.logits"), "verify.argmax");
  return r;
}

EncoderBuildBatched build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                int32_t n_mel_frames, int32_t n_batch, bool flash) {
  if (ctx == nullptr || n_mel_frames <= 4 || n_batch <= 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)",
            n_mel_frames, n_batch);
    return {};
  }
  EncoderBuildBatched r;
  r.n_batch = n_batch;
  if (!encoder_inputs(ctx, r, hp, n_mel_frames, n_batch, "voxtral_realtime encoder(batched)",
                      {"enc.mel.in.batched", "enc.positions.batched", "enc.attn_mask.batched"})) {
    return {};
  }
  const int64_t mels = hp.num_mel_bins, D = hp.enc_d_model;
  const int n_enc = r.n_enc, n_tokens = r.n_tokens;
  // The stem clip by clip (its convolutions are one-sequence), then every layer over
  // all clips at once.
  ggml_tensor* x = nullptr;
  for (int32_t b = 0; b < n_batch; ++b) {
    ggml_tensor* mel = ggml_view_2d(ctx, r.mel_in, mels, n_mel_frames, r.mel_in->nb[1],
                                    static_cast<size_t>(b) * r.mel_in->nb[2]);
    ggml_tensor* c = ggml_cont(ctx, ggml_transpose(ctx, mel));  // [n, mels]
    c = stem_conv(ctx, ggml_pad_ext(ctx, c, 2, 0, 0, 0, 0, 0, 0, 0), w.conv0, 1);
    c = stem_conv(ctx, ggml_pad_ext(ctx, c, 1, 0, 0, 0, 0, 0, 0, 0), w.conv1, 2);
    c = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_transpose(ctx, c)), D, n_enc, 1);
    x = x == nullptr ? c : ggml_concat(ctx, x, c, 2);
  }
  for (const EncBlock& blk : w.enc_blocks) x = enc_layer(ctx, x, blk, hp, r.positions, r.attn_mask, flash, nullptr);
  ggml_tensor* e = ggml_cont(ctx, rms(ctx, x, w.enc_final_norm, hp.enc_rms_norm_eps));
  const int64_t used = int64_t{n_tokens} * hp.downsample_factor;
  if (used < n_enc) e = ggml_cont(ctx, ggml_view_3d(ctx, e, D, used, n_batch, e->nb[1], e->nb[2], 0));
  ggml_tensor* stacked = ggml_reshape_3d(ctx, e, hp.proj_input_dim, n_tokens, n_batch);
  r.out = named(ggml_mul_mat(ctx, w.proj_linear_2, ggml_gelu_erf(ctx, ggml_mul_mat(ctx, w.proj_linear_1, stacked))),
                "proj.out.batched");
  r.graph = audio_lm::output_graph(ctx, r.out, 8192, "voxtral_realtime encoder(batched)");
  if (r.graph == nullptr) return {};
  return r;
}

PrefillBuildBatched build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                const causal_lm::KvCache& kv, ggml_tensor* ada, int32_t n_tokens,
                                                int32_t n_batch, bool flash) {
  if (!batched_fits(ctx, kv, n_tokens, n_batch, flash, "voxtral_realtime prefill(batched)", "T_prompt")) return {};
  PrefillBuildBatched r;
  if (!decode_inputs(ctx, r, hp, n_tokens, n_batch, n_tokens, "voxtral_realtime prefill(batched)",
                     {"dec.batched.input_ids", "dec.batched.audio_dense", "dec.batched.positions", nullptr,
                      "dec.batched.mask"},
                     16384)) {
    return {};
  }
  r.last_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, n_batch), "dec.batched.last_idx");
  ggml_tensor* x = batched_layers(
      ctx, w, hp, ada, r, n_tokens, n_batch,
      [&](ggml_tensor* y, const causal_lm::BlockView& v, const causal_lm::BlockParams& p, int l) {
        return causal_lm::block_prefill_batched(ctx, r.graph, y, v, p, kv, l, n_tokens, r.mask, r.positions, true);
      });
  if (x == nullptr) return {};
  ggml_tensor* last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, r.last_idx), hp.lm.hidden, n_batch);
  output_logits(ctx, r, head(ctx, w, hp, last, nullptr), "dec.batched.argmax");
  return r;
}

StepBuildBatched build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                          const causal_lm::KvCache& kv, ggml_tensor* ada, int32_t max_n_kv,
                                          int32_t n_batch, bool flash) {
  if (!batched_fits(ctx, kv, max_n_kv, n_batch, flash, "voxtral_realtime step(batched)", "max_n_kv")) return {};
  StepBuildBatched r;
  if (!decode_inputs(ctx, r, hp, 1, n_batch, max_n_kv, "voxtral_realtime step(batched)",
                     {"step.batched.input_ids", "step.batched.audio_in", "step.batched.position", "step.batched.kv_idx",
                      "step.batched.mask"})) {
    return {};
  }
  ggml_tensor* x = batched_layers(
      ctx, w, hp, ada, r, 1, n_batch,
      [&](ggml_tensor* y, const causal_lm::BlockView& v, const causal_lm::BlockParams& p, int l) {
        return causal_lm::block_step_batched(ctx, r.graph, y, v, p, kv, l, max_n_kv, r.mask, r.positions, r.kv_idx,
                                             true);
      });
  if (x == nullptr) return {};
  output_logits(ctx, r, head(ctx, w, hp, ggml_reshape_2d(ctx, x, hp.lm.hidden, n_batch), nullptr),
                "step.batched.argmax");
  return r;
}

}  // namespace transcribe::voxtral_realtime

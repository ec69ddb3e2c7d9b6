#include "engine/families/moonshine/run.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "engine/core/log.h"
#include "engine/core/seq2seq.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/moonshine/graphs.h"
#include "ggml-alloc.h"

namespace transcribe::moonshine {

namespace {

constexpr size_t kEncoderCtx = size_t{8} << 20;
constexpr size_t kCrossCtx = size_t{4} << 20;
constexpr size_t kTokenCtx = size_t{4} << 20;
constexpr size_t kStepCtx = size_t{8} << 20;

transcribe_status oom(const char* msg) { return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s", msg); }
transcribe_status oom(const char* who, const char* what) {
  return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s: %s", who, what);
}
transcribe_status graph_fault(const char* fmt, auto... args) { return log_error(TRANSCRIBE_ERR_GGUF, fmt, args...); }

using seq2seq::alloc_graph;
using seq2seq::compute_graph;

int32_t host_argmax(const std::vector<float>& row) {
  if (row.size() < 2) return 0;
  size_t best = 0;
  for (size_t i = 1; i < row.size(); ++i) {
    if (row[i] > row[best]) best = i;
  }
  return static_cast<int32_t>(best);
}

void dump_encoder(const EncoderBuild& e) {
  if (!debug::enabled()) return;
  debug::dump_tensor("enc.audio.in", e.audio, "encoder.audio.in");
  debug::dump_tensor("enc.conv1.out", e.conv1, "encoder.conv1");
  debug::dump_tensor("enc.groupnorm.out", e.groupnorm, "encoder.groupnorm");
  debug::dump_tensor("enc.conv2.out", e.conv2, "encoder.conv2");
  debug::dump_tensor("enc.conv3.out", e.conv3, "encoder.conv3");
  debug::dump_blocks("enc", "encoder", e.blocks);
  debug::dump_tensor("enc.final", e.out, "encoder.final");
}

void fill_ramp(std::vector<int32_t>& v, int32_t n) {
  v.resize(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
}

}  // namespace

int32_t step_n_kv(int32_t max_position_embeddings, int32_t cache_n_ctx) {
  return std::min(batch_n_kv(max_position_embeddings), cache_n_ctx);
}

int32_t batch_n_kv(int32_t max_position_embeddings) {
  int64_t n = 64;
  while (n < max_position_embeddings) n *= 2;
  return static_cast<int32_t>(std::min<int64_t>(n, std::numeric_limits<int32_t>::max()));
}

std::string transcript_text(const Tokenizer& vocab, const std::vector<int32_t>& tokens) {
  std::string text = vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  return text;
}

ggml_type kv_type_of(const transcribe_session& s) { return kv_cache_element_type(s.kv_type, GGML_TYPE_F32); }

transcribe_status encode(MoonshineSession& s, const float* samples, int n, std::vector<float>& out, int32_t& t_enc,
                         int64_t* compute_us, bool batch) {
  const MoonshineModel& m = *model_of(&s);
  if (!ensure_compute_ctx(s, kEncoderCtx)) {
    return oom(batch ? "moonshine encode: compute context allocation failed — out of memory."
                     : "moonshine run: compute context allocation failed (encoder) — out of memory.");
  }
  const EncoderBuild e = build_encoder_graph(s.compute_ctx, m.w, m.hp, n, s.flash_enc);
  if (e.audio == nullptr || e.out == nullptr || e.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  ggml_backend_sched_t sched = ensure_sched(s);
  if (sched == nullptr) {
    if (batch) return TRANSCRIBE_ERR_GGUF;
    return graph_fault("moonshine run: ggml_backend_sched_new failed");
  }
  if (!alloc_graph(sched, e.graph)) {
    return oom(batch ? "moonshine encode: encoder graph allocation failed — out of memory."
                     : "moonshine run: encoder graph allocation failed — out of memory.");
  }
  std::vector<int32_t> pos;
  fill_ramp(pos, e.t_enc);
  ggml_backend_tensor_set(e.audio, samples, 0, static_cast<size_t>(n) * sizeof(float));
  ggml_backend_tensor_set(e.pos, pos.data(), 0, pos.size() * sizeof(int32_t));
  configure_sched_n_threads(sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  if (!compute_graph(sched, e.graph)) {
    if (batch) return TRANSCRIBE_ERR_GGUF;
    return graph_fault("moonshine run: encoder compute failed");
  }
  if (compute_us != nullptr) *compute_us += ggml_time_us() - t0;
  if (!batch) dump_encoder(e);
  out.assign(static_cast<size_t>(m.hp.dec.d_model) * static_cast<size_t>(e.t_enc), 0.0f);
  ggml_backend_tensor_get(e.out, out.data(), 0, out.size() * sizeof(float));
  t_enc = e.t_enc;
  return TRANSCRIBE_OK;
}

transcribe_status prepare_single_cache(MoonshineKvCache& c, ggml_backend_t backend, const MoonshineHParams& hp,
                                       int32_t t_enc, ggml_type type, const char* who) {
  const int32_t n_ctx = hp.max_position_embeddings < 1 ? 512 : hp.max_position_embeddings;
  if (c.buffer != nullptr && c.n_batch == 1 && c.n_cross == t_enc && c.n_ctx == n_ctx) {
    c.n_past = 0;
    c.cross_ready = false;
    return TRANSCRIBE_OK;
  }
  c.free();
  if (!kv_cache_init(c, backend, n_ctx, t_enc, hp.dec.d_model, hp.dec.n_layers, type)) {
    return oom(who, "KV cache allocation failed — out of memory.");
  }
  return TRANSCRIBE_OK;
}

transcribe_status fill_cross_cache(GraphSession& s, ggml_backend_sched_t sched, const MoonshineWeights& w,
                                   const MoonshineHParams& hp, MoonshineKvCache& cache, const float* frames,
                                   int32_t t_enc, const char* who) {
  if (!renew_graph_ctx(s.compute_ctx, kCrossCtx)) {
    return oom(who, "compute context allocation failed (cross_kv) — out of memory.");
  }
  const CrossKvBuild x = build_cross_kv_graph(s.compute_ctx, w, hp, cache, t_enc);
  if (x.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!alloc_graph(sched, x.graph)) return oom(who, "cross_kv graph allocation failed — out of memory.");
  const size_t n = static_cast<size_t>(hp.dec.d_model) * static_cast<size_t>(t_enc);
  ggml_backend_tensor_set(x.enc_in, frames, 0, n * sizeof(float));
  if (!compute_graph(sched, x.graph)) return graph_fault("%s: cross_kv compute failed", who);
  cache.cross_ready = true;
  return TRANSCRIBE_OK;
}

transcribe_status TokenDecoder::step(int32_t c, int32_t t, bool full, const char* dump_name, int32_t& next,
                                     const std::function<void(const DecoderBuild&)>& on_full) {
  if (!renew_graph_ctx(s.compute_ctx, kTokenCtx)) {
    return oom(who, "compute context allocation failed (step) — out of memory.");
  }
  const DecoderBuild d = build_decoder_graph_kv(s.compute_ctx, w, hp, cache, 1, c, t_enc, !full, flash);
  if (d.out == nullptr || d.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!alloc_graph(sched, d.graph)) return oom(who, "step graph allocation failed — out of memory.");
  ggml_backend_tensor_set(d.token_ids, &t, 0, sizeof t);
  ggml_backend_tensor_set(d.pos, &c, 0, sizeof c);
  if (!compute_graph(sched, d.graph)) return graph_fault("%s: decoder compute failed (n_past=%d)", who, c);
  if (full && on_full) on_full(d);
  if (!full && dump_name != nullptr) debug::dump_tensor(dump_name, d.out, "decoder.logits_raw.gen");
  if (d.argmax != nullptr) {
    ggml_backend_tensor_get(d.argmax, &next, 0, sizeof next);
  } else {
    std::vector<float> row(static_cast<size_t>(d.out->ne[0]));
    const size_t last_row = static_cast<size_t>(d.out->ne[1] - 1) * d.out->nb[1];
    ggml_backend_tensor_get(d.out, row.data(), last_row, row.size() * sizeof(float));
    next = host_argmax(row);
  }
  count = c + 1;
  cache.n_past = count;
  return TRANSCRIBE_OK;
}

transcribe_status TokenDecoder::start(bool full, std::vector<int32_t>& tokens,
                                      const std::function<void(const DecoderBuild&)>& on_full) {
  if (auto st = step(0, hp.decoder_start_token_id, full, nullptr, last, on_full)) return st;
  if (last != hp.eos_token_id) tokens.push_back(last);
  return TRANSCRIBE_OK;
}

transcribe_status TokenDecoder::continue_until(int32_t cap, bool dump, std::vector<int32_t>& tokens) {
  while (last != hp.eos_token_id && count < cap) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    int32_t next = 0;
    const char* dump_name = dump && count == 20 ? "dec.logits_raw.gen20" : nullptr;
    if (auto st = step(count, last, false, dump_name, next)) return st;
    last = next;
    if (next != hp.eos_token_id) tokens.push_back(next);
  }
  return TRANSCRIBE_OK;
}

namespace {

// Decoding of one utterance after the encoder: the per-token graphs or the reusable
// step graph, from the start token to end-of-stream or the position cap.
class Decoder {
 public:
  Decoder(MoonshineSession& s, const MoonshineModel& m)
      : s_(s), m_(m), hp_(m.hp),
        td_{s, s.sched, m.w, m.hp, s.cache, s.enc_t, s.flash_dec, "moonshine run"} {}

  transcribe_status run(std::vector<int32_t>& tokens, bool& truncated) {
    if (auto st = td_.start(true, tokens, [](const DecoderBuild& d) { seq2seq::dump_decoder(d); })) return st;
    // The step graph is built and allocated once and computed per token on every backend:
    // rebuilding a graph per token cost more than the token's arithmetic on the CPU. Only
    // tensor dumps, which name each token's own graph, take the per-token graphs.
    const transcribe_status st =
        debug::enabled() ? td_.continue_until(hp_.max_position_embeddings, true, tokens) : step_path(tokens);
    if (st != TRANSCRIBE_OK) return st;
    truncated = td_.last != hp_.eos_token_id;
    return TRANSCRIBE_OK;
  }

 private:
  transcribe_status step_path(std::vector<int32_t>& tokens) {
    int32_t& count = td_.count;
    int32_t& last = td_.last;
    const int32_t n_kv = step_n_kv(hp_.max_position_embeddings, s_.cache.n_ctx);
    if (!ensure_compute_ctx(s_, kStepCtx)) {
      return oom("moonshine run: compute context allocation failed (step) — out of memory.");
    }
    const StepBuild g = build_step_graph(s_.compute_ctx, m_.w, hp_, s_.cache, n_kv, s_.enc_t, s_.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return graph_fault("moonshine run: build_step_graph failed");
    if (!alloc_graph(s_.sched, g.graph)) return oom("moonshine run: step graph allocation failed — out of memory.");
    std::vector<ggml_fp16_t> mask = seq2seq::step_mask(n_kv, count);
    // A small decoder's step runs on the thread count its own times choose (one on a
    // busy machine, where waking the others at every node costs more than a node's
    // arithmetic; two on an idle one); a large one's on all of them.
    const int all = configure_sched_n_threads(nullptr, s_.n_threads);
    step_threads::StepThreads& chooser = s_.step_threads;
    if (step_n_threads(graph_weight_bytes(g.graph), all) > 1) {
      step_threads::begin_pass(chooser, all, false);
    } else {
      step_threads::begin_pass(chooser, step_threads::same_floats_on_any_threads(g.graph) ? all : 1, true);
    }
    struct RestoreThreads {
      MoonshineSession& s;
      ~RestoreThreads() { configure_sched_n_threads(s.sched, s.n_threads); }
    } restore{s_};
    while (last != hp_.eos_token_id && count < hp_.max_position_embeddings) {
      if (s_.should_abort()) return TRANSCRIBE_ERR_ABORTED;
      if (count >= n_kv) {
        log_msg(TRANSCRIBE_LOG_INFO, "moonshine run: hit max_n_kv=%d at n_past=%d", n_kv, count);
        break;
      }
      seq2seq::feed_step(g, last, count, mask);
      configure_sched_n_threads(s_.sched, step_threads::threads(chooser));
      const int64_t switches = step_threads::preemptions();
      const int64_t t0 = ggml_time_us();
      if (!compute_graph(s_.sched, g.graph)) {
        return graph_fault("moonshine run: step compute failed (n_past=%d)", count);
      }
      const int64_t us = ggml_time_us() - t0;
      const bool pre = step_threads::preemptions() != switches;
      step_threads::record(chooser, us, pre);
      s_.cache.n_past = ++count;
      int32_t next = 0;
      ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
      last = next;
      if (next != hp_.eos_token_id) tokens.push_back(next);
    }
    return TRANSCRIBE_OK;
  }

  MoonshineSession& s_;
  const MoonshineModel& m_;
  const MoonshineHParams& hp_;
  TokenDecoder td_;
};

// The cross-attention cache for the session's encoder output.
transcribe_status prepare_cache(MoonshineSession& s, const MoonshineModel& m) {
  if (auto st = prepare_single_cache(s.cache, m.plan.primary, m.hp, s.enc_t, kv_type_of(s), "moonshine run")) return st;
  return fill_cross_cache(s, s.sched, m.w, m.hp, s.cache, s.enc_out.data(), s.enc_t, "moonshine run");
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params*) {
  const MoonshineModel* m = model_of(session);
  if (session == nullptr || samples == nullptr || n <= 0 || m == nullptr || m->plan.backends.empty()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto& s = static_cast<MoonshineSession&>(*session);
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  debug::init();
  s.clear_result();
  s.features_us = s.encode_us = s.decode_us = 0;
  const int64_t t0 = ggml_time_us();

  if (auto st = encode(s, samples, n, s.enc_out, s.enc_t, nullptr, false)) return st;
  if (auto st = prepare_cache(s, *m)) return st;
  s.encode_us = ggml_time_us() - t0;
  const int64_t t1 = ggml_time_us();

  std::vector<int32_t> tokens;
  bool truncated = false;
  if (auto st = Decoder(s, *m).run(tokens, truncated)) return st;
  if (truncated) {
    s.truncated = true;
    log_msg(TRANSCRIBE_LOG_WARN,
            "moonshine run: output truncated at %d tokens — decode reached the position cap (%d) before "
            "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. See "
            "transcribe_capabilities.max_audio_ms.",
            static_cast<int>(tokens.size()), m->hp.max_position_embeddings);
  }
  s.decode_us = ggml_time_us() - t1;

  if (!tokens.empty()) {
    const std::string text = transcript_text(m->vocab, tokens);
    s.segments.push_back({text, 0, 0, 0, 0, 0, 0});
    s.text = text;
    s.timestamp_kind = 0;
    s.valid = true;
  }
  return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::moonshine

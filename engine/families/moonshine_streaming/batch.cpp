#include "engine/families/moonshine_streaming/batch.h"

#include <algorithm>
#include <cmath>

#include "engine/core/backends.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/moonshine/batch.h"
#include "engine/families/moonshine/graphs.h"
#include "engine/families/moonshine_streaming/graphs.h"
#include "engine/families/moonshine_streaming/model.h"
#include "engine/families/moonshine_streaming/run.h"

namespace transcribe::moonshine_streaming {

int32_t batch_cap(int32_t max_position_embeddings) { return std::min(max_position_embeddings, 2048); }

int32_t first_window(int32_t cap) {
  const int32_t limit = std::min(64, cap);
  int32_t w = 1;
  while (w * 2 <= limit) w *= 2;
  return w;
}

int32_t grown_window(int32_t w, int32_t i, int32_t cap) {
  if (i < w) return w;
  int64_t n = w;
  while (n <= i) n *= 2;
  return static_cast<int32_t>(std::min<int64_t>(n, cap));
}

namespace {

constexpr size_t kCrossCtx = size_t{8} << 20;
constexpr size_t kStepCtx = size_t{16} << 20;

transcribe_status one_at_a_time(MoonshineStreamingSession& s, const float* const* samples, const int* lengths,
                                int n) {
  for (int i = 0; i < n; ++i) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    transcribe_status st = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (samples[i] != nullptr && lengths[i] > 0) {
      s.truncated = false;
      st = run(&s, samples[i], lengths[i], nullptr);
    }
    // A clip cut off by its budget keeps the text it has, as the lockstep path does.
    if (st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
      s.batch_results.push_back(s.capture_result(st));
    } else {
      transcribe_session::ResultSet r;
      r.status = st;
      s.batch_results.push_back(std::move(r));
    }
  }
  return TRANSCRIBE_OK;
}

struct Clip {
  bool accepted = false;
  std::vector<float> adapted;
  int32_t t = 0;
  bool finished = false;
  std::vector<int32_t> tokens;
  int32_t last = 0;
};

transcribe_status lockstep(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* const* samples,
                           const int* lengths, int n) {
  const MoonshineStreamingHParams& hp = m.hp;
  debug::init();
  const int64_t enc0 = ggml_time_us();
  std::vector<Clip> clips(static_cast<size_t>(n));
  int32_t t_max = 0;
  for (int i = 0; i < n; ++i) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    Clip& c = clips[static_cast<size_t>(i)];
    if (samples[i] == nullptr || lengths[i] <= 0) continue;
    const std::vector<float> pcm = right_pad_pcm(samples[i], lengths[i], hp.frame_len);
    if (check_positions(m, encoder_frames(static_cast<int64_t>(pcm.size()), hp.frame_len)) != TRANSCRIBE_OK) continue;
    std::vector<float> enc;
    int32_t t = 0;
    if (encode_window_to_host(s, m, pcm.data(), static_cast<int>(pcm.size()), false, enc, t) != TRANSCRIBE_OK ||
        t <= 0) {
      continue;
    }
    const transcribe_status st = apply_adapter_window(s, m, enc.data(), t, 0, false, c.adapted);
    if (st == TRANSCRIBE_ERR_ABORTED) return st;
    if (st != TRANSCRIBE_OK) continue;
    c.accepted = true;
    c.t = t;
    t_max = std::max(t_max, t);
  }
  const int64_t enc1 = ggml_time_us();
  if (t_max < 1) {
    for (int i = 0; i < n; ++i) {
      transcribe_session::ResultSet r;
      r.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      s.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_OK;
  }
  const int32_t cap = batch_cap(hp.max_position_embeddings);
  const int64_t d = hp.dec_d_model;
  MoonshineStreamingKvCache& cache = s.cache;
  if (cache.buffer != nullptr && cache.n_batch == n && cache.n_cross == t_max && cache.n_ctx == cap) {
    ggml_backend_buffer_clear(cache.buffer, 0);
    cache.n_past = 0;
    cache.cross_ready = false;
  } else {
    cache.free();
    if (!moonshine_streaming::kv_cache_init_batched(cache, m.plan.primary, cap, t_max, hp.dec_d_model, hp.dec_n_layers, n,
                               kv_type_of(s))) {
      log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming run_batch: batched KV cache allocation failed — out of memory.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  const int64_t dec0 = ggml_time_us();
  ggml_backend_sched_t sched = ensure_sched(s);
  if (sched == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!ensure_compute_ctx(s, kCrossCtx)) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "moonshine_streaming run_batch: compute context allocation failed (cross_kv) — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const moonshine::CrossKvBuild x =
      moonshine::build_cross_kv_graph_batched(s.compute_ctx, m.w.dec, m.dec_hp, cache, t_max, n);
  if (x.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!alloc_graph(sched, x.graph)) {
    log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming run_batch: cross_kv graph allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  {
    std::vector<float> in(static_cast<size_t>(d * t_max * n), 0.0f);
    for (int i = 0; i < n; ++i) {
      const Clip& c = clips[static_cast<size_t>(i)];
      if (c.accepted) std::copy(c.adapted.begin(), c.adapted.end(), in.begin() + static_cast<ptrdiff_t>(i * t_max * d));
    }
    ggml_backend_tensor_set(x.enc_in, in.data(), 0, in.size() * sizeof(float));
  }
  if (!compute_graph(sched, x.graph)) return TRANSCRIBE_ERR_GGUF;
  cache.cross_ready = true;

  std::vector<int32_t> frames(static_cast<size_t>(n));
  std::vector<uint8_t> active(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    frames[static_cast<size_t>(i)] = clips[static_cast<size_t>(i)].t;
    active[static_cast<size_t>(i)] = clips[static_cast<size_t>(i)].accepted ? 1 : 0;
  }
  const std::vector<ggml_fp16_t> cross_mask = moonshine::cross_mask_rows(frames, active, t_max);
  const ggml_fp16_t hidden = ggml_fp32_to_fp16(-INFINITY), visible = ggml_fp32_to_fp16(0.0f);
  int32_t w = first_window(cap);
  moonshine::StepBuildBatched g;
  auto build = [&](int32_t width) -> bool {
    if (!ensure_compute_ctx(s, kStepCtx)) {
      log_msg(TRANSCRIBE_LOG_ERROR,
              "moonshine_streaming run_batch: compute context allocation failed (step) — out of memory.");
      return false;
    }
    g = moonshine::build_step_graph_batched(s.compute_ctx, m.w.dec, m.dec_hp, cache, width, t_max, n, true);
    if (g.graph == nullptr || g.argmax == nullptr) return false;
    if (!alloc_graph(sched, g.graph)) {
      log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming run_batch: step graph allocation failed — out of memory.");
      return false;
    }
    ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    return true;
  };
  if (!build(w)) return TRANSCRIBE_ERR_GGUF;
  std::vector<ggml_fp16_t> self_mask(static_cast<size_t>(w) * n, hidden);
  std::vector<int32_t> input(static_cast<size_t>(n), hp.decoder_start_token_id);
  for (Clip& c : clips) c.finished = !c.accepted;
  auto step = [&](int32_t i) -> bool {
    std::vector<int32_t> pos(static_cast<size_t>(n), i);
    std::vector<int64_t> rows(static_cast<size_t>(n), i);
    for (int b = 0; b < n; ++b) self_mask[static_cast<size_t>(b) * w + i] = visible;
    ggml_backend_tensor_set(g.token_ids, input.data(), 0, input.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.pos, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.self_mask, self_mask.data(), 0, self_mask.size() * sizeof(ggml_fp16_t));
    if (!compute_graph(sched, g.graph)) return false;
    std::vector<int32_t> next(static_cast<size_t>(n));
    ggml_backend_tensor_get(g.argmax, next.data(), 0, next.size() * sizeof(int32_t));
    for (size_t b = 0; b < clips.size(); ++b) {
      Clip& c = clips[b];
      if (c.finished) continue;
      c.last = next[b];
      if (c.last == hp.eos_token_id) {
        c.finished = true;
      } else {
        c.tokens.push_back(c.last);
      }
    }
    return true;
  };
  auto grow = [&](int32_t i) -> bool {
    const int32_t nw = grown_window(w, i, cap);
    if (nw == w) return true;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(nw) * n, hidden);
    for (int b = 0; b < n; ++b) {
      for (int32_t p = 0; p < i; ++p) mask[static_cast<size_t>(b) * nw + p] = visible;
    }
    self_mask = std::move(mask);
    w = nw;
    return build(w);
  };
  if (!step(0)) return TRANSCRIBE_ERR_GGUF;
  for (int32_t i = 1; i < cap; ++i) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (std::all_of(clips.begin(), clips.end(), [](const Clip& c) { return c.finished; })) break;
    if (!grow(i)) return TRANSCRIBE_ERR_GGUF;
    for (size_t b = 0; b < clips.size(); ++b) {
      input[b] = clips[b].finished ? hp.eos_token_id : clips[b].last;
    }
    if (!step(i)) return TRANSCRIBE_ERR_GGUF;
  }
  const int64_t dec1 = ggml_time_us();
  int accepted = 0, unfinished = 0;
  for (const Clip& c : clips) {
    accepted += c.accepted ? 1 : 0;
    unfinished += c.accepted && !c.finished ? 1 : 0;
  }
  if (unfinished > 0) {
    s.truncated = true;
    log_msg(TRANSCRIBE_LOG_WARN,
            "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
            "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. See "
            "transcribe_capabilities.max_audio_ms.",
            unfinished, n, cap);
  }
  const int64_t a = std::max(1, accepted);
  for (const Clip& c : clips) {
    transcribe_session::ResultSet r;
    if (!c.accepted) {
      r.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    } else {
      r.text = transcript_text(m, c.tokens);
      r.segments.push_back({r.text, 0, 0, 0, 0, 0, 0});
      r.valid = true;
      r.status = c.finished ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
      r.encode_us = (enc1 - enc0) / a;
      r.decode_us = (dec1 - dec0) / a;
    }
    s.batch_results.push_back(std::move(r));
  }
  if (env::flag("TRANZODEZO_PERF_DEBUG")) {
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms (serial "
            "x%d)  decode=%.1fms (batched)",
            n, t_max, w, cap, static_cast<double>(enc1 - enc0) / 1000.0, n, static_cast<double>(dec1 - dec0) / 1000.0);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params*) {
  if (session == nullptr || samples == nullptr || lengths == nullptr || n <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const MoonshineStreamingModel* m = model_of(session);
  if (m == nullptr || m->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<MoonshineStreamingSession&>(*session);
  const int32_t kind = m->plan.primary_kind;
  const bool serial = !s.lockstep_batches &&
                      (kind == kind_none || kind == kind_cpu || kind == kind_accel || n == 1 || debug::enabled());
  if (serial) return one_at_a_time(s, samples, lengths, n);
  return lockstep(s, *m, samples, lengths, n);
}

}  // namespace transcribe::moonshine_streaming

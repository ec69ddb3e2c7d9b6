#include "engine/families/moonshine_streaming/stream.h"

#include <algorithm>

#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/moonshine_streaming/graphs.h"
#include "engine/families/moonshine_streaming/run.h"

namespace transcribe::moonshine_streaming {

namespace {

constexpr uint32_t kStreamKind = TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_KIND;
constexpr size_t kCommitCtx = size_t{8} << 20;

const transcribe_moonshine_streaming_stream_ext* ext_of(const transcribe_stream_params* sp) {
  return sp == nullptr ? nullptr : static_cast<const transcribe_moonshine_streaming_stream_ext*>(sp->ext);
}

void fill_final_update(MoonshineStreamingSession& s, transcribe_stream_update* u, bool changed) {
  s.stream.audio_committed_us = s.stream.audio_received_us;
  fill_stream_update(s, changed, u);
}

}  // namespace

int32_t partial_interval_frames(int32_t interval_ms, int32_t samples_per_frame) {
  const int64_t ms = interval_ms == -1 ? 240 : interval_ms;
  const int64_t den = int64_t{samples_per_frame} * 1000;
  if (den <= 0) return 1;
  const int64_t frames = (ms * 16000 + den - 1) / den;
  return static_cast<int32_t>(std::max<int64_t>(1, frames));
}

int32_t left_context(const MoonshineStreamingHParams& hp) {
  int32_t n = 0;
  for (size_t i = 0; i + 1 < hp.sliding_windows.size(); i += 2) n += std::max(hp.sliding_windows[i], 1) - 1;
  return n;
}

int32_t right_context(const MoonshineStreamingHParams& hp) {
  int32_t n = 0;
  for (size_t i = 0; i + 1 < hp.sliding_windows.size(); i += 2) n += std::max(hp.sliding_windows[i + 1], 1) - 1;
  return n;
}

int32_t stable_token_prefix_from_history(MoonshineStreamingSession& s, const std::vector<int32_t>& ids) {
  s.history.push_back(ids);
  while (s.history.size() > 3) s.history.pop_front();
  if (s.history.size() < 3) return 0;
  size_t n = std::min({s.history[0].size(), s.history[1].size(), s.history[2].size()});
  size_t p = 0;
  while (p < n && s.history[0][p] == s.history[1][p] && s.history[1][p] == s.history[2][p]) ++p;
  return static_cast<int32_t>(p);
}

namespace {

transcribe_status flush_stable_frames(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t a,
                                      int32_t c, int32_t f, int32_t e) {
  if (e <= f || a < 0 || f < a || e > c) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // The adapter's position table ends at max_position_embeddings.
  if (auto st = check_positions(m, e)) return st;
  const int64_t spf = s.samples_per_frame;
  const int32_t h = std::min(a, s.stem_ctx);
  const int32_t first = a - h;
  const int64_t start = first * spf;
  if (start < s.pcm_start) {
    return log_error(TRANSCRIBE_ERR_GGUF,
                     "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
                     static_cast<long long>(start), static_cast<long long>(s.pcm_start));
  }
  const int64_t end = c * spf;
  if (end > s.pcm_start + static_cast<int64_t>(s.pcm_buf.size())) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t len = end - start;
  if (len < 1 || len % m.hp.frame_len != 0 || len > INT32_MAX) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> enc;
  int32_t t = 0;
  const float* slice = s.pcm_buf.data() + (start - s.pcm_start);
  if (auto st = encode_window_to_host(s, m, slice, static_cast<int>(len), false, enc, t)) return st;
  if (t != c - first) {
    return log_error(TRANSCRIBE_ERR_GGUF, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", t,
                     c - first);
  }
  const size_t e_w = static_cast<size_t>(m.hp.enc.d_model);
  std::vector<float> adapted;
  if (auto st = apply_adapter_window(s, m, enc.data() + static_cast<size_t>(f - first) * e_w, e - f, f, false,
                                     adapted)) {
    return st;
  }
  if (adapted.size() != static_cast<size_t>(e - f) * static_cast<size_t>(m.hp.dec.d_model)) return TRANSCRIBE_ERR_GGUF;
  if (auto st = project_cross_kv_window(s, m, adapted.data(), e - f, s.xk_rows, s.xv_rows)) return st;
  s.n_flushed = e;
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status decode_partial(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, bool dump) {
  const int32_t F = s.n_flushed;
  if (F <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.text.clear();
  s.timestamp_kind = 0;
  s.valid = false;
  if (auto st = ensure_kv_cache_for_T(s, m, F)) return st;
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  const size_t layers = static_cast<size_t>(m.hp.dec.n_layers);
  if (s.xk_rows.size() != layers || s.xv_rows.size() != layers) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const size_t want = static_cast<size_t>(F) * static_cast<size_t>(m.hp.dec.d_model);
  for (size_t l = 0; l < layers; ++l) {
    if (s.xk_rows[l].size() != want || s.xv_rows[l].size() != want) {
      return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                       "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                       static_cast<int>(l), s.xk_rows[l].size(), s.xv_rows[l].size(), want);
    }
  }
  const int64_t t0 = ggml_time_us();
  ggml_backend_sched_t sched = nullptr;
  if (auto st = start_graph(s, kCommitCtx, "cross_kv_commit", sched)) return st;
  const CrossKVCommitBuild c = build_cross_kv_commit_graph(s.compute_ctx, m.hp, s.cache, F);
  if (auto st = place_graph(sched, c.graph, "cross_kv_commit")) return st;
  for (size_t l = 0; l < layers; ++l) {
    ggml_backend_tensor_set(c.k_in[l], s.xk_rows[l].data(), 0, want * sizeof(float));
    ggml_backend_tensor_set(c.v_in[l], s.xv_rows[l].data(), 0, want * sizeof(float));
  }
  if (auto st = run_graph(sched, c.graph, "cross_kv_commit")) return st;
  s.cache.cross_ready = true;
  s.decode_us += ggml_time_us() - t0;
  if (auto st = decode_from_kv_cache(s, m, F, dump)) return st;
  s.n_decoded = F;
  s.T_enc = F;
  return TRANSCRIBE_OK;
}

namespace {

transcribe_status check_stream_params(const transcribe_session* session, const transcribe_stream_params* sp) {
  const MoonshineStreamingModel* m = model_of(session);
  if (m == nullptr || m->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const void* ext = sp == nullptr ? nullptr : sp->ext;
  if (auto st = transcribe_ext_check(ext, kStreamKind, sizeof(transcribe_moonshine_streaming_stream_ext))) return st;
  const auto* e = ext_of(sp);
  if (e != nullptr && e->partial_interval_ms <= -2) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return TRANSCRIBE_OK;
}

void reset_stream_state(MoonshineStreamingSession& s, const MoonshineStreamingModel& m) {
  s.pcm_buf.clear();
  s.pcm_start = 0;
  s.xk_rows.assign(static_cast<size_t>(m.hp.dec.n_layers), {});
  s.xv_rows.assign(static_cast<size_t>(m.hp.dec.n_layers), {});
  s.n_flushed = 0;
  s.n_decoded = 0;
  s.history.clear();
}

}  // namespace

transcribe_status stream_validate(const transcribe_session* session, const transcribe_run_params*,
                                  const transcribe_stream_params* sp) {
  return check_stream_params(session, sp);
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params*,
                               const transcribe_stream_params* sp) {
  if (auto st = check_stream_params(session, sp)) return st;
  const MoonshineStreamingModel& m = *model_of(session);
  auto& s = static_cast<MoonshineStreamingSession&>(*session);
  const auto* e = ext_of(sp);
  const int32_t interval_ms = e == nullptr ? -1 : e->partial_interval_ms;
  debug::init();
  reset_stream_state(s, m);
  s.left_ctx = left_context(m.hp);
  s.right_ctx = right_context(m.hp);
  s.stem_ctx = 4;
  s.samples_per_frame = 4 * m.hp.frame_len;
  s.partial_interval = partial_interval_frames(interval_ms, s.samples_per_frame);
  s.cache.n_past = 0;
  s.cache.cross_ready = false;
  s.features_us = s.encode_us = s.decode_us = 0;
  return TRANSCRIBE_OK;
}

transcribe_status stream_feed(transcribe_session* session, const float* samples, int n,
                              transcribe_stream_update* update) {
  const MoonshineStreamingModel* m = model_of(session);
  if (m == nullptr || m->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<MoonshineStreamingSession&>(*session);
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  // A negative count or a missing buffer behind a positive one is a caller's mistake,
  // refused before anything is appended.
  if (n < 0 || (samples == nullptr && n > 0)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (s.samples_per_frame <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;  // never opened
  s.pcm_buf.insert(s.pcm_buf.end(), samples, samples + n);
  s.stream.audio_received_us += int64_t{n} * 1000000 / 16000;
  const int64_t c64 = (s.pcm_start + static_cast<int64_t>(s.pcm_buf.size())) / s.samples_per_frame;
  const int32_t c = static_cast<int32_t>(std::min<int64_t>(c64, INT32_MAX));
  const int32_t stable = c - s.right_ctx;
  bool changed = false;
  if (stable > s.n_flushed) {
    if (auto st = flush_stable_frames(s, *m, std::max(0, s.n_flushed - s.left_ctx), c, s.n_flushed, stable)) {
      return st;
    }
    s.stream.audio_committed_us = int64_t{s.samples_per_frame} * 1000000 * s.n_flushed / 16000;
    const int64_t keep_from = int64_t{std::max(0, s.n_flushed - s.left_ctx - s.stem_ctx)} * s.samples_per_frame;
    const int64_t drop = keep_from - s.pcm_start;
    if (drop > 0 && drop < static_cast<int64_t>(s.pcm_buf.size())) {
      s.pcm_buf.erase(s.pcm_buf.begin(), s.pcm_buf.begin() + drop);
      s.pcm_start = keep_from;
    }
    const int32_t fresh = s.n_flushed - s.n_decoded;
    if (fresh > 0 && fresh >= s.partial_interval) {
      const std::string before = s.text;
      if (auto st = decode_partial(s, *m, false)) return st;
      std::vector<int32_t> ids;
      ids.reserve(s.tokens.size());
      for (const auto& t : s.tokens) ids.push_back(t.id);
      const int32_t prefix = stable_token_prefix_from_history(s, ids);
      s.stream.stable_tokens = std::max<uint32_t>(s.stream.stable_tokens, static_cast<uint32_t>(prefix));
      if (s.text != before) {
        ++s.stream.revision;
        changed = true;
      }
    }
  }
  fill_stream_update(s, changed, update);
  return TRANSCRIBE_OK;
}

transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  const MoonshineStreamingModel* m = model_of(session);
  if (m == nullptr || m->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<MoonshineStreamingSession&>(*session);
  if ((!s.pcm_buf.empty() || s.pcm_start > 0) && s.samples_per_frame > 0) {
    const size_t L = static_cast<size_t>(m->hp.frame_len);
    if (s.pcm_buf.size() % L != 0) s.pcm_buf.resize((s.pcm_buf.size() / L + 1) * L, 0.0f);
    const int32_t c = static_cast<int32_t>((s.pcm_start + static_cast<int64_t>(s.pcm_buf.size())) / s.samples_per_frame);
    if (s.n_flushed < c) {
      if (auto st = flush_stable_frames(s, *m, std::max(0, s.n_flushed - s.left_ctx), c, s.n_flushed, c)) {
        fill_stream_update(s, s.valid, update);
        return st;
      }
    }
    if (s.n_flushed > 0) {
      if (s.n_decoded < s.n_flushed || !s.valid) {
        if (auto st = decode_partial(s, *m, true)) {
          fill_stream_update(s, s.valid, update);
          return st;
        }
      }
      s.stream.stable_segments = static_cast<uint32_t>(s.segments.size());
      s.stream.stable_words = static_cast<uint32_t>(s.words.size());
      s.stream.stable_tokens = static_cast<uint32_t>(s.tokens.size());
      s.history.clear();
      ++s.stream.revision;
      fill_final_update(s, update, s.valid);
      return TRANSCRIBE_OK;
    }
  }
  ++s.stream.revision;
  fill_final_update(s, update, false);
  return TRANSCRIBE_OK;
}

transcribe_status stream_reset(transcribe_session* session) {
  const MoonshineStreamingModel* m = model_of(session);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  reset_stream_state(static_cast<MoonshineStreamingSession&>(*session), *m);
  return TRANSCRIBE_OK;
}

bool accepts_ext_kind(const transcribe_model*, transcribe_ext_slot slot, uint32_t kind) {
  return slot == 1 && kind == kStreamKind;
}

}  // namespace transcribe::moonshine_streaming

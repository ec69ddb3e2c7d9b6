#include "engine/families/parakeet/stream.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/core/backends.h"
#include "engine/core/host_pages.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/parakeet/decoder.h"
#include "engine/families/parakeet/run.h"
#include "engine/families/parakeet/status.h"
#include "engine/families/parakeet/stream_cache.h"
#include "ggml-backend.h"

namespace transcribe::parakeet {
namespace {

constexpr size_t kWindowCtxBytes = 0x400000;  // a buffered window's graph metadata
constexpr int64_t kStreamRate = 16000;        // the rate callers feed, whatever the model's

const ParakeetModel* usable_model(const transcribe_session* session) {
  if (session == nullptr || session->model == nullptr) return nullptr;
  const auto* m = static_cast<const ParakeetModel*>(session->model);
  return m->plan.backends.empty() ? nullptr : m;
}

bool streaming_style(const ParakeetHParams& hp) {
  return hp.att_context_style == att_chunked_limited || hp.att_context_style == att_chunked_limited_with_rc;
}

const void* ext_of(const transcribe_stream_params* sp) { return sp != nullptr ? sp->ext : nullptr; }

// A feed or final step only makes sense once stream_begin set a geometry up.
bool stream_ready(const ParakeetSession& s) {
  if (s.stream_mode == 1) return s.buf_chunk_samples >= 1;
  return s.caches_ready && s.chunks.chunk >= 1;
}

std::string menu_list(const std::vector<int32_t>& v, const char* sep) {
  std::string out;
  for (int32_t x : v) out += std::to_string(x) + sep;
  return out;
}

bool in_menu(const std::vector<int32_t>& v, int32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

void reset_streaming_decoder_state(ParakeetSession& s, const ParakeetModel& m) {
  s.lstm_state.reset(static_cast<int32_t>(m.host_decoder.predictor.layers.size()), m.host_decoder.predictor.hidden);
  s.last_token = -1;
  s.frame_offset = 0;
}

// ---- caches of the cache-aware mode ----

transcribe_status init_caches(ParakeetSession& s, const ParakeetModel& m) {
  const ParakeetHParams& hp = m.hparams;
  const int32_t n_layer = static_cast<int32_t>(m.weights.blocks.size());
  const int32_t d = hp.enc_d_model, t_cache = hp.att_context_left;
  const int32_t k1 = hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
  if (n_layer < 1 || d < 1 || t_cache < 1 || k1 < 1) {
    return PK_FAIL(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                   "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)",
                   n_layer, d, t_cache, k1);
  }
  s.cache_ctx = ggml_init({ggml_tensor_overhead() * static_cast<size_t>(4 * n_layer + 8), nullptr, true});
  if (s.cache_ctx == nullptr) {
    return PK_FAIL(TRANSCRIBE_ERR_OUT_OF_MEMORY, "parakeet stream init_caches: ggml_init failed");
  }
  auto drop_all = [&](transcribe_status st) {
    ggml_free(s.cache_ctx);
    s.cache_ctx = nullptr;
    s.cache_last_channel.clear();
    s.cache_last_time.clear();
    s.cache_last_k.clear();
    s.cache_last_v.clear();
    return st;
  };
  char name[64];
  auto make = [&](const char* fmt, int32_t l, int64_t n0, int64_t n1) {
    ggml_tensor* t = ggml_new_tensor_2d(s.cache_ctx, GGML_TYPE_F32, n0, n1);
    std::snprintf(name, sizeof name, fmt, l);
    if (t != nullptr) ggml_set_name(t, name);
    return t;
  };
  for (int32_t l = 0; l < n_layer; ++l) {
    ggml_tensor* ch = make("stream.cache.last_channel.%d", l, d, t_cache);
    ggml_tensor* tm = make("stream.cache.last_time.%d", l, k1, d);
    ggml_tensor* k = make("stream.cache.last_k.%d", l, d, t_cache);
    ggml_tensor* v = make("stream.cache.last_v.%d", l, d, t_cache);
    if (ch == nullptr || tm == nullptr || k == nullptr || v == nullptr) return drop_all(TRANSCRIBE_ERR_OUT_OF_MEMORY);
    s.cache_last_channel.push_back(ch);
    s.cache_last_time.push_back(tm);
    s.cache_last_k.push_back(k);
    s.cache_last_v.push_back(v);
  }
  s.cache_buffer = host_pages::alloc_tensors(s.cache_ctx, m.primary_backend);
  if (s.cache_buffer == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream init_caches: backend buffer alloc failed");
    return drop_all(TRANSCRIBE_ERR_BACKEND);
  }
  s.caches_ready = true;
  ggml_backend_buffer_clear(s.cache_buffer, 0);
  return TRANSCRIBE_OK;
}

// ---- the two modes' loops ----

// Buffered: every window whose chunk (and, first, look-ahead) has arrived.
transcribe_status buffered_windows(ParakeetSession& s, const ParakeetModel& m) {
  for (;;) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    const int64_t span = s.buf_chunk_samples + (s.buf_started ? 0 : s.buf_right_samples);
    if (s.buf_position + span > static_cast<int64_t>(s.pending_audio.size())) return TRANSCRIBE_OK;
    PK_TRY(emit_buffered_chunk(s, m, span, false));
  }
}

// Mel frames of all pending audio into s.mel; 1 when there is too little for a frame.
transcribe_status pending_mel(ParakeetSession& s, const ParakeetModel& m, int32_t& frames) {
  int32_t bins = 0;
  return m.frontend->compute(s.pending_audio.data(), s.pending_audio.size(), s.mel, bins, frames,
                             encoder_threads(s));
}

// The chunk's columns: fed − n_new frames of context before mel_consumed, then n_new new
// ones; frames before the stream or outside the buffer read as 0.
std::vector<float> assemble_chunk(const ParakeetSession& s, int32_t n_mels, int32_t frames, int64_t base, int32_t fed,
                                  int32_t n_new) {
  std::vector<float> chunk(static_cast<size_t>(n_mels) * fed, 0.0f);
  const int64_t first = s.mel_consumed - (fed - n_new);
  for (int32_t b = 0; b < n_mels; ++b) {
    for (int32_t col = 0; col < fed; ++col) {
      const int64_t col_in_buffer = first + col - base;
      if (first + col < 0 || col_in_buffer < 0 || col_in_buffer >= frames) continue;
      chunk[static_cast<size_t>(b) * fed + col] = s.mel[static_cast<size_t>(b) * frames + col_in_buffer];
    }
  }
  return chunk;
}

struct ChunkShape {
  int32_t n_new, fed, drop;
};
ChunkShape next_chunk_shape(const ParakeetSession& s) {
  if (s.first_chunk) return {s.chunks.first_chunk, s.chunks.first_feed, s.chunks.first_drop};
  return {s.chunks.chunk, s.chunks.feed, s.chunks.drop};
}

// Cache-aware: every chunk whose frames and look-ahead exist. `ran` tells whether the
// mel frames could be computed at all.
transcribe_status cache_aware_chunks_loop(ParakeetSession& s, const ParakeetModel& m, bool& ran) {
  ran = false;
  const int64_t t0 = now_us();
  int32_t frames = 0;
  const transcribe_status mst = pending_mel(s, m, frames);
  if (mst == TRANSCRIBE_ERR_INVALID_ARGUMENT) return TRANSCRIBE_OK;
  if (mst != TRANSCRIBE_OK) return mst;
  s.features_us += now_us() - t0;
  ran = true;
  const ParakeetHParams& hp = m.hparams;
  const int64_t base = s.samples_dropped / hp.fe_hop_length;
  const int32_t look = mel_lookahead_frames(hp);
  for (;;) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    const ChunkShape c = next_chunk_shape(s);
    if (base + frames - s.mel_consumed < c.n_new + look) return TRANSCRIBE_OK;
    const std::vector<float> chunk = assemble_chunk(s, hp.fe_num_mels, frames, base, c.fed, c.n_new);
    s.first_chunk = false;
    const int64_t t1 = now_us();
    PK_TRY(emit_streaming_chunk(s, m, chunk, c.fed, c.drop, c.n_new));
    s.encode_us += now_us() - t1;
  }
}

// Audio older than the next chunk's pre-encode context (less half an analysis window)
// is no longer needed; it goes in whole hops so frame boundaries stay put.
void trim_pending_audio(ParakeetSession& s, const ParakeetHParams& hp) {
  const int64_t keep =
      (s.mel_consumed - (s.chunks.feed - s.chunks.chunk)) * hp.fe_hop_length - hp.fe_n_fft / 2;
  if (keep <= s.samples_dropped) return;
  const int64_t d = ((keep - s.samples_dropped) / hp.fe_hop_length) * hp.fe_hop_length;
  if (d < 1 || d > static_cast<int64_t>(s.pending_audio.size())) return;
  s.pending_audio.erase(s.pending_audio.begin(), s.pending_audio.begin() + d);
  s.samples_dropped += d;
}

transcribe_status cache_aware_final(ParakeetSession& s, const ParakeetModel& m) {
  if (s.pending_audio.empty()) return TRANSCRIBE_OK;
  int32_t frames = 0;
  const transcribe_status mst = pending_mel(s, m, frames);
  if (mst == TRANSCRIBE_ERR_INVALID_ARGUMENT) return TRANSCRIBE_OK;
  if (mst != TRANSCRIBE_OK) return mst;
  const ParakeetHParams& hp = m.hparams;
  const int64_t base = s.samples_dropped / hp.fe_hop_length;
  const int64_t remaining = base + frames - s.mel_consumed;
  if (remaining < 1) return TRANSCRIBE_OK;
  const ChunkShape c = next_chunk_shape(s);
  const int32_t rest = static_cast<int32_t>(remaining);
  const int32_t fed = (c.fed - c.n_new) + rest;
  const std::vector<float> chunk = assemble_chunk(s, hp.fe_num_mels, frames, base, fed, rest);
  s.first_chunk = false;
  return emit_streaming_chunk(s, m, chunk, fed, c.drop, rest);
}

}  // namespace

transcribe_status decode_stream_span(ParakeetSession& s, const ParakeetModel& m, const float* frames, int32_t n,
                                     int32_t d) {
  const int64_t t0 = now_us();
  const transcribe_status st = decode_rnnt_greedy_streaming(m.host_decoder, frames, n, d, s.lstm_state, s.last_token,
                                                            s.frame_offset, encoder_threads(s), s.tokens);
  s.decode_us += now_us() - t0;
  if (st == TRANSCRIBE_OK) s.frame_offset += n;
  return st;
}

// ---- geometry ----

transcribe_status resolve_cache_aware_stream_geom(const ParakeetHParams& hp, const void* ext, int32_t& left,
                                                  int32_t& right) {
  left = hp.att_context_left;
  right = hp.att_context_right;
  PK_TRY(transcribe_ext_check(ext, kExtKindPkst, sizeof(transcribe_parakeet_stream_ext)));
  if (ext != nullptr) {
    const int32_t want = static_cast<const transcribe_parakeet_stream_ext*>(ext)->att_context_right;
    if (want < -1) {
      return PK_FAIL(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                     "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an "
                     "entry from the model's training menu",
                     want);
    }
    if (want >= 0) {
      const auto it = std::find_if(hp.att_context_size_choices.begin(), hp.att_context_size_choices.end(),
                                   [&](const auto& pair) { return pair.second == want; });
      if (it == hp.att_context_size_choices.end()) {
        std::string rights;
        for (const auto& pair : hp.att_context_size_choices) rights += std::to_string(pair.second) + " ";
        return PK_FAIL(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                       "parakeet: requested att_context_right=%d not in model's training menu; available: %s", want,
                       rights.c_str());
      }
      left = it->first;
      right = want;
    }
  }
  // Without a right context there are no chunks: the mask would admit no key at all.
  if (right < 0) {
    return PK_FAIL(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                   "parakeet: att_context_right=%d leaves cache-aware streaming no chunk; pick an entry >=0 from "
                   "the model's training menu",
                   right);
  }
  return TRANSCRIBE_OK;
}

transcribe_status resolve_buffered_stream_geom(const ParakeetHParams& hp, const void* ext, int32_t& left,
                                               int32_t& chunk, int32_t& right) {
  auto largest = [](const std::vector<int32_t>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); };
  left = largest(hp.att_chunk_left_choices);
  chunk = largest(hp.att_chunk_chunk_choices);
  right = largest(hp.att_chunk_right_choices);
  PK_TRY(transcribe_ext_check(ext, kExtKindPkbs, sizeof(transcribe_parakeet_buffered_stream_ext)));
  if (ext != nullptr) {
    const auto* e = static_cast<const transcribe_parakeet_buffered_stream_ext*>(ext);
    const int32_t rate = hp.fe_sample_rate < 2 ? 1 : hp.fe_sample_rate;
    const int32_t frame_ms = std::max(
        static_cast<int32_t>(static_cast<int64_t>(hp.subsampling_factor) * hp.fe_hop_length * 1000 / rate), 1);
    const int32_t asked[3] = {e->left_ms, e->chunk_ms, e->right_ms};
    int32_t* out[3] = {&left, &chunk, &right};
    for (int i = 0; i < 3; ++i) {
      if (asked[i] == -1) continue;
      if (asked[i] < -1 || asked[i] % frame_ms != 0) {
        return PK_FAIL(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                       "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field to "
                       "select the model default; otherwise the value must be 0 or a positive exact multiple of the "
                       "%d ms encoder frame.",
                       e->left_ms, e->chunk_ms, e->right_ms, frame_ms);
      }
      *out[i] = asked[i] / frame_ms;
    }
  }
  if (!in_menu(hp.att_chunk_left_choices, left) || !in_menu(hp.att_chunk_chunk_choices, chunk) ||
      !in_menu(hp.att_chunk_right_choices, right)) {
    const std::string allowed = "L=" + menu_list(hp.att_chunk_left_choices, ",") + " C=" +
                                menu_list(hp.att_chunk_chunk_choices, ",") + " R=" +
                                menu_list(hp.att_chunk_right_choices, ",");
    return PK_FAIL(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                   "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. Allowed "
                   "%s",
                   left, chunk, right, allowed.c_str());
  }
  if (chunk < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return TRANSCRIBE_OK;
}

CacheAwareChunks cache_aware_chunks(const ParakeetHParams& hp, int32_t right) {
  const int32_t sub = hp.subsampling_factor;
  const int32_t base = hp.sampling_frames_first >= 1 ? hp.sampling_frames_first : sub;
  const int32_t pre_cache = hp.pre_encode_cache_size >= 1 ? hp.pre_encode_cache_size : sub + 1;
  const int32_t drop =
      hp.drop_extra_pre_encoded >= 1 ? hp.drop_extra_pre_encoded : (pre_cache - 1) / std::max(sub, 1) + 1;
  CacheAwareChunks c;
  c.first_chunk = base + sub * right;
  c.first_feed = c.first_chunk;
  c.first_drop = 0;
  c.chunk = sub * (1 + right);
  c.feed = c.chunk + pre_cache;
  c.drop = drop;
  return c;
}

int32_t mel_lookahead_frames(const ParakeetHParams& hp) {
  const int32_t hop = std::max(hp.fe_hop_length, 1);
  return (hop + hp.fe_n_fft / 2 - 1) / hop;
}

// ---- the result ----

void rebuild_streaming_result_text(ParakeetSession& s, const ParakeetModel& m) {
  transcribe_session& base = s;
  base.tokens.clear();
  base.words.clear();
  base.segments.clear();
  base.text.clear();
  if (s.tokens.empty()) {
    base.valid = false;
    base.timestamp_kind = 0;
    return;
  }
  std::vector<int32_t> ids;
  append_token_entries(m.vocab, s.tokens, ms_per_encoder_frame(m.hparams),
                       s.stream_run_params.keep_special_tokens != 0, base.tokens, ids);
  base.text = collapse_spaces(m.vocab.decode(ids.data(), static_cast<int32_t>(ids.size())));
  base.valid = true;
  base.timestamp_kind = 4;
}

// ---- the record's slots ----

transcribe_status stream_validate(const transcribe_session* session, const transcribe_run_params* /*p*/,
                                  const transcribe_stream_params* sp) {
  const ParakeetModel* m = usable_model(session);
  if (m == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const ParakeetHParams& hp = m->hparams;
  if (!streaming_style(hp)) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  int32_t a = 0, b = 0, c = 0;
  if (hp.att_context_style == att_chunked_limited_with_rc) return resolve_buffered_stream_geom(hp, ext_of(sp), a, b, c);
  return resolve_cache_aware_stream_geom(hp, ext_of(sp), a, b);
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* p,
                               const transcribe_stream_params* sp) {
  const ParakeetModel* mp = usable_model(session);
  if (mp == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const ParakeetModel& m = *mp;
  auto& s = static_cast<ParakeetSession&>(*session);
  debug::init();
  const ParakeetHParams& hp = m.hparams;
  if (!streaming_style(hp)) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  transcribe_run_params run;
  transcribe_run_params_init(&run);
  if (p != nullptr) run = *p;

  if (hp.att_context_style == att_chunked_limited_with_rc) {
    int32_t left = 0, chunk = 0, right = 0;
    PK_TRY(resolve_buffered_stream_geom(hp, ext_of(sp), left, chunk, right));
    const int32_t spf = hp.subsampling_factor * hp.fe_hop_length;
    s.buf_left_frames = left;
    s.buf_chunk_frames = chunk;
    s.buf_right_frames = right;
    s.buf_left_samples = left * spf;
    s.buf_chunk_samples = chunk * spf;
    s.buf_right_samples = right * spf;
    s.buf_position = s.buf_left_used = s.buf_emit = s.buf_carry = 0;
    s.buf_chunk_count = 0;
    s.buf_started = false;
    s.stream_mode = 1;
  } else {
    s.stream_mode = 0;
    int32_t left = 0, right = 0;
    PK_TRY(resolve_cache_aware_stream_geom(hp, ext_of(sp), left, right));
    if (s.caches_ready) {
      ggml_backend_buffer_clear(s.cache_buffer, 0);
    } else {
      PK_TRY(init_caches(s, m));
    }
    s.cache_fill = 0;
    s.mel_consumed = 0;
    s.samples_dropped = 0;
    s.stream_left = left;
    s.stream_right = right;
    s.chunks = cache_aware_chunks(hp, right);
    s.first_chunk = true;
    s.chunk_index = 0;
  }
  s.pending_audio.clear();
  s.tokens.clear();
  s.stream_run_params = run;
  reset_streaming_decoder_state(s, m);
  // A new stream counts its own audio and revisions.
  s.stream = transcribe_session::StreamState{};
  return TRANSCRIBE_OK;
}

transcribe_status stream_feed(transcribe_session* session, const float* samples, int n,
                              transcribe_stream_update* update) {
  if (session == nullptr || n < 0 || (n > 0 && samples == nullptr)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<ParakeetSession&>(*session);
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  s.pending_audio.insert(s.pending_audio.end(), samples, samples + n);
  s.stream.audio_received_us += static_cast<int64_t>(n) * 1000000 / kStreamRate;
  const ParakeetModel* m = usable_model(session);
  if (m == nullptr || !m->frontend.has_value() || !stream_ready(s)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const ParakeetHParams& hp = m->hparams;

  const size_t before = s.tokens.size();
  bool ran = false;
  if (s.stream_mode == 1) {
    PK_TRY(buffered_windows(s, *m));
  } else {
    PK_TRY(cache_aware_chunks_loop(s, *m, ran));
  }
  const bool changed = s.tokens.size() != before;
  if (changed) {
    rebuild_streaming_result_text(s, *m);
    s.stream.stable_segments = 0;
    s.stream.stable_words = 0;
    s.stream.stable_tokens = static_cast<uint32_t>(s.transcribe_session::tokens.size());
    s.stream.revision += 1;
  }
  if (s.stream_mode == 1) {
    if (changed) s.stream.audio_committed_us = s.buf_position * 1000000 / std::max(hp.fe_sample_rate, 1);
  } else if (ran) {
    trim_pending_audio(s, hp);
    s.stream.audio_committed_us = s.mel_consumed * 1000000 * hp.fe_hop_length / std::max(hp.fe_sample_rate, 1);
  }
  fill_stream_update(s, changed, update);
  return TRANSCRIBE_OK;
}

transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  const ParakeetModel* m = usable_model(session);
  if (m == nullptr || !m->frontend.has_value()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<ParakeetSession&>(*session);
  if (!stream_ready(s)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const size_t before = s.tokens.size();
  if (s.stream_mode == 1) {
    // Windows left complete by an aborted feed run first, so the final window never
    // spans more than one chunk.
    PK_TRY(buffered_windows(s, *m));
    const int64_t pending = static_cast<int64_t>(s.pending_audio.size());
    // The look-ahead carried at the end was only ever encoded as right context: the
    // final window decodes it even when no new audio lies behind the position.
    if (s.buf_position < pending || (s.buf_started && s.buf_carry > 0 && s.buf_position == pending)) {
      if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
      PK_TRY(emit_buffered_chunk(s, *m, pending - s.buf_position, true));
    }
  } else {
    PK_TRY(cache_aware_final(s, *m));
  }
  if (s.tokens.size() != before || !s.valid) rebuild_streaming_result_text(s, *m);
  s.stream.audio_committed_us = s.stream.audio_received_us;
  s.stream.stable_segments = static_cast<uint32_t>(s.segments.size());
  s.stream.stable_words = static_cast<uint32_t>(s.words.size());
  s.stream.stable_tokens = static_cast<uint32_t>(s.transcribe_session::tokens.size());
  s.stream.revision += 1;
  if (update != nullptr) {
    update->changed = s.valid ? 1 : 0;
    update->revision = s.stream.revision;
    update->audio_ms = update->committed_ms = s.stream.audio_received_us / 1000;
    update->pending_ms = 0;
  }
  return TRANSCRIBE_OK;
}

transcribe_status stream_reset(transcribe_session* session) {
  if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<ParakeetSession&>(*session);
  // Drops the audio no chunk has covered yet. The audio before the stream's position
  // stays: positions index it, and later chunks take their context from it, so audio
  // fed after the reset continues exactly at the position instead of being skipped.
  int64_t keep = 0;
  if (s.stream_mode == 1) {
    keep = s.buf_position;
  } else if (const auto* m = usable_model(session); m != nullptr) {
    keep = s.mel_consumed * m->hparams.fe_hop_length - s.samples_dropped;
  }
  keep = std::clamp<int64_t>(keep, 0, static_cast<int64_t>(s.pending_audio.size()));
  s.pending_audio.resize(static_cast<size_t>(keep));
  return TRANSCRIBE_OK;
}

// ---- the buffered window ----

transcribe_status emit_buffered_chunk(ParakeetSession& s, const ParakeetModel& m, int64_t span, bool final) {
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  if (!m.frontend.has_value()) {
    return PK_FAIL(TRANSCRIBE_ERR_INVALID_ARGUMENT, "parakeet buffered: model has no MelFrontend");
  }
  const ParakeetHParams& hp = m.hparams;
  const int64_t spf = static_cast<int64_t>(hp.subsampling_factor) * hp.fe_hop_length;
  if (spf < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  const int64_t total = span + s.buf_carry;
  const int64_t v = s.buf_emit + s.buf_left_used;
  if (final) {
    s.buf_emit = total;
    s.buf_carry = 0;
  } else {
    s.buf_emit = s.buf_chunk_samples;
    s.buf_carry = total - s.buf_chunk_samples;
  }
  const int64_t excess =
      std::max<int64_t>(0, total + v - (s.buf_chunk_samples + s.buf_left_samples + s.buf_right_samples));
  s.buf_left_used = v - excess;
  const int64_t window = total + v - excess;
  const int64_t end = s.buf_position + span;
  const int64_t start = end - window;
  std::vector<float> audio(static_cast<size_t>(std::max<int64_t>(window, 0)), 0.0f);
  const int64_t have = static_cast<int64_t>(s.pending_audio.size());
  for (int64_t i = std::max<int64_t>(start, 0); i < std::min(end, have); ++i) {
    audio[static_cast<size_t>(i - start)] = s.pending_audio[static_cast<size_t>(i)];
  }

  const std::string prefix = "stream.chunk." + std::to_string(s.buf_chunk_count) + ".";
  debug::push_name_prefix(prefix.c_str());
  struct PopPrefix {
    ~PopPrefix() { debug::pop_name_prefix(); }
  } pop;
  if (debug::enabled()) {
    const int64_t shape[] = {window};
    debug::dump_host_f32("audio_in", audio.data(), window, shape, 1, "buffered_streaming.audio_in");
  }

  const int64_t t_mel = now_us();
  int32_t bins = 0, frames = 0;
  if (const transcribe_status st = m.frontend->compute(audio.data(), audio.size(), s.mel, bins, frames, 0);
      st != TRANSCRIBE_OK) {
    log_msg(TRANSCRIBE_LOG_ERROR, "parakeet buffered: MelFrontend::compute failed (%s)",
            transcribe_status_string(st));
    return st;
  }
  s.features_us += now_us() - t_mel;

  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  s.compute_ctx = ggml_init({kWindowCtxBytes, nullptr, true});
  if (s.compute_ctx == nullptr) {
    return PK_FAIL(TRANSCRIBE_ERR_GGUF, "parakeet buffered: ggml_init for compute_ctx failed");
  }
  const BufferedStreamMaskOverride ov{s.buf_left_frames, s.buf_chunk_frames, s.buf_right_frames,
                                      static_cast<int32_t>(window / spf)};
  const EncoderBuild eb = build_encoder_graph(s.compute_ctx, m.weights, hp, frames, attention_kv_type(s.kv_type),
                                              m.backend_name.c_str(), &ov, 1, false);
  if (eb.mel_in == nullptr || eb.output == nullptr || eb.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!ensure_scheduler(s, m)) return TRANSCRIBE_ERR_GGUF;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, eb.graph)) return TRANSCRIBE_ERR_GGUF;
  set_input_f32(eb.mel_in, s.mel.data(), s.mel.size());
  int32_t prompt_id = -1;
  if (eb.prompt_one_hot_in != nullptr) {
    prompt_id = resolve_prompt_id(hp, s.stream_run_params.language);
    if (prompt_id < 0) {
      const char* lang = s.stream_run_params.language;
      return PK_FAIL(TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, "parakeet stream: language %s%s%s not in prompt dictionary",
                     lang != nullptr ? "\"" : "", lang != nullptr ? lang : "<null>", lang != nullptr ? "\"" : "");
    }
  }
  std::vector<float> scratch;
  if (!fill_encoder_inputs(eb, hp, &ov, prompt_id, s.inv_freq, s.pos_emb, scratch)) {
    return PK_FAIL(TRANSCRIBE_ERR_GGUF, "parakeet stream: prompt_id %d out of range [0, %d)", prompt_id,
                   hp.num_prompts);
  }

  const int64_t t_enc0 = now_us();
  configure_sched_n_threads(s.sched, encoder_threads(s));
  if (const ggml_status gs = ggml_backend_sched_graph_compute(s.sched, eb.graph); gs != GGML_STATUS_SUCCESS) {
    return PK_FAIL(TRANSCRIBE_ERR_GGUF, "parakeet buffered: sched_graph_compute failed (%d)", static_cast<int>(gs));
  }
  s.encode_us += now_us() - t_enc0;
  dump_encoder_probes(eb);

  const int32_t f = static_cast<int32_t>(eb.output->ne[1]);
  const int32_t d = static_cast<int32_t>(eb.output->ne[0]);
  if (f < 1) return PK_FAIL(TRANSCRIBE_ERR_GGUF, "parakeet buffered: encoder produced %d frames", f);
  s.enc_host.resize(static_cast<size_t>(f) * d);
  ggml_backend_tensor_get(eb.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  if (debug::enabled()) {
    const int64_t shape[] = {f, d};
    debug::dump_host_f32("enc.final", s.enc_host.data(), static_cast<int64_t>(s.enc_host.size()), shape, 2,
                         "encoder.final");
  }

  const int64_t first = s.buf_left_used / spf;
  if (first < f) {
    const int64_t n = f - first;
    const int64_t e = final ? n : std::min(n, s.buf_emit / spf);
    if (e > 0) {
      const float* frames_from = s.enc_host.data() + static_cast<size_t>(first) * d;
      if (debug::enabled()) {
        const int64_t shape[] = {n, d};
        debug::dump_host_f32("enc_out", frames_from, n * d, shape, 2, "buffered_streaming.enc_out");
      }
      PK_TRY(decode_stream_span(s, m, frames_from, static_cast<int32_t>(e), d));
    }
  }
  s.buf_position += span;
  s.buf_chunk_count += 1;
  s.buf_started = true;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet

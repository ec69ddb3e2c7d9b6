// Streaming sessions of the voxtral_realtime family.
#include "engine/families/voxtral_realtime/stream.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/backends.h"
#include "engine/core/batch.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/voxtral_realtime/graphs.h"
#include "engine/families/voxtral_realtime/model.h"

namespace transcribe::voxtral_realtime {

transcribe_status stream_options(int32_t default_delay, const transcribe_stream_params* sp, StreamOptions& out) {
  out = StreamOptions{default_delay, kDefaultIntervalMs};
  const void* ext = sp != nullptr ? sp->ext : nullptr;
  if (const transcribe_status st =
          transcribe_ext_check(ext, TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND, sizeof(transcribe_voxtral_realtime_stream_ext))) {
    return st;
  }
  if (ext == nullptr) return TRANSCRIBE_OK;
  const auto& e = *static_cast<const transcribe_voxtral_realtime_stream_ext*>(ext);
  const int32_t d = e.num_delay_tokens;
  if (!(d == -1 || d == kMaxDelay || (d >= 1 && d <= 15)))
    return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT,
                     "voxtral_realtime stream: num_delay_tokens %d is not -1, 1 … 15 or 30", d);
  if (e.interval_ms < -1)
    return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "voxtral_realtime stream: interval_ms %d is below -1",
                     e.interval_ms);
  if (d != -1) out.delay = d;
  if (e.interval_ms != -1) out.interval_ms = e.interval_ms;
  return TRANSCRIBE_OK;
}

transcribe_status stream_validate(const transcribe_session* session, const transcribe_run_params*,
                                  const transcribe_stream_params* sp) {
  const Model* m = model_of(session);
  if (m == nullptr || m->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  StreamOptions o;
  return stream_options(m->hparams.default_num_delay_tokens, sp, o);
}

namespace {

constexpr int32_t kEncRing = 1536;
constexpr int32_t kEncChunk = 512;
// Mel frames re-analysed at the start of each pass, so no kept frame sees the cut.
constexpr int32_t kMelOverlap = 4;

int64_t now_us() { return ggml_time_us(); }

// Allocates `gf` on the session's scheduler, lets `set_inputs` fill it and computes.
bool stream_run_graph(Session& s, ggml_cgraph* gf, const std::function<void()>& set_inputs, int64_t* us) {
  if (ensure_sched(s) == nullptr) return false;
  if (!audio_lm::alloc_graph(s.sched, gf)) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime: stream graph allocation failed — out of memory.");
    return false;
  }
  set_inputs();
  configure_sched_n_threads(s.sched, s.n_threads);
  const int64_t t0 = now_us();
  const bool ok = ggml_backend_sched_graph_compute(s.sched, gf) == GGML_STATUS_SUCCESS;
  if (us != nullptr) *us += now_us() - t0;
  return ok;
}

std::vector<float> read_tensor(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

int32_t sample_rate_of(const Model& m) {
  return m.hparams.fe_sample_rate < 2 ? 1 : m.hparams.fe_sample_rate;
}

int64_t samples_fed(const Session& s) { return s.stream_pcm_dropped + static_cast<int64_t>(s.stream_pcm.size()); }

bool aborted(Session& s) { return s.should_abort(); }

// New mel frames (frame-major) into `out`: those past mel_consumed whose analysis window
// lies inside the padded signal so far. Drops the PCM no later pass needs.
transcribe_status stream_mel(Session& s, const Model& m, bool final, std::vector<float>& out, int32_t& n_new) {
  const HParams& hp = m.hparams;
  n_new = 0;
  const int64_t S = int64_t{hp.fe_hop_length} * hp.proj_audio_length_per_tok;
  const int64_t left = int64_t{kLeftPadTokens} * S;
  const int64_t fed = samples_fed(s);
  int64_t end = left + fed;
  if (final) end = left + (fed + S - 1) / S * S + int64_t{s.stream_delay + kRightPadTokens} * S;
  const int32_t first = std::max(0, s.mel_consumed - kMelOverlap);
  const int64_t a = int64_t{first} * hp.fe_hop_length;
  if (end - a < hp.fe_n_fft) return TRANSCRIBE_OK;
  std::vector<float> seg(static_cast<size_t>(end - a), 0.0f);
  for (int64_t i = std::max(a, left); i < std::min(end, left + fed); ++i) {
    const int64_t r = i - left - s.stream_pcm_dropped;
    if (r >= 0) seg[static_cast<size_t>(i - a)] = s.stream_pcm[static_cast<size_t>(r)];
  }
  std::vector<float> mel;
  int32_t mels = 0, frames = 0;
  if (const transcribe_status st = m.frontend->compute(seg.data(), seg.size(), mel, mels, frames, s.n_threads))
    return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime stream: mel compute failed (%s)",
                     transcribe_status_string(st));
  if (mels != hp.num_mel_bins)
    return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime stream: mel bins %d != %d", mels, hp.num_mel_bins);
  int32_t valid = frames;  // segment frames usable now
  if (!final) {
    while (valid > 0 && a + int64_t{valid - 1} * hp.fe_hop_length + hp.fe_n_fft / 2 > end) --valid;
  }
  const int32_t skip = s.mel_consumed - first;
  const int32_t group = 2 * hp.downsample_factor;
  n_new = std::max(0, valid - skip) / group * group;
  if (n_new == 0) return TRANSCRIBE_OK;
  const size_t bins = static_cast<size_t>(mels);
  out.resize(bins * static_cast<size_t>(n_new));
  for (int32_t f = 0; f < n_new; ++f) {
    for (size_t b = 0; b < bins; ++b) {
      out[static_cast<size_t>(f) * bins + b] = mel[b * static_cast<size_t>(frames) + static_cast<size_t>(skip + f)];
    }
  }
  s.mel_consumed += n_new;
  // Later passes start kMelOverlap frames back; samples before that window go.
  const int64_t keep_from =
      int64_t{std::max(0, s.mel_consumed - kMelOverlap)} * hp.fe_hop_length - hp.fe_n_fft / 2 - left;
  const int64_t drop = std::min<int64_t>(keep_from - s.stream_pcm_dropped, static_cast<int64_t>(s.stream_pcm.size()));
  if (drop > 0) {
    s.stream_pcm.erase(s.stream_pcm.begin(), s.stream_pcm.begin() + drop);
    s.stream_pcm_dropped += drop;
  }
  return TRANSCRIBE_OK;
}

transcribe_status stream_stem(Session& s, const Model& m, const std::vector<float>& mel, int32_t n) {
  const HParams& hp = m.hparams;
  if (reset_ctx(s, 64) != TRANSCRIBE_OK) return oom_ctx();
  const EmbedderChunkBuild b = build_embedder_chunk_graph(s.compute_ctx, m.weights, hp, n);
  if (b.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  const bool ok = stream_run_graph(s, b.graph, [&] {
    ggml_backend_tensor_set(b.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    ggml_backend_tensor_set(b.conv0_cache, s.stream_conv0_cache.data(), 0, s.stream_conv0_cache.size() * sizeof(float));
    ggml_backend_tensor_set(b.conv1_cache, s.stream_conv1_cache.data(), 0, s.stream_conv1_cache.size() * sizeof(float));
  }, nullptr);
  if (!ok) return TRANSCRIBE_ERR_GGUF;
  const std::vector<float> out = read_tensor(b.embed_out);
  s.stem_pending.insert(s.stem_pending.end(), out.begin(), out.end());
  s.stream_conv1_cache = read_tensor(b.conv1_cache_next);
  const size_t bins = static_cast<size_t>(hp.num_mel_bins);
  s.stream_conv0_cache.assign(mel.end() - static_cast<ptrdiff_t>(2 * bins), mel.end());
  return TRANSCRIBE_OK;
}

// Moves the newest `keep` of the ring's `fill` positions to its start, in every layer.
void compact_enc_ring(Session& s, const Model& m, int32_t keep, int32_t fill) {
  const HParams& hp = m.hparams;
  if (keep <= 0 || keep >= fill || s.enc_kv.k == nullptr) return;
  const size_t row = static_cast<size_t>(hp.enc_n_heads) * static_cast<size_t>(hp.enc_head_dim) * ggml_element_size(s.enc_kv.k);
  std::vector<uint8_t> buf(row * static_cast<size_t>(keep));
  for (ggml_tensor* t : {s.enc_kv.k, s.enc_kv.v}) {
    for (int32_t l = 0; l < hp.enc_n_layers; ++l) {
      const size_t base = static_cast<size_t>(l) * static_cast<size_t>(s.enc_kv.n_ctx) * row;
      ggml_backend_tensor_get(t, buf.data(), base + static_cast<size_t>(fill - keep) * row, buf.size());
      ggml_backend_tensor_set(t, buf.data(), base, buf.size());
    }
  }
}

transcribe_status stream_encode(Session& s, const Model& m) {
  const HParams& hp = m.hparams;
  const size_t D = static_cast<size_t>(hp.enc_d_model);
  size_t done = 0;
  const size_t total = s.stem_pending.size() / D;
  while (done < total) {
    if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    const int32_t n = static_cast<int32_t>(std::min<size_t>(total - done, kEncChunk));
    if (s.enc_ring_write + n > kEncRing) {
      const int32_t keep = std::min(s.enc_ring_write, hp.enc_sliding_window);
      compact_enc_ring(s, m, keep, s.enc_ring_write);
      s.enc_ring_dropped += s.enc_ring_write - keep;
      s.enc_ring_write = keep;
    }
    const int32_t fill = s.enc_ring_write, read_len = fill + n;
    if (reset_ctx(s, 256) != TRANSCRIBE_OK) return oom_ctx();
    const EncoderChunkBuild e =
        build_encoder_chunk_graph(s.compute_ctx, m.weights, hp, s.enc_kv, n, fill, 0, read_len, s.enc_flash);
    if (e.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    std::vector<int32_t> pos(static_cast<size_t>(n));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(read_len) * static_cast<size_t>(n), kMaskShut);
    for (int32_t i = 0; i < n; ++i) {
      const int32_t q = s.enc_ring_dropped + fill + i;
      pos[static_cast<size_t>(i)] = q;
      for (int32_t k = 0; k < read_len; ++k) {
        const int32_t at = s.enc_ring_dropped + k;
        if (at <= q && at > q - hp.enc_sliding_window) {
          mask[static_cast<size_t>(i) * static_cast<size_t>(read_len) + static_cast<size_t>(k)] = kMaskOpen;
        }
      }
    }
    const bool ok = stream_run_graph(s, e.graph, [&] {
      ggml_backend_tensor_set(e.embed_in, s.stem_pending.data() + done * D, 0, static_cast<size_t>(n) * D * sizeof(float));
      ggml_backend_tensor_set(e.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
      ggml_backend_tensor_set(e.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    }, &s.stage_us[3]);
    if (!ok) return TRANSCRIBE_ERR_GGUF;
    const std::vector<float> out = read_tensor(e.proj_out);
    s.audio_embeds.insert(s.audio_embeds.end(), out.begin(), out.end());
    s.audio_tokens += e.n_tokens;
    s.enc_ring_write += n;
    s.enc_frames += n;
    done += static_cast<size_t>(n);
  }
  s.stem_pending.clear();
  return TRANSCRIBE_OK;
}

transcribe_status stream_decode(Session& s, const Model& m, bool final) {
  const HParams& hp = m.hparams;
  const int32_t P = 1 + kLeftPadTokens + s.stream_delay;
  const int32_t limit = final ? std::min(s.audio_tokens, s.final_tokens) : s.audio_tokens;
  if (!s.prefilled) {
    if (limit < P) return TRANSCRIBE_OK;
    if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    std::vector<int32_t> prompt(static_cast<size_t>(P), m.pad);
    prompt[0] = m.bos;
    int32_t first = 0;
    if (const transcribe_status st = prefill_prompt(s, m, prompt, first, debug::enabled() ? &s.dump_logits : nullptr)) {
      return st;
    }
    s.prefilled = true;
    s.dec_pos = P;
    s.last_token = first;
    s.generated = {first};
    s.ended = first == m.eos;
  }
  if (s.ended || s.dec_pos >= limit) return TRANSCRIBE_OK;
  const int32_t n_kv = s.kv.n_ctx;
  if (reset_ctx(s, 64) != TRANSCRIBE_OK) return oom_ctx();
  const StepBuild g = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, s.ada_scale_all, n_kv, s.dec_flash);
  if (auto st = place_graph(s, g.graph, "voxtral_realtime: stream step")) return st;
  configure_sched_n_threads(s.sched, s.n_threads);
  const size_t H = static_cast<size_t>(hp.lm.hidden);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv));
  while (!s.ended && s.dec_pos < limit && s.dec_pos < hp.lm.max_positions) {
    if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    const int32_t p = s.dec_pos;
    const int64_t slot = p % n_kv;
    std::fill(mask.begin(), mask.end(), kMaskShut);
    for (int32_t q = std::max(0, p - hp.dec_sliding_window + 1); q <= p; ++q)
      mask[static_cast<size_t>(q % n_kv)] = kMaskOpen;
    ggml_backend_tensor_set(g.input_ids, &s.last_token, 0, sizeof s.last_token);
    ggml_backend_tensor_set(g.audio, s.audio_embeds.data() + static_cast<size_t>(p - s.audio_first) * H, 0,
                            ggml_nbytes(g.audio));
    ggml_backend_tensor_set(g.positions, &p, 0, sizeof p);
    ggml_backend_tensor_set(g.kv_idx, &slot, 0, sizeof slot);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS)
      return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime stream: step compute failed");
    int32_t next = 0;
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    // The logits the eighth generated token is picked from.
    if (p == P + 7 && debug::enabled()) {
      s.dump_logits_gen8.resize(static_cast<size_t>(hp.lm.vocab));
      ggml_backend_tensor_get(g.logits, s.dump_logits_gen8.data(), 0, s.dump_logits_gen8.size() * sizeof(float));
    }
    s.dec_pos = p + 1;
    if (next == m.eos) {
      s.ended = true;
    } else {
      s.generated.push_back(next);
      s.last_token = next;
    }
  }
  if (!s.ended && s.dec_pos >= hp.lm.max_positions && !s.truncated) {
    s.truncated = true;
    log_msg(TRANSCRIBE_LOG_WARN,
            "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript may be "
            "incomplete.",
            hp.lm.max_positions);
  }
  return TRANSCRIBE_OK;
}

void publish_stream_text(Session& s, const std::string& text, int64_t ms) {
  s.text = text;
  s.timestamp_kind = 0;
  s.valid = true;
  s.segments.clear();
  s.segments.push_back({text, 0, ms, 0, 0, 0, 0});
}

void log_timing(const Session& s, const Model& m) {
  const double mel = s.stage_us[0] / 1e3, conv = s.stage_us[1] / 1e3, enc = s.stage_us[2] / 1e3,
               comp = s.stage_us[3] / 1e3, dec = s.stage_us[4] / 1e3;
  const double sum = mel + conv + enc + dec, pct = sum > 0 ? 100.0 / sum : 0.0;
  log_msg(TRANSCRIBE_LOG_DEBUG,
          "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f overhead=%.0f]  "
          "dec=%.0fms (%.1f%%)  sum=%.0fms",
          mel, mel * pct, conv, conv * pct, enc, enc * pct, comp, enc - comp, dec, dec * pct, sum);
  const int32_t rate = sample_rate_of(m);
  log_msg(TRANSCRIBE_LOG_DEBUG,
          "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
          s.stream_pcm.size(), static_cast<double>(s.stream_pcm.size()) / rate,
          s.audio_embeds.size() / static_cast<size_t>(std::max(1, m.hparams.lm.hidden)), s.audio_tokens);
}

// With dumps on every audio embedding of the stream is kept, so the final pass can
// write them and the logits kept along the way for comparison with the offline pass.
void dump_final_pass(const Session& s, const Model& m) {
  const int64_t H = m.hparams.lm.hidden, V = m.hparams.lm.vocab;
  const int64_t proj_shape[2] = {H, static_cast<int64_t>(s.audio_embeds.size()) / std::max<int64_t>(H, 1)};
  debug::dump_host_f32("proj.out", s.audio_embeds.data(), static_cast<int64_t>(s.audio_embeds.size()), proj_shape, 2,
                       "proj");
  if (static_cast<int64_t>(s.dump_logits.size()) == V) {
    debug::dump_host_f32("stream.logits_raw", s.dump_logits.data(), V, &V, 1, "dec");
  }
  if (static_cast<int64_t>(s.dump_logits_gen8.size()) == V) {
    debug::dump_host_f32("stream.logits_raw.gen8", s.dump_logits_gen8.data(), V, &V, 1, "dec");
  }
}

// Nothing is ever left pending: text is republished after every pass.
void fill_update(transcribe_stream_update* u, bool changed, uint32_t revision, int64_t audio_ms, int64_t committed_ms) {
  if (u == nullptr) return;
  u->changed = changed ? 1 : 0;
  u->revision = revision;
  u->audio_ms = audio_ms;
  u->committed_ms = committed_ms;
  u->pending_ms = 0;
}

// One streaming pass over what arrived since the last one (the final pass also flushes
// the tail); `changed` tells whether the published text changed (always on the final).
transcribe_status stream_process(Session& s, const Model& m, bool final, bool& changed) {
  changed = false;
  const HParams& hp = m.hparams;
  if (!m.frontend)
    return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "voxtral_realtime stream: model has no MelFrontend");
  if (!final && s.stream_pcm.empty()) return TRANSCRIBE_OK;
  const std::string before = s.text;
  int64_t t0 = now_us();
  std::vector<float> mel;
  int32_t n_mel = 0;
  if (const transcribe_status st = stream_mel(s, m, final, mel, n_mel)) return st;
  s.stage_us[0] += now_us() - t0;
  if (n_mel > 0) {
    if (aborted(s)) return TRANSCRIBE_ERR_ABORTED;
    t0 = now_us();
    if (const transcribe_status st = stream_stem(s, m, mel, n_mel)) return st;
    s.stage_us[1] += now_us() - t0;
  }
  if (final) s.final_tokens = s.mel_consumed / (2 * hp.downsample_factor);
  t0 = now_us();
  if (const transcribe_status st = stream_encode(s, m)) return st;
  s.stage_us[2] += now_us() - t0;
  t0 = now_us();
  if (const transcribe_status st = stream_decode(s, m, final)) return st;
  s.stage_us[4] += now_us() - t0;
  if (!debug::enabled() && s.prefilled && s.dec_pos > s.audio_first) {
    const int32_t drop = std::min(s.dec_pos, s.audio_tokens) - s.audio_first;
    s.audio_embeds.erase(s.audio_embeds.begin(), s.audio_embeds.begin() + static_cast<ptrdiff_t>(drop) * hp.lm.hidden);
    s.audio_first += drop;
  }
  if (final && env::flag("TRANZODEZO_VOXTRAL_REALTIME_STREAM_TIMING")) log_timing(s, m);
  if (final && debug::enabled()) dump_final_pass(s, m);
  const std::string text = detok_generated(m, s.generated);
  publish_stream_text(s, text, samples_fed(s) * 1000 / sample_rate_of(m));
  changed = final || text != before;
  if (changed) ++s.stream.revision;
  return TRANSCRIBE_OK;
}

// Forgets every pass's state of a stream: the audio fed, the encoder's ring fill and
// caches, the audio embeddings and the decoded text.
void forget_stream(Session& s) {
  s.stream_pcm.clear();
  s.stream_pcm_dropped = s.stream_pass_samples = 0;
  s.enc_ring_write = s.enc_ring_dropped = s.enc_frames = 0;
  s.stream_conv0_cache.clear();
  s.stream_conv1_cache.clear();
  s.stem_pending.clear();
  s.mel_consumed = s.audio_first = s.audio_tokens = 0;
  s.audio_embeds.clear();
  s.prefilled = s.ended = false;
  s.dec_pos = s.last_token = 0;
  s.generated.clear();
  s.dump_logits.clear();
  s.dump_logits_gen8.clear();
  s.final_tokens = -1;
}

// The model and session of a call on an open stream: 1 without a model or backend, 1
// after logging "<who>: no stream is open", and aborted when the session asks to stop.
transcribe_status open_stream(transcribe_session* session, const char* who, const Model*& m, Session*& s) {
  m = model_of(session);
  if (m == nullptr || m->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  s = static_cast<Session*>(session);
  if (s->enc_kv.k == nullptr) return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "%s: no stream is open", who);
  if (s->should_abort()) return TRANSCRIBE_ERR_ABORTED;
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params*,
                               const transcribe_stream_params* sp) {
  const Model* mp = model_of(session);
  if (mp == nullptr || mp->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const Model& m = *mp;
  const HParams& hp = m.hparams;
  auto& s = *static_cast<Session*>(session);
  StreamOptions o;
  if (const transcribe_status st = stream_options(hp.default_num_delay_tokens, sp, o)) return st;
  forget_stream(s);
  s.stream_delay = o.delay;
  s.stream_interval_ms = o.interval_ms;
  s.stream_conv0_cache.assign(static_cast<size_t>(2 * hp.num_mel_bins), 0.0f);
  s.stream_conv1_cache.assign(static_cast<size_t>(hp.enc_d_model), 0.0f);
  std::fill(std::begin(s.stage_us), std::end(s.stage_us), 0);
  s.stream.audio_received_us = s.stream.audio_committed_us = 0;
  if (!causal_lm::kv_init(s.enc_kv, m.plan.primary, kEncRing, hp.enc_n_heads, hp.enc_head_dim, hp.enc_n_layers,
                          GGML_TYPE_F32)) {
    return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                     "voxtral_realtime stream_begin: encoder KV cache allocation failed — out of memory.");
  }
  ggml_backend_buffer_clear(s.enc_kv.buffer, 0);
  if (s.kv.k == nullptr || s.kv.n_ctx < hp.dec_sliding_window) {
    if (!causal_lm::kv_init(s.kv, m.plan.primary, hp.dec_sliding_window, hp.lm.n_kv_heads, hp.lm.head_dim,
                            hp.lm.n_layers, kv_cache_element_type(s.kv_type, GGML_TYPE_F16))) {
      return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                       "voxtral_realtime stream_begin: decoder KV cache allocation failed — out of memory.");
    }
  }
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  s.kv.head = s.kv.used = 0;
  if (const transcribe_status st = compute_ada_scales(s, m, o.delay)) return st;
  debug::init();
  s.stream_active = true;
  return TRANSCRIBE_OK;
}

transcribe_status stream_feed(transcribe_session* session, const float* samples, int n,
                              transcribe_stream_update* update) {
  const Model* mp = nullptr;
  Session* sp = nullptr;
  if (auto st = open_stream(session, "voxtral_realtime stream_feed", mp, sp)) return st;
  Session& s = *sp;
  if (samples != nullptr && n >= 1) s.stream_pcm.insert(s.stream_pcm.end(), samples, samples + n);
  const int64_t sr = sample_rate_of(*mp);
  s.stream.audio_received_us = samples_fed(s) * 1000000 / sr;
  bool changed = false;
  const int64_t backlog = static_cast<int64_t>(s.stream_pcm.size()) - s.stream_pass_samples;
  if (backlog >= int64_t{s.stream_interval_ms} * sr / 1000) {
    if (const transcribe_status st = stream_process(s, *mp, false, changed)) return st;
    s.stream_pass_samples = static_cast<int64_t>(s.stream_pcm.size());
  }
  fill_update(update, changed, s.stream.revision, s.stream.audio_received_us / 1000,
              s.stream.audio_committed_us / 1000);
  return TRANSCRIBE_OK;
}

transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  const Model* mp = nullptr;
  Session* sp = nullptr;
  if (auto st = open_stream(session, "voxtral_realtime stream_finalize", mp, sp)) return st;
  Session& s = *sp;
  bool changed = false;
  if (const transcribe_status st = stream_process(s, *mp, true, changed)) return st;
  const int64_t ms = samples_fed(s) * 1000 / sample_rate_of(*mp);
  fill_update(update, true, s.stream.revision, ms, ms);
  return TRANSCRIBE_OK;
}

transcribe_status stream_reset(transcribe_session* session) {
  if (model_of(session) == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = *static_cast<Session*>(session);
  forget_stream(s);
  s.stream_delay = -1;
  s.enc_kv.free();
  s.stream_active = false;
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime

// The batched run is a plain greedy decode at the model's default delay: it ignores the
// run parameters (no speculation, no options) that the single-clip run honours, which
// is why the serial path hands them on.
#include "engine/families/voxtral_realtime/batch.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "engine/core/audio_lm_batch.h"
#include "engine/core/batch.h"
#include "engine/core/log.h"

namespace transcribe::voxtral_realtime {

using audio_lm::compute;

namespace {

struct Clip {
  uint8_t ok = 0;
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  int32_t frames = 0;
  std::vector<float> mel;  // bins-major
};

// Every clip's own status (1, or 17 for one past the position cap), nothing else.
void append_status_only(Session& s, const std::vector<Clip>& clips) {
  for (const Clip& c : clips) s.batch_results.push_back(status_result(c.status));
}

}  // namespace

int32_t batched_cache_rows(int32_t widest, int32_t dec_max_position) {
  return causal_lm::cache_positions_for(widest + 1, dec_max_position >= 1 ? dec_max_position : INT32_MAX);
}

namespace {

// Decodes every accepted clip one token per step until each has met end-of-stream or
// its last audio embedding; finished clips ride along with stale inputs. Advances
// last_token, pos and generated in place.
transcribe_status run_batch_step_loop(Session& s, const StepBuildBatched& g, int32_t n_batch, int32_t n_kv,
                                      int32_t eos, int32_t dec_hidden, const std::vector<std::vector<float>>& audio,
                                      const std::vector<int32_t>& n_tok, const std::vector<uint8_t>& ok,
                                      std::vector<int32_t>& last_token, std::vector<int32_t>& pos,
                                      std::vector<std::vector<int32_t>>& generated) {
  const size_t B = static_cast<size_t>(n_batch), H = static_cast<size_t>(dec_hidden), K = static_cast<size_t>(n_kv);
  std::vector<int32_t> ids(B), positions(B), next(B);
  std::vector<int64_t> rows(B);
  std::vector<float> rows_in(B * H);
  std::vector<ggml_fp16_t> mask(B * K, kMaskShut);
  std::vector<uint8_t> done(B);
  for (size_t i = 0; i < B; ++i) {
    done[i] = !ok[i] || last_token[i] == eos || pos[i] >= n_tok[i];
    if (ok[i] && pos[i] >= 0)
      std::fill_n(mask.begin() + static_cast<ptrdiff_t>(i * K), std::min<size_t>(pos[i], K - 1) + 1, kMaskOpen);
  }
  while (std::find(done.begin(), done.end(), 0) != done.end()) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    for (size_t i = 0; i < B; ++i) {
      ids[i] = last_token[i];
      positions[i] = pos[i];
      rows[i] = pos[i];
      float* dst = rows_in.data() + i * H;
      if (ok[i] && !audio[i].empty()) {
        const int32_t have = n_tok[i];
        const int32_t at = pos[i] < have ? pos[i] : (have >= 2 ? have - 1 : 0);
        std::copy_n(audio[i].data() + static_cast<size_t>(at) * H, H, dst);
      } else {
        std::fill_n(dst, H, 0.0f);
      }
    }
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, B * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, rows_in.data(), 0, rows_in.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, B * sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, B * sizeof(int64_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (!compute(s, g.graph)) return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime run_batch: step compute failed");
    ggml_backend_tensor_get(g.argmax, next.data(), 0, B * sizeof(int32_t));
    for (size_t i = 0; i < B; ++i) {
      if (!ok[i] || done[i]) continue;
      last_token[i] = next[i];
      const int32_t p = ++pos[i];
      if (next[i] == eos) {
        done[i] = 1;
        continue;
      }
      generated[i].push_back(next[i]);
      if (p < n_tok[i]) {
        if (p < n_kv) mask[i * K + static_cast<size_t>(p)] = kMaskOpen;
      } else {
        done[i] = 1;
      }
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace

namespace {

// Each clip's log-mel features (a clip without samples or features stays refused).
// Answers the widest clip's frame count, 0 when there is none.
int32_t clip_features(const Model& m, const Session& s, const float* const* samples, const int* lengths,
                      int32_t delay, std::vector<Clip>& clips) {
  int32_t widest = 0;
  for (size_t i = 0; i < clips.size(); ++i) {
    Clip& c = clips[i];
    if (samples[i] == nullptr || lengths[i] <= 0) continue;
    if (clip_mel(m, samples[i], lengths[i], delay, s.n_threads, c.mel, c.frames) != TRANSCRIBE_OK) continue;
    c.ok = 1;
    widest = std::max(widest, c.frames);
  }
  return widest;
}

// Every clip's audio embeddings, a row of the decoder's width per audio token.
struct ClipAudio {
  std::vector<std::vector<float>> rows;
  std::vector<int32_t> n_tok;
};

// The accepted clips through the encoder as one block padded to `widest` frames; a clip
// too short for one audio token drops out.
transcribe_status encode_clips(const Model& m, Session& s, int n, int32_t widest, std::vector<Clip>& clips,
                               ClipAudio& out) {
  const HParams& hp = m.hparams;
  const size_t B = clips.size(), H = static_cast<size_t>(hp.lm.hidden);
  if (ensure_sched(s) == nullptr)
    return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime run_batch: scheduler creation failed");
  if (reset_ctx(s, 64) != TRANSCRIBE_OK) return oom_ctx();
  const EncoderBuildBatched e = build_encoder_graph_batched(s.compute_ctx, m.weights, hp, widest, n, s.enc_flash);
  if (auto st = place_graph(s, e.graph, "voxtral_realtime run_batch: encoder")) return st;
  {
    const size_t bins = static_cast<size_t>(hp.num_mel_bins), per_clip = bins * static_cast<size_t>(widest);
    std::vector<float> mel_in(per_clip * B, 0.0f);
    for (size_t i = 0; i < B; ++i) {
      if (clips[i].ok) to_frame_major(clips[i].mel.data(), hp.num_mel_bins, clips[i].frames, mel_in.data() + i * per_clip);
    }
    ggml_backend_tensor_set(e.mel_in, mel_in.data(), 0, mel_in.size() * sizeof(float));
  }
  set_encoder_positions_and_mask(e.positions, e.attn_mask, e.n_enc, hp.enc_sliding_window);
  if (!compute(s, e.graph)) return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime run_batch: encoder compute failed");
  out.rows.assign(B, {});
  out.n_tok.assign(B, 0);
  const size_t out_stride = e.out->nb[2];
  for (size_t i = 0; i < B; ++i) {
    Clip& c = clips[i];
    if (!c.ok) continue;
    const int32_t t = encoder_frames(c.frames) / hp.downsample_factor;
    if (t < 1) {
      c.ok = 0;
      continue;
    }
    out.n_tok[i] = std::min(t, e.n_tokens);
    out.rows[i].resize(static_cast<size_t>(out.n_tok[i]) * H);
    ggml_backend_tensor_get(e.out, out.rows[i].data(), i * out_stride, out.rows[i].size() * sizeof(float));
  }
  return TRANSCRIBE_OK;
}

// The clips the decoder takes after a prompt of `prompt_len` positions: one with no
// audio past the prompt drops out, one past the model's position cap is refused as too
// long. Answers the widest decoded clip's audio tokens, 0 when there is none.
int32_t admit_for_decode(const HParams& hp, int32_t prompt_len, const std::vector<int32_t>& n_tok,
                         std::vector<Clip>& clips) {
  int32_t widest = 0;
  for (size_t i = 0; i < clips.size(); ++i) {
    Clip& c = clips[i];
    if (!c.ok) continue;
    if (prompt_len >= n_tok[i]) {
      c.ok = 0;
      continue;
    }
    if (hp.lm.max_positions >= 1 && n_tok[i] >= hp.lm.max_positions) {
      log_msg(TRANSCRIBE_LOG_ERROR,
              "voxtral_realtime run_batch: utterance %d input too long — %d audio tokens exceed the model's %d-token "
              "absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
              "transcribe_capabilities.max_audio_ms.",
              static_cast<int>(i), n_tok[i], hp.lm.max_positions);
      c.ok = 0;
      c.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    widest = std::max(widest, n_tok[i]);
  }
  return widest;
}

// The prompt and each clip's first audio rows in one pass; gives each clip's first token.
transcribe_status prefill_clips(const Model& m, Session& s, int n, const std::vector<int32_t>& prompt,
                                const std::vector<Clip>& clips, const ClipAudio& audio,
                                std::vector<int32_t>& first_token) {
  const HParams& hp = m.hparams;
  const size_t B = clips.size(), H = static_cast<size_t>(hp.lm.hidden);
  const int32_t T = static_cast<int32_t>(prompt.size());
  if (reset_ctx(s, 64) != TRANSCRIBE_OK) return oom_ctx();
  const PrefillBuildBatched pf =
      build_prefill_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, s.ada_scale_all, T, n, s.dec_flash);
  if (auto st = place_graph(s, pf.graph, "voxtral_realtime run_batch: prefill")) return st;
  {
    const size_t TT = static_cast<size_t>(T);
    std::vector<int32_t> ids(TT * B), pos, last(B, T - 1);
    std::vector<float> rows(TT * B * H, 0.0f);
    std::vector<ggml_fp16_t> mask;
    audio_lm::causal_tables(T, n, pos, mask);
    for (size_t i = 0; i < B; ++i) {
      std::copy(prompt.begin(), prompt.end(), ids.begin() + static_cast<ptrdiff_t>(i * TT));
      if (clips[i].ok) std::copy_n(audio.rows[i].data(), TT * H, rows.begin() + static_cast<ptrdiff_t>(i * TT * H));
    }
    ggml_backend_tensor_set(pf.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pf.audio, rows.data(), 0, rows.size() * sizeof(float));
    ggml_backend_tensor_set(pf.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pf.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(pf.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
  }
  if (!compute(s, pf.graph))
    return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime run_batch: prefill compute failed");
  first_token.assign(B, 0);
  ggml_backend_tensor_get(pf.argmax, first_token.data(), 0, B * sizeof(int32_t));
  return TRANSCRIBE_OK;
}

// The prompt and the admitted clips decoded together, from the prefill through the
// lock-step loop. Gives each clip's tokens and whether it was decoded.
transcribe_status decode_clips(const Model& m, Session& s, int n, const std::vector<int32_t>& prompt, int32_t widest,
                               const std::vector<Clip>& clips, const ClipAudio& audio, std::vector<uint8_t>& ok,
                               std::vector<std::vector<int32_t>>& generated) {
  const HParams& hp = m.hparams;
  const size_t B = clips.size();
  const int32_t T = static_cast<int32_t>(prompt.size());
  const int32_t capacity = batched_cache_rows(widest, hp.lm.max_positions);
  const int32_t n_kv = std::min(capacity, widest);
  if (auto st = audio_lm::ensure_batched_cache(audio_lm::lm_batch_session(s, m), hp.lm, audio_lm::batched_cache(s),
                                               capacity, n, kFamily)) {
    return st;
  }
  std::vector<int32_t> last_token, pos(B, T);
  if (auto st = prefill_clips(m, s, n, prompt, clips, audio, last_token)) return st;
  generated.assign(B, {});
  ok.assign(B, 0);
  for (size_t i = 0; i < B; ++i) {
    ok[i] = clips[i].ok;
    if (ok[i]) generated[i].push_back(last_token[i]);
  }
  if (reset_ctx(s, 32) != TRANSCRIBE_OK) return oom_ctx();
  const StepBuildBatched g =
      build_step_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, s.ada_scale_all, n_kv, n, s.dec_flash);
  if (auto st = place_graph(s, g.graph, "voxtral_realtime run_batch: step")) return st;
  return run_batch_step_loop(s, g, n, n_kv, m.eos, hp.lm.hidden, audio.rows, audio.n_tok, ok, last_token, pos,
                             generated);
}

// The utterances decoded together.
transcribe_status run_together(const Model& m, Session& s, const float* const* samples, const int* lengths, int n,
                               const transcribe_run_params* /*p*/) {
  const HParams& hp = m.hparams;
  const size_t B = static_cast<size_t>(n);
  const int32_t delay = hp.default_num_delay_tokens;
  std::vector<Clip> clips(B);
  int64_t t0 = ggml_time_us();
  const int32_t widest_frames = clip_features(m, s, samples, lengths, delay, clips);
  const int64_t features_us = ggml_time_us() - t0;
  if (widest_frames <= 4) {
    append_status_only(s, clips);
    return TRANSCRIBE_OK;
  }

  t0 = ggml_time_us();
  ClipAudio audio;
  if (auto st = encode_clips(m, s, n, widest_frames, clips, audio)) return st;
  const int64_t encode_us = ggml_time_us() - t0;

  t0 = ggml_time_us();
  if (compute_ada_scales(s, m, delay) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF;
  std::vector<int32_t> prompt(static_cast<size_t>(1 + kLeftPadTokens + delay), m.pad);
  prompt[0] = m.bos;
  const int32_t widest = admit_for_decode(hp, static_cast<int32_t>(prompt.size()), audio.n_tok, clips);
  if (widest <= static_cast<int32_t>(prompt.size())) {
    append_status_only(s, clips);
    return TRANSCRIBE_OK;
  }
  std::vector<uint8_t> ok;
  std::vector<std::vector<int32_t>> generated;
  if (auto st = decode_clips(m, s, n, prompt, widest, clips, audio, ok, generated)) return st;
  const int64_t decode_us = ggml_time_us() - t0;

  const BatchTimes times{features_us, encode_us, decode_us, std::max<int64_t>(1, std::count(ok.begin(), ok.end(), 1))};
  for (size_t i = 0; i < B; ++i) {
    if (!ok[i]) {
      s.batch_results.push_back(status_result(clips[i].status));
      continue;
    }
    push_reply_result(s, detok_generated(m, generated[i]), lengths[i], hp.fe_sample_rate, false, times);
  }
  return TRANSCRIBE_OK;
}

// Whether the session can decode utterances together.
bool batched(const Session& s) { return s.dec_flash; }

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p) {
  // A caller's null arrays would otherwise be read on either path.
  return audio_lm::batch_or_each(session, arch, samples, lengths, n, p, &run, false, &batched, &run_together);
}

}  // namespace transcribe::voxtral_realtime

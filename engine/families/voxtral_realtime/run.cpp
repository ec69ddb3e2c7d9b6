// The whole-clip pass: the clip padded with silence on both sides, encoded in one
// causal pass into one audio embedding per audio-token period, and decoded position by
// position (each position adds its audio embedding to its token embedding), either one
// token per step or speculatively, verifying drafts copied from earlier text and
// committing every token the model confirms.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/batch.h"
#include "engine/core/log.h"
#include "engine/core/prefill_taps.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/voxtral_realtime/graphs.h"
#include "engine/families/voxtral_realtime/model.h"

namespace transcribe::voxtral_realtime {

using audio_lm::compute;
using audio_lm::dump;

namespace {

// Fills the teacher-forced pass's positions past the generated text.
constexpr int32_t kTeacherFiller = 11;
// Draft tokens one verify pass checks at the most.
constexpr int32_t kMaxSpeculation = 8;

// Log-mel of the padded clip into s.mel (bins-major); frames out.
transcribe_status features(Session& s, const Model& m, const float* samples, int n, int32_t delay, bool dumping,
                           int32_t& frames) {
  if (auto st = clip_mel(m, samples, n, delay, s.n_threads, s.mel, frames)) return st;
  if (dumping) {
    const int64_t shape[2] = {m.hparams.num_mel_bins, frames};
    debug::dump_host_f32("enc.mel.in", s.mel.data(), int64_t{frames} * shape[0], shape, 2, "frontend.mel");
  }
  return TRANSCRIBE_OK;
}

// The whole clip through the encoder into s.audio_embeds; T_a out.
transcribe_status encode(Session& s, const Model& m, int32_t frames, bool dumping, int32_t& n_audio) {
  const HParams& hp = m.hparams;
  if (reset_ctx(s, 64) != TRANSCRIBE_OK) return oom_ctx();
  const EncoderBuild e = build_encoder_graph(s.compute_ctx, m.weights, hp, frames, s.enc_flash);
  if (auto st = place_graph(s, e.graph, "voxtral_realtime run: encoder")) return st;
  std::vector<float> frame_major(static_cast<size_t>(hp.num_mel_bins) * static_cast<size_t>(frames));
  to_frame_major(s.mel.data(), hp.num_mel_bins, frames, frame_major.data());
  ggml_backend_tensor_set(e.mel_in, frame_major.data(), 0, frame_major.size() * sizeof(float));
  set_encoder_positions_and_mask(e.positions, e.attn_mask, e.n_enc, hp.enc_sliding_window);
  if (!compute(s, e.graph)) return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime run: encoder compute failed");
  if (dumping) {
    for (ggml_tensor* t : e.block_outs) dump(ggml_get_name(t), t, "enc.block");
    dump("enc.embedder.out", e.embedder_out, "enc");
    dump("enc.out", e.enc_out, "enc");
    dump("proj.out", e.proj_out, "proj");
  }
  n_audio = e.n_tokens;
  s.audio_embeds.resize(static_cast<size_t>(n_audio) * static_cast<size_t>(hp.lm.hidden));
  ggml_backend_tensor_get(e.out, s.audio_embeds.data(), 0, s.audio_embeds.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

const float* audio_row(const Session& s, const HParams& hp, int32_t p) {
  return s.audio_embeds.data() + static_cast<size_t>(p) * static_cast<size_t>(hp.lm.hidden);
}

// Ids (with their audio embeddings) through the decoder from an empty cache in one
// causal pass; `who` and `compute_failed` name the pass in its failure messages.
transcribe_status full_pass(Session& s, const Model& m, const std::vector<int32_t>& ids, bool all_logits, size_t mib,
                            const char* who, const char* compute_failed, PrefillBuild& out) {
  const HParams& hp = m.hparams;
  const int32_t T = static_cast<int32_t>(ids.size());
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  s.kv.head = s.kv.used = 0;
  if (reset_ctx(s, mib) != TRANSCRIBE_OK) return oom_ctx();
  out = build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, s.ada_scale_all, T, s.dec_flash, all_logits);
  if (auto st = place_graph(s, out.graph, who)) return st;
  ggml_backend_tensor_set(out.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(out.audio_in, s.audio_embeds.data(), 0, ggml_nbytes(out.audio_in));
  audio_lm::set_causal_inputs(out.positions, out.attn_mask, T);
  if (!compute(s, out.graph)) return log_error(TRANSCRIBE_ERR_GGUF, "%s", compute_failed);
  return TRANSCRIBE_OK;
}

// The prompt through the decoder; its argmax (lowest index on ties) out.
transcribe_status prefill(Session& s, const Model& m, const std::vector<int32_t>& prompt, int32_t& first,
                          std::vector<float>* keep = nullptr) {
  const HParams& hp = m.hparams;
  const int32_t P = static_cast<int32_t>(prompt.size());
  PrefillBuild pf;
  if (auto st = full_pass(s, m, prompt, false, 64, "voxtral_realtime run: prefill",
                          "voxtral_realtime run: prefill compute failed", pf)) {
    return st;
  }
  std::vector<float> logits(static_cast<size_t>(hp.lm.vocab));
  ggml_backend_tensor_get(pf.logits, logits.data(), 0, logits.size() * sizeof(float));
  first = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  if (keep != nullptr) *keep = std::move(logits);
  s.kv.head = s.kv.used = P;
  return TRANSCRIBE_OK;
}

transcribe_status decode_plain(Session& s, const Model& m, int32_t P, int32_t n_audio,
                               std::vector<int32_t>& generated) {
  const HParams& hp = m.hparams;
  const StepBuild g = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, s.ada_scale_all, n_audio, s.dec_flash);
  if (auto st = place_graph(s, g.graph, "voxtral_realtime run: step")) return st;
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_audio), kMaskShut);
  int32_t cur = generated.back();
  for (int32_t p = P; p < n_audio && cur != m.eos; ++p) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    const int64_t row = p;
    ggml_backend_tensor_set(g.input_ids, &cur, 0, sizeof cur);
    ggml_backend_tensor_set(g.audio, audio_row(s, hp, p), 0, ggml_nbytes(g.audio));
    ggml_backend_tensor_set(g.positions, &p, 0, sizeof p);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    if (p == P) {
      std::fill_n(mask.begin(), P + 1, kMaskOpen);
    } else {
      mask[static_cast<size_t>(p)] = kMaskOpen;
    }
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (!compute(s, g.graph)) return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime run: step compute failed");
    ggml_backend_tensor_get(g.argmax, &cur, 0, sizeof cur);
    if (cur == m.eos) break;
    generated.push_back(cur);
    s.kv.used = p + 1;
  }
  return TRANSCRIBE_OK;
}

transcribe_status decode_speculative(Session& s, const Model& m, const std::vector<int32_t>& prompt, int32_t n_audio,
                                     int32_t D, std::vector<int32_t>& generated) {
  const HParams& hp = m.hparams;
  const size_t H = static_cast<size_t>(hp.lm.hidden);
  // Draft rows past the audio read these zero rows; they are never committed.
  s.audio_embeds.resize(s.audio_embeds.size() + static_cast<size_t>(D) * H, 0.0f);
  const int32_t n_v = D + 1;
  const VerifyBuild g =
      build_verify_graph(s.compute_ctx, m.weights, hp, s.kv, s.ada_scale_all, n_v, n_audio, s.dec_flash);
  if (auto st = place_graph(s, g.graph, "voxtral_realtime run: verify")) return st;
  std::vector<int32_t> history = prompt;
  std::unordered_map<int32_t, int32_t> last;  // token id -> index of its latest occurrence
  for (int32_t i = 0; i < static_cast<int32_t>(prompt.size()); ++i) last[prompt[static_cast<size_t>(i)]] = i;
  int32_t cur = generated.back();
  history.push_back(cur);
  int32_t p = static_cast<int32_t>(prompt.size());
  std::vector<int32_t> tokens(static_cast<size_t>(n_v)), pos(static_cast<size_t>(n_v)), pred(static_cast<size_t>(n_v));
  std::vector<int64_t> rows(static_cast<size_t>(n_v));
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_v) * static_cast<size_t>(n_audio));
  while (cur != m.eos && p < n_audio) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    const auto it = last.find(cur);
    const std::vector<int32_t> draft = prompt_lookup_draft(history, it != last.end() ? it->second : -1, D);
    tokens[0] = cur;
    std::copy(draft.begin(), draft.end(), tokens.begin() + 1);
    for (int32_t j = 0; j < n_v; ++j) {
      pos[static_cast<size_t>(j)] = p + j;
      rows[static_cast<size_t>(j)] = p + j;
      const int32_t open = std::min(p + j, n_audio - 1);
      auto row = mask.begin() + static_cast<ptrdiff_t>(j) * n_audio;
      std::fill(row, row + n_audio, kMaskShut);
      std::fill(row, row + open + 1, kMaskOpen);
    }
    ggml_backend_tensor_set(g.input_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, audio_row(s, hp, p), 0, ggml_nbytes(g.audio));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (!compute(s, g.graph)) return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime run: verify compute failed");
    ggml_backend_tensor_get(g.argmax, pred.data(), 0, pred.size() * sizeof(int32_t));
    int32_t accepted = 0;
    while (accepted < D && pred[static_cast<size_t>(accepted)] == tokens[static_cast<size_t>(accepted) + 1] &&
           p + 2 + accepted <= n_audio) {
      ++accepted;
    }
    last[cur] = p;
    int32_t committed = 0;
    bool ended = false;
    for (int32_t u = 0; u <= accepted; ++u) {
      const int32_t tok = pred[static_cast<size_t>(u)];
      if (tok == m.eos) {
        ended = true;
        break;
      }
      if (p + 1 + u > n_audio) break;
      last[tok] = static_cast<int32_t>(history.size());
      history.push_back(tok);
      generated.push_back(tok);
      ++committed;
    }
    if (committed == 0) {
      if (!ended) {
        log_msg(TRANSCRIBE_LOG_INFO,
                "voxtral_realtime spec: no commit at cur_pos=%d (n_audio=%d, predicted[0]=%d) — breaking", p, n_audio,
                pred[0]);
      }
      break;
    }
    cur = history.back();
    p = static_cast<int32_t>(history.size()) - 1;
    s.kv.used = static_cast<int32_t>(history.size());
    if (ended) break;
  }
  return TRANSCRIBE_OK;
}

// With dumps on: the prompt and the generated ids forced through one full prefill, so a
// reference can compare every intermediate and the logits at fixed positions without
// replaying the decode loop.
transcribe_status dump_teacher_forced(Session& s, const Model& m, const std::vector<int32_t>& prompt,
                                      const std::vector<int32_t>& generated, int32_t n_audio) {
  const HParams& hp = m.hparams;
  const int32_t P = static_cast<int32_t>(prompt.size());
  std::vector<int32_t> ids = prompt;
  ids.insert(ids.end(), generated.begin(), generated.end());
  ids.resize(static_cast<size_t>(n_audio), kTeacherFiller);
  PrefillBuild g;
  if (auto st = full_pass(s, m, ids, true, 256, "voxtral_realtime run: tail-forward",
                          "voxtral_realtime run: teacher-forced dump compute failed", g)) {
    return st;
  }
  audio_lm::dump_prefill_taps(g, hp.lm.n_layers, {"dec", "dec", "dec", "dec", "dec", "dec"});
  const int64_t V = hp.lm.vocab;
  std::vector<float> row(static_cast<size_t>(V));
  const auto dump_row = [&](const char* name, int32_t at) {
    ggml_backend_tensor_get(g.logits_all, row.data(), static_cast<size_t>(at) * g.logits_all->nb[1],
                            row.size() * sizeof(float));
    debug::dump_host_f32(name, row.data(), V, &V, 1, "dec");
  };
  dump_row("dec.logits_raw", P - 1);
  // The logits the eighth generated token was picked from.
  if (P + 7 < n_audio) dump_row("dec.logits_raw.gen8", P + 7);
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status prefill_prompt(Session& s, const Model& m, const std::vector<int32_t>& prompt, int32_t& first,
                                 std::vector<float>* logits) {
  return prefill(s, m, prompt, first, logits);
}

transcribe_status clip_mel(const Model& m, const float* samples, int n, int32_t delay, int32_t n_threads,
                           std::vector<float>& mel, int32_t& frames) {
  const HParams& hp = m.hparams;
  const int64_t S = int64_t{hp.fe_hop_length} * hp.proj_audio_length_per_tok;
  const int64_t audio_tokens = (int64_t{n} + S - 1) / S;
  std::vector<float> padded(static_cast<size_t>((kLeftPadTokens + audio_tokens + delay + kRightPadTokens) * S), 0.0f);
  std::copy_n(samples, n, padded.begin() + kLeftPadTokens * S);
  int32_t mels = 0;
  frames = 0;
  if (auto st = m.frontend->compute(padded.data(), padded.size(), mel, mels, frames, n_threads)) {
    return log_error(st, "voxtral_realtime run: mel compute failed (%s)", transcribe_status_string(st));
  }
  if (mels != hp.num_mel_bins) {
    return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime run: mel bins %d != %d", mels, hp.num_mel_bins);
  }
  return TRANSCRIBE_OK;
}

void to_frame_major(const float* mel, int32_t bins, int32_t frames, float* out) {
  const size_t B = static_cast<size_t>(bins), F = static_cast<size_t>(frames);
  for (size_t f = 0; f < F; ++f) {
    for (size_t b = 0; b < B; ++b) out[f * B + b] = mel[b * F + f];
  }
}

void set_encoder_positions_and_mask(ggml_tensor* positions, ggml_tensor* mask, int32_t n_enc, int32_t window) {
  std::vector<int32_t> pos(static_cast<size_t>(n_enc));
  for (int32_t i = 0; i < n_enc; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  const size_t T = static_cast<size_t>(n_enc);
  std::vector<ggml_fp16_t> m(T * T, kMaskShut);
  for (int32_t q = 0; q < n_enc; ++q) {
    for (int32_t k = std::max(0, q - window + 1); k <= q; ++k)
      m[static_cast<size_t>(q) * T + static_cast<size_t>(k)] = kMaskOpen;
  }
  ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(ggml_fp16_t));
}

std::vector<int32_t> prompt_lookup_draft(const std::vector<int32_t>& history, int32_t seen, int32_t depth) {
  std::vector<int32_t> draft(static_cast<size_t>(std::max(depth, 0)), kDraftFiller);
  if (seen < 0) return draft;
  for (size_t j = 0; j < draft.size(); ++j) {
    const size_t src = static_cast<size_t>(seen) + 1 + j;
    if (src < history.size()) draft[j] = history[src];
  }
  return draft;
}

int32_t speculation_depth(const transcribe_run_params* p) {
  if (p == nullptr || p->struct_size < 60) return 1;
  const int32_t v = p->spec_tokens;
  if (v == 0) return 0;
  return std::clamp(v, 1, kMaxSpeculation);
}

std::string detok_generated(const Model& m, const std::vector<int32_t>& ids) {
  std::vector<int32_t> kept;
  for (int32_t id : ids) {
    if (!m.vocab.is_control(id)) kept.push_back(id);
  }
  const std::string text = m.vocab.decode(kept.data(), static_cast<int32_t>(kept.size()));
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t a = text.find_first_not_of(kSpace);
  if (a == std::string::npos) return {};
  return text.substr(a, text.find_last_not_of(kSpace) - a + 1);
}

namespace {

// The whole-clip pass: text on 0.
transcribe_status forward_buffer(Session& s, const Model& m, const float* samples, int n, int32_t delay, bool dumping,
                                 int32_t depth, std::string& text) {
  const HParams& hp = m.hparams;
  if (!m.frontend) return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "voxtral_realtime run: model has no MelFrontend");
  int64_t t0 = ggml_time_us();
  int32_t frames = 0;
  if (auto st = features(s, m, samples, n, delay, dumping, frames)) return st;
  s.features_us = ggml_time_us() - t0;
  if (ensure_sched(s) == nullptr)
    return log_error(TRANSCRIBE_ERR_GGUF, "voxtral_realtime run: scheduler creation failed");

  t0 = ggml_time_us();
  int32_t n_audio = 0;
  if (auto st = encode(s, m, frames, dumping, n_audio)) return st;
  s.encode_us = ggml_time_us() - t0;
  if (auto st = compute_ada_scales(s, m, delay)) return st;

  std::vector<int32_t> prompt(static_cast<size_t>(1 + kLeftPadTokens + delay), m.pad);
  prompt[0] = m.bos;
  const int32_t P = static_cast<int32_t>(prompt.size());
  if (P >= n_audio) {
    return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)",
                     P, n_audio);
  }
  if (n_audio >= hp.lm.max_positions) {
    return log_error(TRANSCRIBE_ERR_AUDIO_TOO_LONG,
                     "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
                     "transcribe_capabilities.max_audio_ms.",
                     n_audio, hp.lm.max_positions);
  }
  // Verify writes its draft rows up to n_audio − 1 + depth, so the cache holds them too.
  const int64_t rows = int64_t{n_audio} + std::max(depth, 1);
  if (s.kv.k == nullptr || s.kv.n_ctx < rows) {
    int64_t size = kInitialCache;
    while (size < rows) size *= 2;
    if (size > INT32_MAX ||
        !causal_lm::kv_init(s.kv, m.plan.primary, static_cast<int32_t>(size), hp.lm.n_kv_heads, hp.lm.head_dim,
                            hp.lm.n_layers, kv_cache_element_type(s.kv_type, GGML_TYPE_F16))) {
      return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                       "voxtral_realtime run: KV cache allocation failed — out of memory.");
    }
  }

  t0 = ggml_time_us();
  int32_t first = 0;
  if (auto st = prefill(s, m, prompt, first)) return st;
  std::vector<int32_t> generated{first};
  if (reset_ctx(s, 128) != TRANSCRIBE_OK) return oom_ctx();
  if (first != m.eos) {
    const transcribe_status st = depth == 0 ? decode_plain(s, m, P, n_audio, generated)
                                            : decode_speculative(s, m, prompt, n_audio, depth, generated);
    if (st != TRANSCRIBE_OK) return st;
  }
  s.decode_us = ggml_time_us() - t0;
  if (dumping) {
    if (auto st = dump_teacher_forced(s, m, prompt, generated, n_audio)) return st;
  }
  text = detok_generated(m, generated);
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p) {
  const Model* mp = model_of(session);
  if (mp == nullptr || samples == nullptr || n <= 0 || mp->plan.backends.empty()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto& s = *static_cast<Session*>(session);
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  debug::init();
  const bool dumping = debug::enabled();
  std::string text;
  const transcribe_status st =
      forward_buffer(s, *mp, samples, n, mp->hparams.default_num_delay_tokens, dumping, speculation_depth(p), text);
  if (st != TRANSCRIBE_OK) return st;
  const int32_t rate = mp->hparams.fe_sample_rate;
  s.text = text;
  s.timestamp_kind = 0;
  s.valid = true;
  s.segments.push_back({text, 0, rate > 0 ? int64_t{n} * 1000 / rate : 0, 0, 0, 0, 0});
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral_realtime

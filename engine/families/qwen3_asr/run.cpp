#include "engine/families/qwen3_asr/run.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/qwen3_asr/graphs.h"

namespace transcribe::qwen3_asr {

namespace {

constexpr std::string_view kAsrText = "<asr_text>";

transcribe_status say(transcribe_status status, const char* fmt, auto... args) {
  log_msg(TRANSCRIBE_LOG_ERROR, fmt, args...);
  return status;
}

bool alloc_graph(ggml_backend_sched_t sched, ggml_cgraph* gf) {
  ggml_backend_sched_reset(sched);
  return ggml_backend_sched_alloc_graph(sched, gf);
}

void dump(const char* name, const ggml_tensor* t, const char* stage) {
  if (t != nullptr) debug::dump_tensor(name, t, stage);
}

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

}  // namespace

transcribe_status encode_language_prefix(const Tokenizer& tok, const char* code, std::vector<int32_t>& out) {
  out.clear();
  if (code == nullptr || *code == '\0') return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const auto it = std::find_if(k_qwen3_asr_language_names.begin(), k_qwen3_asr_language_names.end(),
                               [&](const auto& e) { return e.first == code; });
  if (it == k_qwen3_asr_language_names.end()) {
    log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"%s\"", code);
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (!tok.has_encoder()) {
    return say(TRANSCRIBE_ERR_GGUF,
               "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
  }
  const int32_t marker = tok.find(kAsrText);
  if (marker < 0) return say(TRANSCRIBE_ERR_GGUF, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
  if (auto s = tok.encode("language " + std::string(it->second), out)) return s;
  out.push_back(marker);
  return TRANSCRIBE_OK;
}

void build_prompt_tokens(const QwenAsrHParams& hp, const ChatTokens& c, int32_t n_audio,
                         const std::vector<int32_t>* prefix, std::vector<int32_t>& ids,
                         std::vector<int64_t>& positions) {
  const size_t n = static_cast<size_t>(std::max(n_audio, 0));
  ids = {c.im_start, c.system, c.newline, c.im_end, c.newline, c.im_start, c.user, c.newline,
         hp.audio_start_token_id};
  positions.resize(n);
  for (size_t i = 0; i < n; ++i) positions[i] = static_cast<int64_t>(ids.size() + i);
  ids.insert(ids.end(), n, hp.audio_token_id);
  ids.insert(ids.end(), {hp.audio_end_token_id, c.im_end, c.newline, c.im_start, c.assistant, c.newline});
  if (prefix != nullptr) ids.insert(ids.end(), prefix->begin(), prefix->end());
}

ParsedAnswer parse_answer(const std::string& d, bool language_forced) {
  ParsedAnswer r;
  const size_t a = d.find(kAsrText);
  if (a == std::string::npos) {
    r.text = d;
    return r;
  }
  if (!language_forced) {
    const std::string_view lead = "language ";
    const size_t l = d.find(lead);
    if (l != std::string::npos && l < a) {
      std::string name = d.substr(l + lead.size(), a - l - lead.size());
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
      for (const auto& [code, publisher] : k_qwen3_asr_language_names) {
        if (publisher == name) {
          r.language = code;
          break;
        }
      }
    }
  }
  r.text = d.substr(a + kAsrText.size());
  return r;
}

namespace {

struct Timings {
  int64_t mel_us = 0, enc_build_us = 0, enc_compute_us = 0, enc_read_us = 0;
  int64_t prefill_build_us = 0, prefill_compute_us = 0, logits_read_us = 0, steps_us = 0;
  int32_t steps = 0;
};

// Timing and the encoder pass over the features in s.mel; leaves the embeddings in
// s.audio_emb.
transcribe_status encode(QwenAsrSession& s, const QwenAsrModel& m, int32_t n_mels, int32_t n_frames, int32_t& t_enc,
                         Timings& tm) {
  const QwenAsrHParams& hp = m.hparams;
  int64_t t0 = 0;
  if (debug::enabled()) {
    const int64_t shape[2] = {n_mels, n_frames};
    debug::dump_host_f32("enc.mel.in", s.mel.data(), int64_t{n_mels} * n_frames, shape, 2, "frontend.mel.norm");
  }
  const EncoderTiming timing = compute_encoder_timing(n_frames, hp);
  if (timing.n_chunks < 1) {
    return say(TRANSCRIBE_ERR_GGUF, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_frames);
  }
  t0 = ggml_time_us();
  if (reset_compute_ctx(s, 16) != TRANSCRIBE_OK) {
    return say(TRANSCRIBE_ERR_GGUF, "qwen3_asr run: ggml_init for compute_ctx failed");
  }
  const EncoderGraph e = build_encoder_graph(s.compute_ctx, m.weights, hp, timing, s.enc_flash);
  if (e.graph == nullptr || e.out == nullptr) return TRANSCRIBE_ERR_GGUF;
  ggml_backend_sched_t sched = ensure_sched(s);
  if (sched == nullptr) return say(TRANSCRIBE_ERR_GGUF, "qwen3_asr run: ggml_backend_sched_new failed");
  if (!alloc_graph(sched, e.graph)) {
    return say(TRANSCRIBE_ERR_OUT_OF_MEMORY, "qwen3_asr run: encoder graph allocation failed — out of memory.");
  }
  std::vector<float> tiles;
  pack_mel_chunks(s.mel.data(), n_mels, n_frames, timing, tiles);
  // The tiles are sized by the encoder's bins; load refuses a frontend of another count.
  ggml_backend_tensor_set(e.mel_in, tiles.data(), 0, std::min(ggml_nbytes(e.mel_in), tiles.size() * sizeof(float)));
  const std::vector<float> pe = build_sinusoid_pe(hp.enc_d_model, timing.per_chunk_aftercnn, 10000.0);
  ggml_backend_tensor_set(e.pos_emb_in, pe.data(), 0, ggml_nbytes(e.pos_emb_in));
  const std::vector<float> mask = build_cu_seqlens_mask(timing, hp);
  if (e.attn_mask_in->type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> half(mask.size());
    for (size_t i = 0; i < mask.size(); ++i) half[i] = ggml_fp32_to_fp16(mask[i]);
    ggml_backend_tensor_set(e.attn_mask_in, half.data(), 0, ggml_nbytes(e.attn_mask_in));
  } else {
    ggml_backend_tensor_set(e.attn_mask_in, mask.data(), 0, ggml_nbytes(e.attn_mask_in));
  }
  tm.enc_build_us = ggml_time_us() - t0;
  configure_sched_n_threads(sched, s.n_threads);
  t0 = ggml_time_us();
  if (const ggml_status st = ggml_backend_sched_graph_compute(sched, e.graph); st != GGML_STATUS_SUCCESS) {
    return say(TRANSCRIBE_ERR_GGUF, "qwen3_asr run: encoder graph compute failed (%d)", static_cast<int>(st));
  }
  tm.enc_compute_us = ggml_time_us() - t0;
  s.encode_us = tm.enc_compute_us;
  if (debug::enabled()) {
    dump("enc.subsample.out", e.subsample_out, "enc.subsample");
    dump("enc.pos_add.out", e.pos_add_out, "enc.pos_add");
    dump("enc.block.0.out", e.block0_out, "enc.block.0");
    dump("enc.block.last.out", e.block_last_out, "enc.block.last");
    dump("enc.ln_post.out", e.ln_post_out, "enc.ln_post");
    dump("enc.proj.out", e.out, "enc.proj");
  }
  t0 = ggml_time_us();
  t_enc = static_cast<int32_t>(e.out->ne[1]);
  s.audio_emb.resize(static_cast<size_t>(e.out->ne[0]) * static_cast<size_t>(t_enc));
  ggml_backend_tensor_get(e.out, s.audio_emb.data(), 0, s.audio_emb.size() * sizeof(float));
  tm.enc_read_us = ggml_time_us() - t0;
  return TRANSCRIBE_OK;
}

int32_t argmax_host(const std::vector<float>& v) {
  size_t best = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] > v[best]) best = i;
  }
  return static_cast<int32_t>(best);
}

void log_perf(const Timings& t, int32_t t_prompt, int32_t vocab) {
  const int64_t total = t.mel_us + t.enc_build_us + t.enc_compute_us + t.enc_read_us + t.prefill_build_us +
                        t.prefill_compute_us + t.logits_read_us + t.steps_us;
  log_msg(TRANSCRIBE_LOG_DEBUG, "qwen3_asr perf breakdown:");
  log_msg(TRANSCRIBE_LOG_DEBUG, "  mel %.2f ms; encoder build %.2f ms, compute %.2f ms, read-back %.2f ms",
          ms(t.mel_us), ms(t.enc_build_us), ms(t.enc_compute_us), ms(t.enc_read_us));
  log_msg(TRANSCRIBE_LOG_DEBUG, "  prefill build %.2f ms, compute %.2f ms (T=%d), logits read-back %.2f ms (V=%d)",
          ms(t.prefill_build_us), ms(t.prefill_compute_us), t_prompt, ms(t.logits_read_us), vocab);
  log_msg(TRANSCRIBE_LOG_DEBUG, "  steps %d in %.2f ms (%.3f ms/step); total %.2f ms", t.steps, ms(t.steps_us),
          t.steps > 0 ? ms(t.steps_us) / t.steps : 0.0, ms(total));
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params* p) {
  const QwenAsrModel* mp = model_of(session);
  if (mp == nullptr || samples == nullptr || n < 1 || mp->backend_plan.backends.empty()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const QwenAsrModel& m = *mp;
  auto& s = *static_cast<QwenAsrSession*>(session);
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  std::vector<int32_t> prefix;
  const bool forced = p != nullptr && p->language != nullptr && *p->language != '\0';
  if (forced) {
    if (auto st = encode_language_prefix(m.vocab, p->language, prefix)) return st;
  }
  debug::init();
  if (!m.frontend) return say(TRANSCRIBE_ERR_INVALID_ARGUMENT, "qwen3_asr run: model has no MelFrontend");
  const int64_t t0 = ggml_time_us();
  int32_t n_mels = 0, n_frames = 0;
  if (auto st = m.frontend->compute(samples, static_cast<uint64_t>(n), s.mel, n_mels, n_frames, s.n_threads)) {
    log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
    return st;
  }
  s.features_us = ggml_time_us() - t0;
  return run_from_features(s, n_mels, n_frames, n, forced ? &prefix : nullptr);
}

transcribe_status run_from_features(QwenAsrSession& s, int32_t n_mels, int32_t n_frames, int n_samples,
                                    const std::vector<int32_t>* prefix) {
  const QwenAsrModel& m = *model_of(&s);
  const QwenAsrHParams& hp = m.hparams;
  const bool forced = prefix != nullptr;
  const int n = n_samples;
  Timings tm;
  tm.mel_us = s.features_us;
  int32_t t_enc = 0;
  if (auto st = encode(s, m, n_mels, n_frames, t_enc, tm)) return st;

  const int64_t decode_t0 = ggml_time_us();
  std::vector<int32_t> ids;
  std::vector<int64_t> audio_pos;
  build_prompt_tokens(hp, m.chat, t_enc, prefix, ids, audio_pos);
  const int32_t t_prompt = static_cast<int32_t>(ids.size());
  const int32_t limit = context_limit(s, hp);
  const int32_t need = t_prompt + kOutputBudget;
  if (limit < need) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "qwen3_asr run: input too long — %d audio + %d prompt tokens leave no room for output within the %d-token "
            "context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into "
            "segments.",
            t_enc, t_prompt - t_enc, limit, need);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }
  const int32_t kv_len = cache_size_for(need, limit);
  if (s.kv.k != nullptr && s.kv.n_ctx >= kv_len) {
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.head = s.kv.used = 0;
  } else if (!causal_lm::kv_init(s.kv, m.backend_plan.primary, kv_len, hp.dec_n_kv_heads, hp.dec_head_dim,
                                 hp.dec_n_layers, s.kv_type == 1 ? 0 : 1)) {
    return say(TRANSCRIBE_ERR_OUT_OF_MEMORY,
               "qwen3_asr run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
               "memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
               kv_len, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
  }

  // Prefill, in the encoder's compute context.
  int64_t t0 = ggml_time_us();
  const bool dumping = debug::enabled();
  const PrefillGraph g = build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, t_prompt, t_enc, kAudioPrefixLen,
                                             t_prompt - kAudioPrefixLen - t_enc, s.dec_flash, !dumping);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!alloc_graph(s.sched, g.graph)) {
    return say(TRANSCRIBE_ERR_OUT_OF_MEMORY,
               "qwen3_asr run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
               "transcribe_session_params.n_ctx or shorten the audio.",
               t_prompt);
  }
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.enc_out, s.audio_emb.data(), 0, ggml_nbytes(g.enc_out));
  std::vector<int32_t> pos(static_cast<size_t>(t_prompt));
  for (int32_t i = 0; i < t_prompt; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-INFINITY);
  {
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t_prompt) * static_cast<size_t>(t_prompt), shut);
    for (int32_t q = 0; q < t_prompt; ++q) std::fill_n(mask.begin() + ptrdiff_t{q} * t_prompt, q + 1, open);
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  }
  tm.prefill_build_us = ggml_time_us() - t0;
  t0 = ggml_time_us();
  if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph); st != GGML_STATUS_SUCCESS) {
    return say(TRANSCRIBE_ERR_GGUF, "qwen3_asr run: prefill graph compute failed (%d)", static_cast<int>(st));
  }
  tm.prefill_compute_us = ggml_time_us() - t0;
  if (dumping) {
    dump("dec.token_emb", g.token_emb, "dec.token_emb");
    dump("dec.audio_injected", g.audio_injected, "dec.audio_injected");
    dump("dec.block.0.out", g.block0_out, "dec.block.0");
    dump("dec.block.last.out", g.block_last_out, "dec.block.last");
    dump("dec.out_before_head", g.out_before_head, "dec.out_before_head");
    dump("dec.logits_raw", g.logits, "dec.logits_raw");
  }
  t0 = ggml_time_us();
  std::vector<float> logits(static_cast<size_t>(hp.dec_vocab));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  std::vector<int32_t> tokens{argmax_host(logits)};
  tm.logits_read_us = ggml_time_us() - t0;

  // One step graph for the whole loop; the host mask row opens one entry per step.
  t0 = ggml_time_us();
  if (reset_compute_ctx(s, 8) != TRANSCRIBE_OK) {
    return say(TRANSCRIBE_ERR_OUT_OF_MEMORY, "qwen3_asr step: compute context allocation failed — out of memory.");
  }
  const int32_t L = cache_size_for(need, s.kv.n_ctx);
  const StepGraph sg = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, L, s.dec_flash);
  if (sg.graph == nullptr || sg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!alloc_graph(s.sched, sg.graph)) {
    return say(TRANSCRIBE_ERR_OUT_OF_MEMORY,
               "qwen3_asr step: decode graph allocation failed — out of memory. Lower "
               "transcribe_session_params.n_ctx or shorten the audio.");
  }
  std::vector<ggml_fp16_t> step_mask(static_cast<size_t>(L), shut);
  int32_t at = t_prompt;
  while (tokens.back() != hp.eos_id) {
    if (static_cast<int32_t>(tokens.size()) >= kOutputBudget || at >= std::max(L, t_prompt)) break;
    const int32_t id = tokens.back();
    const int64_t row = at;
    ggml_backend_tensor_set(sg.input_id, &id, 0, sizeof id);
    ggml_backend_tensor_set(sg.position, &at, 0, sizeof at);
    ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
    if (tm.steps == 0) {
      std::fill_n(step_mask.begin(), std::min(t_prompt + 1, L), open);
    } else {
      step_mask[static_cast<size_t>(at)] = open;
    }
    ggml_backend_tensor_set(sg.mask, step_mask.data(), 0, step_mask.size() * sizeof(ggml_fp16_t));
    if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, sg.graph); st != GGML_STATUS_SUCCESS) {
      return say(TRANSCRIBE_ERR_GGUF, "qwen3_asr step: graph compute failed (%d)", static_cast<int>(st));
    }
    int32_t next = 0;
    ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
    tokens.push_back(next);
    ++at;
    ++tm.steps;
  }
  tm.steps_us = ggml_time_us() - t0;
  if (tokens.back() != hp.eos_id) {
    s.truncated = true;
    log_msg(TRANSCRIBE_LOG_WARN,
            "qwen3_asr run: output truncated at %d tokens — decode reached the generation budget before "
            "end-of-stream; the transcript may be incomplete.",
            static_cast<int>(tokens.size()));
  } else {
    tokens.pop_back();
  }
  const std::string decoded = m.vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
  ParsedAnswer answer = parse_answer(decoded, forced);
  s.decode_us = ggml_time_us() - decode_t0;
  if (env::flag("TRANZODEZO_PERF_DEBUG")) log_perf(tm, t_prompt, hp.dec_vocab);

  s.text = std::move(answer.text);
  s.language = std::move(answer.language);
  s.timestamp_kind = 0;
  s.valid = true;
  const int64_t end_ms = hp.sample_rate > 0 ? int64_t{n} * 1000 / hp.sample_rate : 0;
  s.segments.push_back({s.text, 0, end_ms, 0, 0, 0, 0});
  return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::qwen3_asr

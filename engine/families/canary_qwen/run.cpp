#include "engine/families/canary_qwen/run.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/canary_qwen/graphs.h"

namespace transcribe::canary_qwen {

namespace {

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

void dump_encoder(const EncoderBuild& e, int n_layers) {
  char mid[64], last[64];
  std::snprintf(mid, sizeof mid, "enc.block.%d.out", n_layers / 2);
  std::snprintf(last, sizeof last, "enc.block.%d.out", n_layers - 1);
  dump("enc.pos_emb", e.pos_emb_in, "encoder.pos_emb");
  dump("enc.pre_encode.out", e.pre_encode_out, "encoder.pre_encode");
  dump("enc.block.0.out", e.block0_out, "encoder.block0");
  dump(mid, e.block_mid_out, "encoder.block_mid");
  dump(last, e.block_last_out, "encoder.block_last");
  dump("enc.final", e.enc_final, "encoder.final");
  dump("perception.proj.out", e.out, "perception.proj.out");
}

void dump_prefill(const PrefillBuild& p, int n_layers) {
  char mid[64], last[64];
  std::snprintf(mid, sizeof mid, "dec.block.%d.out", n_layers / 2);
  std::snprintf(last, sizeof last, "dec.block.%d.out", n_layers - 1);
  dump("dec.audio_injected", p.audio_injected, "decoder.audio_injected");
  dump("dec.block.0.out", p.block0_out, "decoder.block0");
  dump(mid, p.block_mid_out, "decoder.block_mid");
  dump(last, p.block_last_out, "decoder.block_last");
  dump("dec.out_before_head", p.out_before_head, "decoder.out_before_head");
  dump("dec.logits_raw.gen0", p.logits, "decoder.logits.gen0");
}

int32_t argmax_host(const std::vector<float>& v) {
  if (v.size() < 2) return 0;
  size_t best = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] > v[best]) best = i;
  }
  return static_cast<int32_t>(best);
}

void log_step_census(const ggml_cgraph* gf) {
  const int n = ggml_graph_n_nodes(const_cast<ggml_cgraph*>(gf));
  log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] step graph: n_nodes=%d", n);
  std::vector<int> count(GGML_OP_COUNT, 0);
  for (int i = 0; i < n; ++i) ++count[ggml_graph_node(const_cast<ggml_cgraph*>(gf), i)->op];
  int shown = 0;
  for (int op = 0; op < GGML_OP_COUNT && shown < 12; ++op) {
    if (count[static_cast<size_t>(op)] <= 0) continue;
    log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode]   op %-22s x %4d", ggml_op_name(static_cast<ggml_op>(op)),
            count[static_cast<size_t>(op)]);
    ++shown;
  }
}

struct StepProfile {
  double input_ms = 0, compute_ms = 0, argmax_ms = 0;
  std::vector<double> per_step;
};

void log_profile(const StepProfile& p, int32_t t_prompt, int32_t max_n_kv, bool flash, double prefill_ms) {
  const int steps = static_cast<int>(p.per_step.size());
  log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", t_prompt, max_n_kv,
          steps, flash ? 1 : 0);
  log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] prefill_compute=%.2f ms", prefill_ms);
  log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
          p.input_ms, p.compute_ms, p.argmax_ms);
  if (steps == 0) return;
  std::vector<double> v = p.per_step;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(static_cast<size_t>((steps - 1) * q), v.size() - 1)]; };
  log_msg(TRANSCRIBE_LOG_DEBUG,
          "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
          p.compute_ms / steps, at(0.5), at(0.9), at(0.99), v.front(), v.back());
  log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] per-step input_set ms: mean=%.3f", p.input_ms / steps);
  log_msg(TRANSCRIBE_LOG_DEBUG, "[profile_decode] per-step argmax_get ms: mean=%.3f", p.argmax_ms / steps);
}

double ms_since(int64_t t0) { return static_cast<double>(ggml_time_us() - t0) / 1000.0; }

}  // namespace

transcribe_status encode_to_host(CanaryQwenSession& s, const CanaryQwenModel& m, const std::vector<float>& mel,
                                 int32_t t_mel, int32_t& t_audio, int64_t& encoder_us, bool quiet) {
  const CanaryQwenHParams& hp = m.hparams;
  if (reset_ctx(s, 32) != TRANSCRIBE_OK) {
    return quiet ? TRANSCRIBE_ERR_GGUF : say(TRANSCRIBE_ERR_GGUF, "canary_qwen run: ggml_init failed (encoder)");
  }
  const EncoderBuild e = build_encoder_graph(s.compute_ctx, m.weights, hp, t_mel, conformer::kFlashKvAuto,
                                             s.enc_flash, m.backend_name.c_str());
  if (e.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  ggml_backend_sched_t sched = ensure_sched(s);
  if (sched == nullptr) {
    return quiet ? TRANSCRIBE_ERR_GGUF : say(TRANSCRIBE_ERR_GGUF, "canary_qwen run: ggml_backend_sched_new failed");
  }
  if (!alloc_graph(sched, e.graph)) {
    return quiet ? TRANSCRIBE_ERR_OUT_OF_MEMORY
                 : say(TRANSCRIBE_ERR_OUT_OF_MEMORY, "canary_qwen run: encoder graph allocation failed — out of memory.");
  }
  ggml_backend_tensor_set(e.mel_in, mel.data(), 0, ggml_nbytes(e.mel_in));
  if (e.pos_emb_in != nullptr) {
    const int32_t t_enc = static_cast<int32_t>((e.pos_emb_in->ne[1] + 1) / 2);
    build_relpos_emb_host(s.pos_emb, s.inv_freq, hp.enc_d_model, t_enc);
    ggml_backend_tensor_set(e.pos_emb_in, s.pos_emb.data(), 0, ggml_nbytes(e.pos_emb_in));
  }
  configure_sched_n_threads(sched, s.n_threads);
  const int64_t t0 = ggml_time_us();
  const ggml_status st = ggml_backend_sched_graph_compute(sched, e.graph);
  if (st != GGML_STATUS_SUCCESS) {
    return quiet ? TRANSCRIBE_ERR_GGUF
                 : say(TRANSCRIBE_ERR_GGUF, "canary_qwen run: encoder compute failed (%d)", static_cast<int>(st));
  }
  encoder_us += ggml_time_us() - t0;
  if (!quiet && debug::enabled()) {
    const int64_t shape[2] = {t_mel, 128};
    debug::dump_host_f32("enc.mel.in", mel.data(), int64_t{t_mel} * 128, shape, 2, "frontend.mel.norm");
    dump_encoder(e, static_cast<int>(m.weights.enc.size()));
  }
  t_audio = static_cast<int32_t>(e.out->ne[1]);
  s.audio_emb.resize(static_cast<size_t>(t_audio) * static_cast<size_t>(hp.dec_hidden));
  ggml_backend_tensor_get(e.out, s.audio_emb.data(), 0, s.audio_emb.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

std::vector<int32_t> prompt_ids(const CanaryQwenModel& m, int32_t t_audio) {
  std::vector<int32_t> ids = m.prompt_prefix;
  ids.insert(ids.end(), static_cast<size_t>(std::max(t_audio, 0)), m.hparams.audio_locator_id);
  ids.insert(ids.end(), m.prompt_suffix.begin(), m.prompt_suffix.end());
  return ids;
}

std::string reply_text(const CanaryQwenModel& m, std::vector<int32_t> ids) {
  if (!ids.empty() && ids.back() == m.hparams.eos_id) ids.pop_back();
  return m.vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
}

transcribe_status run(transcribe_session* session, const float* samples, int n, const transcribe_run_params*) {
  const CanaryQwenModel* mp = model_of(session);
  if (mp == nullptr || samples == nullptr || n < 1 || mp->backend_plan.backends.empty() || !mp->frontend) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const CanaryQwenModel& m = *mp;
  auto& s = *static_cast<CanaryQwenSession*>(session);
  if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
  debug::init();
  s.clear_result();

  int64_t t0 = ggml_time_us();
  int32_t n_mels = 0, t_mel = 0;
  if (auto st = m.frontend->compute(samples, static_cast<uint64_t>(n), s.mel, n_mels, t_mel, s.n_threads)) {
    log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
    return st;
  }
  s.features_us = ggml_time_us() - t0;
  (void)n_mels;
  return run_from_features(s, t_mel, n);
}

transcribe_status run_from_features(CanaryQwenSession& s, int32_t t_mel, int n) {
  const CanaryQwenModel& m = *model_of(&s);
  const CanaryQwenHParams& hp = m.hparams;
  int32_t t_audio = 0;
  int64_t enc_us = 0;
  if (auto st = encode_to_host(s, m, s.mel, t_mel, t_audio, enc_us, false)) return st;
  s.encode_us = enc_us;

  const std::vector<int32_t> ids = prompt_ids(m, t_audio);
  const int32_t t_prompt = static_cast<int32_t>(ids.size());
  const int32_t limit = context_limit(s, hp);
  const int32_t need = t_prompt + kOutputBudget;
  if (need > limit) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "canary_qwen run: input too long — %d audio + %d prompt tokens leave no room for output within the %d-token "
            "context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into segments.",
            t_audio, t_prompt - t_audio, limit, need);
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  }

  const int32_t cache_size = cache_size_for(need, limit);
  if (s.kv.k == nullptr || s.kv.n_ctx < cache_size) {
    if (!causal_lm::kv_init(s.kv, m.backend_plan.primary, cache_size, hp.dec_n_kv_heads, hp.dec_head_dim,
                            hp.dec_n_layers, s.kv_type == 1 ? 0 : 1)) {
      return say(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                 "canary_qwen run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out "
                 "of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
                 cache_size, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
    }
  } else {
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.head = s.kv.used = 0;
  }

  // Prefill.
  const int64_t decode_t0 = ggml_time_us();
  if (reset_ctx(s, 32) != TRANSCRIBE_OK) {
    return say(TRANSCRIBE_ERR_OUT_OF_MEMORY, "canary_qwen run: prefill compute context allocation failed — out of memory.");
  }
  const bool dumping = debug::enabled();
  const int32_t prefix_len = static_cast<int32_t>(m.prompt_prefix.size());
  const int32_t suffix_len = static_cast<int32_t>(m.prompt_suffix.size());
  const PrefillBuild p = build_prefill_graph(s.compute_ctx, m.weights, hp, s.kv, t_prompt, t_audio, prefix_len,
                                             suffix_len, s.dec_flash, !dumping);
  if (p.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!alloc_graph(s.sched, p.graph)) {
    return say(TRANSCRIBE_ERR_OUT_OF_MEMORY,
               "canary_qwen run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
               "transcribe_session_params.n_ctx or shorten the audio.",
               t_prompt);
  }
  ggml_backend_tensor_set(p.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  if (t_audio > 0) ggml_backend_tensor_set(p.audio_in, s.audio_emb.data(), 0, ggml_nbytes(p.audio_in));
  std::vector<int32_t> pos(static_cast<size_t>(t_prompt));
  for (int32_t i = 0; i < t_prompt; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(p.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), hidden = ggml_fp32_to_fp16(-INFINITY);
  {
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(t_prompt) * static_cast<size_t>(t_prompt), hidden);
    for (int32_t q = 0; q < t_prompt; ++q) {
      std::fill_n(mask.begin() + static_cast<ptrdiff_t>(q) * t_prompt, q + 1, zero);
    }
    ggml_backend_tensor_set(p.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  }
  const bool profiling = env::flag("TRANZODEZO_PERF_DEBUG");
  const int64_t prefill_t0 = ggml_time_us();
  if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, p.graph); st != GGML_STATUS_SUCCESS) {
    return say(TRANSCRIBE_ERR_GGUF, "canary_qwen run: prefill compute failed (%d)", static_cast<int>(st));
  }
  const double prefill_ms = ms_since(prefill_t0);
  s.kv.head = s.kv.used = t_prompt;
  if (dumping) dump_prefill(p, static_cast<int>(m.weights.dec.size()));
  std::vector<float> logits(static_cast<size_t>(hp.dec_vocab));
  ggml_backend_tensor_get(p.logits, logits.data(), 0, logits.size() * sizeof(float));
  std::vector<int32_t> generated{argmax_host(logits)};

  // Steps.
  const int32_t max_n_kv = cache_size_for(need, s.kv.n_ctx);
  if (reset_ctx(s, 16) != TRANSCRIBE_OK) {
    return say(TRANSCRIBE_ERR_OUT_OF_MEMORY, "canary_qwen step: compute context allocation failed — out of memory.");
  }
  const StepBuild g = build_step_graph(s.compute_ctx, m.weights, hp, s.kv, max_n_kv, s.dec_flash);
  if (profiling && g.graph != nullptr) log_step_census(g.graph);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!alloc_graph(s.sched, g.graph)) {
    return say(TRANSCRIBE_ERR_OUT_OF_MEMORY,
               "canary_qwen step: decode graph allocation failed — out of memory. Lower "
               "transcribe_session_params.n_ctx or shorten the audio.");
  }
  std::vector<ggml_fp16_t> step_mask(static_cast<size_t>(max_n_kv), hidden);
  StepProfile prof;
  int32_t at = t_prompt;
  int32_t steps = 0;
  const int32_t step_cap = std::max(max_n_kv, t_prompt) - t_prompt;
  while (generated.back() != hp.eos_id) {
    if (static_cast<int32_t>(generated.size()) >= kOutputBudget || steps == step_cap) {
      s.truncated = true;
      log_msg(TRANSCRIBE_LOG_WARN,
              "canary_qwen run: output truncated at %d tokens — decode reached the generation budget before "
              "end-of-stream; the transcript may be incomplete.",
              static_cast<int>(generated.size()));
      break;
    }
    int64_t t = ggml_time_us();
    const int32_t id = generated.back();
    const int64_t row = at;
    ggml_backend_tensor_set(g.input_id, &id, 0, sizeof id);
    ggml_backend_tensor_set(g.position, &at, 0, sizeof at);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    if (steps == 0) {
      std::fill_n(step_mask.begin(), std::min(t_prompt + 1, max_n_kv), zero);
    } else {
      step_mask[static_cast<size_t>(at)] = zero;
    }
    ggml_backend_tensor_set(g.mask, step_mask.data(), 0, step_mask.size() * sizeof(ggml_fp16_t));
    prof.input_ms += ms_since(t);
    t = ggml_time_us();
    if (const ggml_status st = ggml_backend_sched_graph_compute(s.sched, g.graph); st != GGML_STATUS_SUCCESS) {
      return say(TRANSCRIBE_ERR_GGUF, "canary_qwen run: step compute failed (%d)", static_cast<int>(st));
    }
    const double c = ms_since(t);
    prof.compute_ms += c;
    prof.per_step.push_back(c);
    t = ggml_time_us();
    int32_t next = 0;
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    prof.argmax_ms += ms_since(t);
    generated.push_back(next);
    ++at;
    ++steps;
    if (steps == 8 && dumping) dump("dec.logits_raw.gen8", g.logits, "decoder.logits.gen8");
  }
  if (profiling) log_profile(prof, t_prompt, max_n_kv, s.dec_flash, prefill_ms);

  s.text = reply_text(m, std::move(generated));
  s.decode_us = ggml_time_us() - decode_t0;
  s.timestamp_kind = 0;
  s.valid = true;
  const int64_t end_ms = int64_t{n} * 1000 / hp.sample_rate;
  s.segments.push_back({s.text, 0, end_ms, 0, 0, 0, 0});
  return s.truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
}

}  // namespace transcribe::canary_qwen

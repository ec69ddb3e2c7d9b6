// Several utterances with one set of run parameters: one by one through the single run,
// or, with flash attention, features in parallel, encoder and projector per utterance,
// and the language model for all of them in one batched cache.
#include <algorithm>
#include <cmath>

#include "engine/core/batch.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/granite/encoder.h"
#include "engine/families/granite/graphs.h"
#include "engine/families/granite/model.h"
#include "engine/families/granite/run.h"

namespace transcribe::granite {

namespace {

transcribe_status serial(GraniteSession& s, const float* const* samples, const int* lengths, int n,
                         const transcribe_run_params* p) {
  for (int i = 0; i < n; ++i) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    s.clear_result();
    const transcribe_status st = samples[i] == nullptr || lengths[i] < 1
                                     ? TRANSCRIBE_ERR_INVALID_ARGUMENT
                                     : run(&s, samples[i], lengths[i], p);
    s.batch_results.push_back(st == TRANSCRIBE_OK ? s.capture_result(TRANSCRIBE_OK) : status_result(st));
  }
  return TRANSCRIBE_OK;
}

struct Utterance {
  std::vector<float> mel;
  int32_t t = 0;
  std::vector<float> audio;
  int32_t n_audio = 0;
  std::vector<int32_t> ids;
  bool eligible = false;
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  bool truncated = false;
};

void status_only(GraniteSession& s, const std::vector<Utterance>& us) {
  for (const Utterance& u : us) s.batch_results.push_back(status_result(u.status));
}

}  // namespace

int32_t batched_cache_positions(int32_t need, int32_t limit) { return causal_lm::cache_positions_for(need, limit); }

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p) {
  const GraniteModel* mp = model_of(session);
  if (mp == nullptr || samples == nullptr || lengths == nullptr || n < 1 || mp->backend_plan.backends.empty() ||
      !mp->frontend) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const GraniteModel& m = *mp;
  const GraniteHParams& hp = m.hparams;
  auto& s = *static_cast<GraniteSession*>(session);
  debug::init();
  if (!s.flash_dec || n == 1 || debug::enabled()) return serial(s, samples, lengths, n, p);

  std::vector<int32_t> prefix, suffix;
  if (build_granite_affixes(m, p, prefix, suffix) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int32_t limit = audio_lm::context_limit(s, hp.lm);
  const int threads = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
  std::vector<Utterance> us(static_cast<size_t>(n));
  int64_t t0 = ggml_time_us();
  parallel_for_all(n, threads, [&](int i) {
    Utterance& u = us[static_cast<size_t>(i)];
    if (samples[i] != nullptr && lengths[i] > 0) {
      int32_t t = 0;
      if (compute_mel_encoder_input(*m.frontend, samples[i], lengths[i], 1, u.mel, t) == TRANSCRIBE_OK) u.t = t;
    }
    return true;
  });
  const int64_t features_us = ggml_time_us() - t0;

  int64_t encode_us = 0;
  for (int i = 0; i < n; ++i) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    Utterance& u = us[static_cast<size_t>(i)];
    if (u.t < 1) continue;
    s.mel_input = u.mel;
    if (encode_utterance(s, m, u.t, false, "granite encode_one", encode_us) != TRANSCRIBE_OK) continue;
    u.n_audio = s.n_audio;
    u.audio = s.audio_embeds;
    if (u.n_audio < 1) continue;
    u.ids = prefix;
    u.ids.resize(u.ids.size() + static_cast<size_t>(u.n_audio), 0);
    u.ids.insert(u.ids.end(), suffix.begin(), suffix.end());
    const int32_t tp = static_cast<int32_t>(u.ids.size());
    if (int64_t{tp} + kOutputBudget > limit) {
      log_msg(TRANSCRIBE_LOG_ERROR,
              "granite run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for output "
              "within the %d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or "
              "split it.",
              i, u.n_audio, tp - u.n_audio, limit, tp + kOutputBudget);
      u.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    u.eligible = true;
  }
  int32_t max_t = 0, max_audio = 0, n_eligible = 0;
  for (const Utterance& u : us) {
    if (!u.eligible) continue;
    max_t = std::max(max_t, static_cast<int32_t>(u.ids.size()));
    max_audio = std::max(max_audio, u.n_audio);
    ++n_eligible;
  }
  if (n_eligible == 0) {
    status_only(s, us);
    return TRANSCRIBE_OK;
  }

  const int32_t n_ctx = batched_cache_positions(max_t + kOutputBudget, limit);
  if (s.kv_batched.k != nullptr && s.kv_batched_n_seq == n && s.kv_batched_n_ctx == n_ctx) {
    ggml_backend_buffer_clear(s.kv_batched.buffer, 0);
  } else {
    s.kv_batched.free();
    s.kv_batched_n_seq = s.kv_batched_n_ctx = 0;
    if (!causal_lm::kv_init_batched(s.kv_batched, m.backend_plan.primary, n_ctx, hp.lm.n_kv_heads, hp.lm.head_dim,
                                    hp.lm.n_layers, s.kv_type == 1 ? 0 : 1, n)) {
      log_msg(TRANSCRIBE_LOG_ERROR,
              "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) — out of memory.", n_ctx, n);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    s.kv_batched_n_seq = n;
    s.kv_batched_n_ctx = n_ctx;
  }

  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), shut = ggml_fp32_to_fp16(-INFINITY);
  causal_lm::StepBatchedState state;
  state.active.assign(static_cast<size_t>(n), 0);
  state.last_token.assign(static_cast<size_t>(n), hp.eos_token_id);
  state.n_past.assign(static_cast<size_t>(n), 0);
  std::vector<std::vector<int32_t>> generated(static_cast<size_t>(n));
  {
    if (reset_ctx_g(s, 64) != TRANSCRIBE_OK) {
      log_msg(TRANSCRIBE_LOG_ERROR, "granite run_batch: prefill compute context allocation failed — out of memory.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const PrefillBatchedGraph g = build_prefill_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, max_t,
                                                              std::max(max_audio, 1), n, s.flash_dec);
    if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
      log_msg(TRANSCRIBE_LOG_ERROR, "granite run_batch: batched prefill graph allocation failed — out of memory.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    const size_t T = static_cast<size_t>(max_t), D = static_cast<size_t>(hp.lm.hidden);
    std::vector<int32_t> ids(T * static_cast<size_t>(n), 0), last(static_cast<size_t>(n), 0), pos(T);
    std::vector<float> audio(D * T * static_cast<size_t>(n), 0.0f), text(T * static_cast<size_t>(n), 1.0f);
    for (size_t u = 0; u < us.size(); ++u) {
      const Utterance& x = us[u];
      if (!x.eligible) continue;
      std::copy(x.ids.begin(), x.ids.end(), ids.begin() + static_cast<ptrdiff_t>(u * T));
      const size_t at = u * T + prefix.size();
      std::copy(x.audio.begin(), x.audio.end(), audio.begin() + static_cast<ptrdiff_t>(at * D));
      std::fill_n(text.begin() + static_cast<ptrdiff_t>(at), x.n_audio, 0.0f);
      last[u] = static_cast<int32_t>(x.ids.size()) - 1;
    }
    for (size_t i = 0; i < T; ++i) pos[i] = static_cast<int32_t>(i);
    std::vector<ggml_fp16_t> mask(T * T * static_cast<size_t>(n), shut);
    for (size_t b = 0; b < static_cast<size_t>(n); ++b) {
      for (size_t q = 0; q < T; ++q) std::fill_n(mask.begin() + static_cast<ptrdiff_t>((b * T + q) * T), q + 1, open);
    }
    ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio_features, audio.data(), 0, audio.size() * sizeof(float));
    ggml_backend_tensor_set(g.text_mask, text.data(), 0, text.size() * sizeof(float));
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ggml_backend_tensor_set(g.last_index, last.data(), 0, last.size() * sizeof(int32_t));
    configure_sched_n_threads(s.sched, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF;
    std::vector<int32_t> first(static_cast<size_t>(n), 0);
    ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
    for (size_t u = 0; u < us.size(); ++u) {
      if (!us[u].eligible) continue;
      state.active[u] = 1;
      state.last_token[u] = first[u];
      state.n_past[u] = static_cast<int32_t>(us[u].ids.size());
      generated[u].push_back(first[u]);
    }
  }

  if (reset_ctx_g(s, 32) != TRANSCRIBE_OK) {
    log_msg(TRANSCRIBE_LOG_ERROR, "granite run_batch: step compute context allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const causal_lm::StepBatchedIO io =
      build_step_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, n_ctx, n, s.flash_dec);
  if (io.graph == nullptr || io.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, io.graph)) {
    log_msg(TRANSCRIBE_LOG_ERROR, "granite run_batch: batched step graph allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  causal_lm::StepLoopStats stats;
  std::vector<bool> truncated;
  if (auto st = causal_lm::run_batched_step_loop(&s, s.sched, io, n, n_ctx, hp.eos_token_id, kOutputBudget, state,
                                                 generated, &stats, &truncated)) {
    return st;
  }
  if (env::flag("TRANZODEZO_PERF_DEBUG")) {
    size_t longest = 0;
    for (const auto& g : generated) longest = std::max(longest, g.size());
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
            "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
            n, n_ctx, static_cast<int>(longest), max_t, max_audio, features_us / 1000.0, encode_us / 1000.0, n, 0.0,
            stats.elapsed_us / 1000.0, stats.n_steps > 0 ? stats.elapsed_us / 1000.0 / stats.n_steps : 0.0);
  }

  for (size_t u = 0; u < us.size(); ++u) {
    const Utterance& x = us[u];
    if (!x.eligible) {
      s.batch_results.push_back(status_result(x.status));
      continue;
    }
    std::vector<int32_t>& g = generated[u];
    if (!g.empty() && g.back() == hp.eos_token_id) g.pop_back();
    const std::string decoded = m.vocab.decode(g.data(), static_cast<int32_t>(g.size()));
    transcribe_session::ResultSet r;
    const int64_t duration = hp.fe_sample_rate > 0 ? int64_t{lengths[u]} * 1000 / hp.fe_sample_rate : 0;
    publish_text(decoded, duration, p != nullptr && p->timestamp_granularity == 3, r.text, r.words, r.segments,
                 r.timestamp_kind);
    r.valid = true;
    r.status = TRANSCRIBE_OK;
    if (u < truncated.size() && truncated[u]) {
      r.status = TRANSCRIBE_ERR_OUTPUT_TRUNCATED;
      s.truncated = true;
    }
    r.features_us = features_us / n_eligible;
    r.encode_us = encode_us / n_eligible;
    r.decode_us = stats.elapsed_us / n_eligible;
    s.batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::granite

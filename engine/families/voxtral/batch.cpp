// Several utterances in one call: features in parallel, windows encoded one after
// another, then one padded prefill and a lockstep decode (flash attention only), or
// one run after another.
#include <algorithm>
#include <cmath>

#include "engine/core/batch.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/voxtral/graphs.h"
#include "engine/families/voxtral/run.h"

namespace transcribe::voxtral {

namespace {

transcribe_status run_serial(VoxtralSession& s, const float* const* samples, const int* lengths, int n,
                             const transcribe_run_params* p) {
  for (int i = 0; i < n; ++i) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (samples[i] == nullptr || lengths[i] < 1) {
      s.batch_results.push_back(status_result(TRANSCRIBE_ERR_INVALID_ARGUMENT));
      continue;
    }
    s.clear_result();
    const transcribe_status st = run(&s, samples[i], lengths[i], p);
    // A reply cut at the budget keeps its text.
    s.batch_results.push_back(s.valid ? s.capture_result(st) : status_result(st));
  }
  return TRANSCRIBE_OK;
}

struct Utterance {
  bool active = false;
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> mel;
  int32_t frames = 0;
  int32_t windows = 0;
  std::vector<float> emb;
  Prompt prompt;
};

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p) {
  const VoxtralModel* mp = model_of(session);
  if (mp == nullptr || samples == nullptr || lengths == nullptr || n < 1 || mp->backend_plan.backends.empty() ||
      !mp->frontend) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const VoxtralModel& m = *mp;
  const VoxtralHParams& hp = m.hparams;
  auto& s = *static_cast<VoxtralSession*>(session);
  debug::init();
  if (!s.enc_flash || !s.dec_flash || n == 1 || debug::enabled()) return run_serial(s, samples, lengths, n, p);

  const int32_t L = context_limit(s, hp);
  std::vector<Utterance> u(static_cast<size_t>(n));
  const int64_t feat_t0 = ggml_time_us();
  parallel_for_all(n, default_n_threads(s.n_threads > 0 ? s.n_threads : 8), [&](int i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (samples[i] == nullptr || lengths[i] < 1) return true;
    if (window_features(m, samples[i], lengths[i], 1, x.mel, x.frames, true) != TRANSCRIBE_OK) x.frames = 0;
    x.windows = window_geometry(hp, lengths[i]).count;
    return true;
  });
  const int64_t features_us = ggml_time_us() - feat_t0;

  const int64_t enc_t0 = ggml_time_us();
  int32_t most_audio = 0;
  for (int i = 0; i < n; ++i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (x.frames < 1) continue;
    if (auto st = encode_windows(s, m, x.mel, x.frames, x.windows, x.emb, true)) {
      if (st == TRANSCRIBE_ERR_ABORTED) return st;
      continue;
    }
    const int32_t K = window_geometry(hp, 0).tokens * x.windows;
    if (build_run_prompt(m, p, K, x.prompt) != TRANSCRIBE_OK) continue;
    const int32_t M = static_cast<int32_t>(x.prompt.ids.size());
    if (L < M + kGenerationReserve) {
      log_msg(TRANSCRIBE_LOG_ERROR,
              "voxtral run_batch: utterance %d input too long — %d audio tokens + %d prompt exceed the %d-token "
              "context (need %d incl. generation reserve). Shorten the audio (see transcribe_capabilities.max_audio_ms) "
              "or split it into segments.",
              i, K, M - K, L, M + kGenerationReserve);
      x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    most_audio = std::max(most_audio, K);
    x.active = true;
  }
  const int64_t encoder_us = ggml_time_us() - enc_t0;

  int32_t G = 0, n_active = 0;
  for (const Utterance& x : u) {
    if (!x.active) continue;
    ++n_active;
    G = std::max(G, static_cast<int32_t>(x.prompt.ids.size()));
  }
  if (n_active == 0) {
    for (const Utterance& x : u) s.batch_results.push_back(status_result(x.status));
    return TRANSCRIBE_OK;
  }
  const int32_t budget = std::min(std::max(kGenerationReserve, most_audio), L - G);
  const int32_t S = cache_size_for(G + budget, L);
  if (s.kv_batched.k == nullptr || s.kv_batched_n_seq != n || s.kv_batched_n_ctx != S) {
    s.kv_batched.free();
    s.kv_batched_n_seq = s.kv_batched_n_ctx = 0;
    if (!causal_lm::kv_init_batched(s.kv_batched, m.backend_plan.primary, S, hp.dec_n_kv_heads, hp.dec_head_dim,
                                    hp.dec_n_layers, s.kv_type == 1 ? 0 : 1, n)) {
      log_msg(TRANSCRIBE_LOG_ERROR,
              "voxtral run_batch: batched KV cache allocation failed — out of memory. Lower "
              "transcribe_session_params.n_ctx or shorten the audio.");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    s.kv_batched_n_seq = n;
    s.kv_batched_n_ctx = S;
  } else {
    ggml_backend_buffer_clear(s.kv_batched.buffer, 0);
  }

  // Prefill, every prompt padded to G.
  const int64_t decode_t0 = ggml_time_us();
  if (reset_ctx(s, 64) != TRANSCRIBE_OK) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: ggml_init (prefill) failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const PrefillBuildBatched pb = build_prefill_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, G, n);
  ggml_backend_sched_t sched = ensure_sched(s);
  if (pb.graph == nullptr || sched == nullptr) return TRANSCRIBE_ERR_GGUF;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, pb.graph)) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "voxtral run_batch: prefill graph allocation failed — out of memory. Lower "
            "transcribe_session_params.n_ctx or shorten the audio.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const size_t T = static_cast<size_t>(G), H = static_cast<size_t>(hp.dec_hidden), N = static_cast<size_t>(n);
  std::vector<int32_t> ids(T * N, 0), last(N, 0), pos(T * N);
  std::vector<float> audio(H * T * N, 0.0f), keep(T * N, 1.0f);
  std::vector<ggml_fp16_t> mask(T * T * N, ggml_fp32_to_fp16(-INFINITY));
  for (size_t i = 0; i < N; ++i) {
    for (size_t q = 0; q < T; ++q) {
      pos[i * T + q] = static_cast<int32_t>(q);
      std::fill_n(mask.begin() + static_cast<ptrdiff_t>((i * T + q) * T), q + 1, ggml_fp32_to_fp16(0.0f));
    }
    const Utterance& x = u[i];
    if (!x.active) continue;
    std::copy(x.prompt.ids.begin(), x.prompt.ids.end(), ids.begin() + static_cast<ptrdiff_t>(i * T));
    last[i] = static_cast<int32_t>(x.prompt.ids.size()) - 1;
    const size_t first = i * T + static_cast<size_t>(x.prompt.prefix);
    std::copy(x.emb.begin(), x.emb.end(), audio.begin() + static_cast<ptrdiff_t>(first * H));
    std::fill_n(keep.begin() + static_cast<ptrdiff_t>(first), x.emb.size() / H, 0.0f);
  }
  ggml_backend_tensor_set(pb.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pb.audio_rows, audio.data(), 0, audio.size() * sizeof(float));
  ggml_backend_tensor_set(pb.keep, keep.data(), 0, keep.size() * sizeof(float));
  ggml_backend_tensor_set(pb.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pb.causal_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(pb.last_index, last.data(), 0, last.size() * sizeof(int32_t));
  configure_sched_n_threads(sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(sched, pb.graph) != GGML_STATUS_SUCCESS) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: prefill compute failed");
    return TRANSCRIBE_ERR_GGUF;
  }
  std::vector<int32_t> first_tokens(N);
  ggml_backend_tensor_get(pb.argmax, first_tokens.data(), 0, N * sizeof(int32_t));

  causal_lm::StepBatchedState state;
  state.active.assign(N, 0);
  state.last_token.assign(N, hp.eos_id);
  state.n_past.assign(N, 0);
  std::vector<std::vector<int32_t>> generated(N);
  for (size_t i = 0; i < N; ++i) {
    if (!u[i].active) continue;
    state.active[i] = 1;
    state.n_past[i] = static_cast<int32_t>(u[i].prompt.ids.size());
    state.last_token[i] = first_tokens[i];
    generated[i] = {first_tokens[i]};
  }

  // Lockstep decode.
  if (reset_ctx(s, 16) != TRANSCRIBE_OK) {
    log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run_batch: ggml_init (step) failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const causal_lm::StepBatchedIO io = build_step_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, S, n);
  if (io.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, io.graph)) {
    log_msg(TRANSCRIBE_LOG_ERROR,
            "voxtral run_batch: step graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx "
            "or shorten the audio.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  std::vector<bool> truncated;
  if (auto st = causal_lm::run_batched_step_loop(&s, sched, io, n, S, hp.eos_id, budget, state, generated, nullptr,
                                                 &truncated)) {
    return st;
  }
  const int64_t decode_us = ggml_time_us() - decode_t0;

  const BatchTimes times{features_us, encoder_us, decode_us, std::max(n_active, 1)};
  for (size_t i = 0; i < N; ++i) {
    const Utterance& x = u[i];
    if (!x.active) {
      s.batch_results.push_back(status_result(x.status));
      continue;
    }
    push_reply_result(s, reply_text(m, generated[i]), lengths[i], hp.sample_rate, i < truncated.size() && truncated[i],
                      times);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::voxtral

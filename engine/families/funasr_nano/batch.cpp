// Several utterances in one call: features in parallel, encoder and adaptor one by one,
// then every prompt prefilled and decoded together in batched graphs (flash attention
// only), or one run after another.
#include <algorithm>
#include <cmath>

#include "engine/core/batch.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/funasr_nano/graphs.h"
#include "engine/families/funasr_nano/run.h"

namespace transcribe::funasr_nano {

namespace {

transcribe_status run_serial(FunAsrNanoSession& s, const float* const* samples, const int* lengths, int n,
                             const transcribe_run_params* p) {
  for (int i = 0; i < n; ++i) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (samples[i] == nullptr || lengths[i] < 1) {
      s.batch_results.push_back(status_result(TRANSCRIBE_ERR_INVALID_ARGUMENT));
      continue;
    }
    s.truncated = false;
    const transcribe_status st = run(&s, samples[i], lengths[i], p);
    s.batch_results.push_back(st == TRANSCRIBE_OK ? s.capture_result(st) : status_result(st));
  }
  return TRANSCRIBE_OK;
}

struct Utterance {
  bool active = false;
  transcribe_status status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<float> features;
  int32_t t = 0;
  int32_t n_audio = 0;
  std::vector<float> rows;
  std::vector<int32_t> ids;
};

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p) {
  const FunAsrNanoModel* mp = model_of(session);
  if (mp == nullptr || samples == nullptr || lengths == nullptr || n < 1 || mp->backend_plan.backends.empty() ||
      !mp->frontend) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const FunAsrNanoModel& m = *mp;
  const FunAsrNanoHParams& hp = m.hparams;
  auto& s = *static_cast<FunAsrNanoSession*>(session);
  debug::init();
  if (!s.flash_dec || n == 1 || debug::enabled()) return run_serial(s, samples, lengths, n, p);

  const int32_t limit = context_limit(s, hp);
  const char* language = p != nullptr ? p->language : nullptr;
  const bool itn_on = p != nullptr && p->itn == 2;
  std::vector<Utterance> u(static_cast<size_t>(n));
  const int64_t feat_t0 = ggml_time_us();
  parallel_for_all(n, s.n_threads < 1 ? default_n_threads(8) : s.n_threads, [&](int i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (samples[i] == nullptr || lengths[i] < 1) return true;
    const int32_t t = m.frontend->compute(samples[i], static_cast<uint64_t>(lengths[i]), x.features);
    if (t > 0) x.t = t;
    return true;
  });
  const int64_t features_us = ggml_time_us() - feat_t0;

  int64_t encode_us = 0;
  int32_t prefix_len = 0;
  for (int i = 0; i < n; ++i) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    Utterance& x = u[static_cast<size_t>(i)];
    if (x.t < 1) continue;
    s.features = x.features;
    if (encode_utterance(s, m, x.t, false, encode_us) != TRANSCRIBE_OK) continue;
    x.n_audio = compute_fake_token_len(x.t, hp.use_low_frame_rate);
    x.rows.assign(s.adaptor_out.begin(),
                  s.adaptor_out.begin() + static_cast<ptrdiff_t>(x.n_audio) * hp.adaptor_llm_dim);
    if (build_funasr_nano_prompt(m.vocab, m.chat, language, itn_on, x.n_audio, x.ids, prefix_len) != TRANSCRIBE_OK) {
      continue;
    }
    const int32_t n_i = static_cast<int32_t>(x.ids.size());
    if (limit < n_i + kOutputBudget) {
      log_msg(TRANSCRIBE_LOG_ERROR,
              "funasr_nano run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
              "output within the %d-token context (need %d). Shorten the audio (see "
              "transcribe_capabilities.max_audio_ms) or split it.",
              i, x.n_audio, n_i - x.n_audio, limit, n_i + kOutputBudget);
      x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    x.active = true;
  }

  int32_t t_max = 0, a_max = 1, n_active = 0;
  for (const Utterance& x : u) {
    if (!x.active) continue;
    ++n_active;
    t_max = std::max(t_max, static_cast<int32_t>(x.ids.size()));
    a_max = std::max(a_max, x.n_audio);
  }
  if (n_active == 0) {
    for (const Utterance& x : u) s.batch_results.push_back(status_result(x.status));
    return TRANSCRIBE_OK;
  }

  const int32_t size = causal_lm::cache_positions_for(t_max + kOutputBudget, limit);
  if (s.kv_batched.k != nullptr && s.kv_batched_n_seq == n && s.kv_batched_n_ctx == size) {
    ggml_backend_buffer_clear(s.kv_batched.buffer, 0);
  } else {
    s.kv_batched.free();
    s.kv_batched_n_seq = s.kv_batched_n_ctx = 0;
    if (!causal_lm::kv_init_batched(s.kv_batched, m.backend_plan.primary, size, hp.dec_n_kv_heads, hp.dec_head_dim,
                                    hp.dec_n_layers, s.kv_type == 1 ? 0 : 1, n)) {
      log_msg(TRANSCRIBE_LOG_ERROR,
              "funasr_nano run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. "
              "Lower transcribe_session_params.n_ctx or the batch size.",
              size, n);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    s.kv_batched_n_seq = n;
    s.kv_batched_n_ctx = size;
  }

  const int64_t decode_t0 = ggml_time_us();
  if (reset_ctx(s, 32) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF;
  const PrefillBatchedGraph pb =
      build_prefill_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, t_max, a_max, n, s.flash_dec);
  ggml_backend_sched_t sched = ensure_sched(s);
  if (pb.graph == nullptr || sched == nullptr) return TRANSCRIBE_ERR_GGUF;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, pb.graph)) return TRANSCRIBE_ERR_GGUF;
  const size_t T = static_cast<size_t>(t_max), H = static_cast<size_t>(hp.dec_hidden_size),
               N = static_cast<size_t>(n);
  std::vector<int32_t> ids(T * N, 0), last(N, 0), pos(T * N);
  std::vector<float> audio(H * T * N, 0.0f), token_mask(T * N, 1.0f);
  std::vector<ggml_fp16_t> mask(T * T * N, ggml_fp32_to_fp16(-INFINITY));
  for (size_t i = 0; i < N; ++i) {
    for (size_t q = 0; q < T; ++q) {
      pos[i * T + q] = static_cast<int32_t>(q);
      std::fill_n(mask.begin() + static_cast<ptrdiff_t>((i * T + q) * T), q + 1, ggml_fp32_to_fp16(0.0f));
    }
    const Utterance& x = u[i];
    if (!x.active) continue;
    std::copy(x.ids.begin(), x.ids.end(), ids.begin() + static_cast<ptrdiff_t>(i * T));
    last[i] = static_cast<int32_t>(x.ids.size()) - 1;
    const size_t first = i * T + static_cast<size_t>(prefix_len);
    std::copy(x.rows.begin(), x.rows.end(), audio.begin() + static_cast<ptrdiff_t>(first * H));
    std::fill_n(token_mask.begin() + static_cast<ptrdiff_t>(first), x.n_audio, 0.0f);
  }
  ggml_backend_tensor_set(pb.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pb.audio_rows, audio.data(), 0, audio.size() * sizeof(float));
  ggml_backend_tensor_set(pb.token_mask, token_mask.data(), 0, token_mask.size() * sizeof(float));
  ggml_backend_tensor_set(pb.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pb.causal_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(pb.last_row, last.data(), 0, last.size() * sizeof(int32_t));
  configure_sched_n_threads(sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(sched, pb.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF;
  std::vector<int32_t> first_tokens(N);
  ggml_backend_tensor_get(pb.argmax, first_tokens.data(), 0, N * sizeof(int32_t));

  causal_lm::StepBatchedState state;
  state.active.assign(N, 0);
  state.last_token.assign(N, hp.eos_token_id);
  state.n_past.assign(N, 0);
  std::vector<std::vector<int32_t>> generated(N);
  for (size_t i = 0; i < N; ++i) {
    if (!u[i].active) continue;
    state.active[i] = 1;
    state.n_past[i] = static_cast<int32_t>(u[i].ids.size());
    state.last_token[i] = first_tokens[i];
    generated[i] = {first_tokens[i]};
  }

  if (reset_ctx(s, 16) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_GGUF;
  const causal_lm::StepBatchedIO io =
      build_step_graph_batched(s.compute_ctx, m.weights, hp, s.kv_batched, size, n, s.flash_dec);
  if (io.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, io.graph)) return TRANSCRIBE_ERR_GGUF;
  std::vector<bool> truncated;
  causal_lm::StepLoopStats stats;
  if (auto st = causal_lm::run_batched_step_loop(&s, sched, io, n, size, hp.eos_token_id, kOutputBudget, state,
                                                 generated, &stats, &truncated)) {
    return st;
  }
  const int64_t decode_us = ggml_time_us() - decode_t0;

  const BatchTimes times{features_us, encode_us, decode_us, std::max(n_active, 1)};
  for (size_t i = 0; i < N; ++i) {
    const Utterance& x = u[i];
    if (!x.active) {
      s.batch_results.push_back(status_result(x.status));
      continue;
    }
    std::vector<int32_t>& g = generated[i];
    if (!g.empty() && g.back() == hp.eos_token_id) g.pop_back();
    push_reply_result(s, m.vocab.decode(g.data(), static_cast<int32_t>(g.size())), lengths[i], hp.sample_rate,
                      i < truncated.size() && truncated[i], times);
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::funasr_nano

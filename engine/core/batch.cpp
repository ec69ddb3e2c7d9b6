#include "engine/core/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/core/engine.h"
#include "engine/core/log.h"

namespace transcribe {

bool parallel_for_all(int n, int n_threads, const std::function<bool(int)>& fn) {
  if (n <= 0) return true;
  if (n_threads <= 0) n_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int workers = std::min(n, n_threads);
  std::atomic<int> next{0};
  std::atomic<bool> all_ok{true};
  auto run = [&] {
    for (int i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      if (!fn(i)) all_ok.store(false);
    }
  };
  std::vector<std::jthread> threads;
  threads.reserve(static_cast<size_t>(workers - 1));
  for (int w = 1; w < workers; ++w) {
    // Without another thread the ones already running (the caller included) take the
    // remaining indices from the counter, so nothing is skipped.
    try {
      threads.emplace_back(run);
    } catch (const std::system_error&) {
      break;
    }
  }
  run();
  threads.clear();  // joins
  return all_ok.load();
}

void pack_pad_channel_major(std::vector<float>& out, std::span<const std::vector<float>> feats,
                            std::span<const int> frames, int channels, int t_pad) {
  const size_t count = std::min(feats.size(), frames.size());
  out.assign(count * static_cast<size_t>(std::max(channels, 0)) * static_cast<size_t>(std::max(t_pad, 0)), 0.0f);
  for (size_t i = 0; i < count; ++i) {
    const int t_i = frames[i];
    const int copy = std::clamp(t_i, 0, t_pad);
    // Never read past the utterance's own matrix, whatever its declared frame count.
    if (t_i <= 0 || feats[i].size() < static_cast<size_t>(channels) * static_cast<size_t>(t_i)) continue;
    for (int c = 0; c < channels; ++c) {
      std::memcpy(out.data() + (i * channels + c) * static_cast<size_t>(t_pad),
                  feats[i].data() + static_cast<size_t>(c) * t_i, static_cast<size_t>(copy) * sizeof(float));
    }
  }
}

namespace {
void fill_mask(ggml_tensor* mask, std::span<const int> frames, int t_pad, int count, float valid,
               float beyond) {
  if (mask == nullptr || t_pad <= 0 || count <= 0) return;
  std::vector<float> m(static_cast<size_t>(count) * t_pad);
  for (int i = 0; i < count; ++i) {
    const int n = i < static_cast<int>(frames.size()) ? frames[i] : 0;
    for (int t = 0; t < t_pad; ++t) m[static_cast<size_t>(i) * t_pad + t] = t < n ? valid : beyond;
  }
  const size_t bytes = std::min(m.size() * sizeof(float), ggml_nbytes(mask));
  ggml_backend_tensor_set(mask, m.data(), 0, bytes);
}
}  // namespace

void fill_keypad_mask(ggml_tensor* mask, std::span<const int> frames, int t_pad, int count) {
  fill_mask(mask, frames, t_pad, count, 0.0f, -INFINITY);
}

void fill_valid_frame_mask(ggml_tensor* mask, std::span<const int> frames, int t_pad, int count) {
  fill_mask(mask, frames, t_pad, count, 1.0f, 0.0f);
}

transcribe_session::ResultSet status_result(transcribe_status status) {
  transcribe_session::ResultSet r;
  r.status = status;
  return r;
}

transcribe_status run_each_alone(transcribe_session& s, const float* const* samples, const int* lengths, int count,
                                 const std::function<transcribe_status(const float*, int)>& run_one, KeepResult keep) {
  for (int i = 0; i < count; ++i) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (samples[i] == nullptr || lengths[i] < 1) {
      s.batch_results.push_back(status_result(TRANSCRIBE_ERR_INVALID_ARGUMENT));
      continue;
    }
    s.clear_result();
    const transcribe_status st = run_one(samples[i], lengths[i]);
    const bool whole = keep == KeepResult::Always || (keep == KeepResult::IfValid ? s.valid : st == TRANSCRIBE_OK);
    s.batch_results.push_back(whole ? s.capture_result(st) : status_result(st));
  }
  return TRANSCRIBE_OK;
}

transcribe_session::ResultSet reply_result(std::string text, int64_t n_samples, int32_t sample_rate) {
  transcribe_session::ResultSet r;
  r.text = std::move(text);
  r.timestamp_kind = 0;
  r.segments.push_back({r.text, 0, sample_rate > 0 ? n_samples * 1000 / sample_rate : 0, 0, 0, 0, 0});
  return r;
}

void push_result(transcribe_session& s, transcribe_session::ResultSet r, bool truncated, const BatchTimes& times) {
  if (truncated) s.truncated = true;
  r.status = truncated ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
  r.valid = true;
  const int64_t share = std::max<int64_t>(times.share, 1);
  r.features_us = times.features_us / share;
  r.encode_us = times.encode_us / share;
  r.decode_us = times.decode_us / share;
  s.batch_results.push_back(std::move(r));
}

void push_reply_result(transcribe_session& s, std::string text, int64_t n_samples, int32_t sample_rate, bool truncated,
                       const BatchTimes& times) {
  push_result(s, reply_result(std::move(text), n_samples, sample_rate), truncated, times);
}

transcribe_status decode_batch_slices(transcribe_session* session, int n, const float* data,
                                      size_t stride, int64_t encode_us_total,
                                      int64_t features_us_total, const SliceDecoder& decode) {
  if (session == nullptr || !decode) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t share = std::max(n, 1);
  for (int i = 0; i < n; ++i) {
    if (session->should_abort()) return TRANSCRIBE_ERR_ABORTED;
    session->clear_result();
    const float* slice = data != nullptr ? data + static_cast<size_t>(i) * stride : nullptr;
    transcribe_session::ResultSet result = session->capture_result(decode(i, slice));
    result.features_us = features_us_total / share;
    result.encode_us = encode_us_total / share;
    session->batch_results.push_back(std::move(result));
  }
  return TRANSCRIBE_OK;
}

namespace {

// Status the families report for a step graph that cannot be built or computed.
constexpr transcribe_status kGraphFailed = TRANSCRIBE_ERR_GGUF;

// Host side of one lockstep step: what every sequence is fed, and what it chose.
struct HostStep {
  std::vector<int32_t> tokens;
  std::vector<int32_t> positions;
  std::vector<int64_t> rows;
  std::vector<ggml_fp16_t> mask;  // n rows of n_kv
  std::vector<int32_t> chosen;

  explicit HostStep(size_t n) : tokens(n), positions(n), rows(n), chosen(n) {}
};

bool holds(const ggml_tensor* t, ggml_type type, size_t count) {
  if (t == nullptr || t->type != type) return false;
  const ggml_tensor* owner = t->view_src != nullptr ? t->view_src : t;
  return owner->buffer != nullptr && ggml_nbytes(t) >= count * ggml_type_size(type);
}

// The mask is uploaded as n rows of n_kv keys back to back, so the tensor must have
// exactly that layout for each sequence to see its own row.
bool is_mask_for(const ggml_tensor* t, int n, int n_kv) {
  return holds(t, GGML_TYPE_F16, static_cast<size_t>(n) * static_cast<size_t>(n_kv)) &&
         t->ne[0] == n_kv && ggml_nelements(t) == int64_t{n} * n_kv && ggml_is_contiguous(t);
}

// The uploads and the read-back below would write or read past a tensor the family
// got wrong (or abort inside ggml), so the step graph is checked once per build.
bool step_io_fits(const EncDecStepIO& io, int n, int n_kv) {
  const size_t un = static_cast<size_t>(n);
  return io.graph != nullptr && holds(io.token_ids, GGML_TYPE_I32, un) &&
         holds(io.positions, GGML_TYPE_I32, un) && holds(io.kv_rows, GGML_TYPE_I64, un) &&
         is_mask_for(io.self_mask, n, n_kv) &&
         holds(io.argmax, GGML_TYPE_I32, un);
}

void log_bad_step_io(const char* routine, int n, int n_kv) {
  transcribe::log_msg(TRANSCRIBE_LOG_ERROR,
                      "%s: step graph lacks an input or output for %d sequences x %d keys", routine,
                      n, n_kv);
}

transcribe_status compute_step(ggml_backend_sched_t sched, const EncDecStepIO& io, HostStep& h) {
  ggml_backend_tensor_set(io.token_ids, h.tokens.data(), 0, h.tokens.size() * sizeof(int32_t));
  ggml_backend_tensor_set(io.positions, h.positions.data(), 0, h.positions.size() * sizeof(int32_t));
  ggml_backend_tensor_set(io.kv_rows, h.rows.data(), 0, h.rows.size() * sizeof(int64_t));
  ggml_backend_tensor_set(io.self_mask, h.mask.data(), 0, h.mask.size() * sizeof(ggml_fp16_t));
  const ggml_status st = ggml_backend_sched_graph_compute(sched, io.graph);
  if (st != GGML_STATUS_SUCCESS) {
    transcribe::log_msg(TRANSCRIBE_LOG_ERROR, "batched decode: step compute failed (%d)",
                        static_cast<int>(st));
    return kGraphFailed;
  }
  ggml_backend_tensor_get(io.argmax, h.chosen.data(), 0, h.chosen.size() * sizeof(int32_t));
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batched_encdec_step_loop(
    transcribe_session* session, ggml_backend_sched_t sched, const EncDecStepBuilder& builder,
    std::span<const int32_t> prompt, int initial_n_kv, int max_new_tokens, int kv_capacity,
    int32_t eos_id, std::span<const uint8_t> active, std::vector<std::vector<int32_t>>& out_tokens,
    int* n_steps, std::vector<bool>* truncated) {
  if (session == nullptr || sched == nullptr || !builder.build || prompt.empty() ||
      active.empty() || initial_n_kv < 1 || kv_capacity < 1) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const int n = static_cast<int>(active.size());
  const int64_t n_prompt = static_cast<int64_t>(prompt.size());
  if (out_tokens.size() < active.size()) out_tokens.resize(active.size());

  if (builder.prepare && !builder.prepare()) {
    transcribe::log_msg(TRANSCRIBE_LOG_ERROR, "batched decode: step resources could not be prepared");
    return kGraphFailed;
  }

  std::vector<bool> finished(active.size());
  int n_unfinished = 0;
  for (int s = 0; s < n; ++s) {
    finished[s] = active[s] == 0;
    n_unfinished += finished[s] ? 0 : 1;
  }
  std::vector<int32_t> last(active.size(), eos_id);
  HostStep h(active.size());
  EncDecStepIO io;
  // A graph longer than the cache would attend over rows that do not exist. 0 until the
  // first step builds the first graph.
  int n_kv = 0;

  // Steps 0..n_prompt-2 only fill the cache; each later step chooses one token.
  const int64_t step_limit =
      std::min<int64_t>(n_prompt + static_cast<int64_t>(max_new_tokens) - 1, kv_capacity);
  int64_t step = 0;
  for (; step < step_limit && n_unfinished > 0; ++step) {
    if (session->should_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (step == n_kv) {
      n_kv = step == 0 ? std::min(initial_n_kv, kv_capacity)
                       : static_cast<int>(std::min<int64_t>(int64_t{n_kv} * 2, kv_capacity));
      io = EncDecStepIO{};
      if (!builder.build(n_kv, io)) {
        transcribe::log_msg(TRANSCRIBE_LOG_ERROR,
                            "batched decode: step graph allocation failed — out of memory. Lower "
                            "transcribe_session_params.n_ctx or the batch size.");
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
      }
      if (!step_io_fits(io, n, n_kv)) {
        log_bad_step_io("batched decode", n, n_kv);
        return kGraphFailed;
      }
      // The rows already written stay visible in the longer mask.
      h.mask.assign(active.size() * static_cast<size_t>(n_kv), kMaskShut);
      for (int s = 0; s < n; ++s) {
        std::fill_n(h.mask.begin() + static_cast<ptrdiff_t>(s) * n_kv, step, kMaskOpen);
      }
    }
    for (int s = 0; s < n; ++s) {
      h.positions[s] = static_cast<int32_t>(step);
      h.rows[s] = step;
      h.mask[static_cast<size_t>(s) * n_kv + static_cast<size_t>(step)] = kMaskOpen;
      h.tokens[s] = step < n_prompt ? prompt[step] : (finished[s] ? eos_id : last[s]);
    }
    if (const transcribe_status st = compute_step(sched, io, h); st != TRANSCRIBE_OK) return st;
    // Before the last prompt token the graph only predicts the prompt itself.
    if (step < n_prompt - 1) continue;
    for (int s = 0; s < n; ++s) {
      if (finished[s]) continue;
      const int32_t id = h.chosen[s];
      if (id == eos_id) {
        finished[s] = true;
        --n_unfinished;
      } else {
        last[s] = id;
        out_tokens[s].push_back(id);
      }
    }
  }

  if (n_steps != nullptr) *n_steps = static_cast<int>(step);
  if (truncated != nullptr) {
    truncated->assign(active.size(), false);
    for (int s = 0; s < n; ++s) (*truncated)[s] = active[s] != 0 && !finished[s];
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe

namespace transcribe::causal_lm {

transcribe_status run_batched_step_loop(transcribe_session* session, ggml_backend_sched_t sched,
                                        const StepBatchedIO& io, int n_seq, int n_kv,
                                        int32_t eos_id, int max_new_tokens,
                                        StepBatchedState& state,
                                        std::vector<std::vector<int32_t>>& generated,
                                        StepLoopStats* stats, std::vector<bool>* truncated) {
  const size_t un = static_cast<size_t>(std::max(n_seq, 0));
  if (session == nullptr || sched == nullptr || n_seq < 1 || n_kv < 1 ||
      state.active.size() < un || state.last_token.size() < un || state.n_past.size() < un ||
      std::any_of(state.n_past.begin(), state.n_past.begin() + n_seq, [](int32_t p) { return p < 0; })) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (!step_io_fits(io, n_seq, n_kv)) {
    log_bad_step_io("causal_lm run_batched_step_loop", n_seq, n_kv);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (generated.size() < un) generated.resize(un);
  const auto start = std::chrono::steady_clock::now();

  const auto cap = static_cast<size_t>(std::max(max_new_tokens, 0));
  HostStep h(un);
  h.mask.assign(un * static_cast<size_t>(n_kv), kMaskShut);
  std::vector<bool> done(un);
  int n_running = 0;
  for (int s = 0; s < n_seq; ++s) {
    // A full cache has no row left to write, and a step past the cap would overrun it.
    done[s] = state.active[s] == 0 || state.last_token[s] == eos_id || state.n_past[s] >= n_kv ||
              generated[s].size() >= cap;
    n_running += done[s] ? 0 : 1;
    if (state.active[s] != 0) {
      std::fill_n(h.mask.begin() + static_cast<ptrdiff_t>(s) * n_kv,
                  std::min(state.n_past[s], n_kv - 1) + 1, kMaskOpen);
    }
  }

  int32_t steps = 0;
  while (n_running > 0) {
    if (session->should_abort()) return TRANSCRIBE_ERR_ABORTED;
    for (int s = 0; s < n_seq; ++s) {
      // Stopped sequences still ride along in the graph; keep their writes inside their
      // own cache rows.
      const int32_t row = std::min(state.n_past[s], n_kv - 1);
      h.tokens[s] = state.last_token[s];
      h.positions[s] = row;
      h.rows[s] = row;
    }
    if (const transcribe_status st = compute_step(sched, io, h); st != TRANSCRIBE_OK) return st;
    ++steps;
    for (int s = 0; s < n_seq; ++s) {
      if (done[s]) continue;
      const int32_t id = h.chosen[s];
      generated[s].push_back(id);
      state.last_token[s] = id;
      const int32_t past = ++state.n_past[s];
      if (past < n_kv) h.mask[static_cast<size_t>(s) * n_kv + static_cast<size_t>(past)] = kMaskOpen;
      if (id == eos_id || past >= n_kv || generated[s].size() >= cap) {
        done[s] = true;
        --n_running;
      }
    }
  }

  if (stats != nullptr) {
    stats->n_steps = steps;
    stats->elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
  }
  if (truncated != nullptr) {
    truncated->assign(un, false);
    for (int s = 0; s < n_seq; ++s) {
      (*truncated)[s] = state.active[s] != 0 && state.last_token[s] != eos_id;
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::causal_lm

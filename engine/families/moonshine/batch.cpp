#include "engine/families/moonshine/batch.h"

#include <algorithm>
#include <cmath>

#include "engine/core/batch.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/moonshine/graphs.h"
#include "engine/families/moonshine/model.h"
#include "engine/families/moonshine/run.h"

namespace transcribe::moonshine {

std::vector<ggml_fp16_t> cross_mask_rows(const std::vector<int32_t>& frames, const std::vector<uint8_t>& active,
                                         int32_t t_max) {
  const size_t n = frames.size();
  std::vector<ggml_fp16_t> mask(n * static_cast<size_t>(std::max(t_max, 0)), ggml_fp32_to_fp16(-INFINITY));
  for (size_t s = 0; s < n; ++s) {
    const int32_t open = std::min(t_max, active[s] != 0 ? frames[s] : 1);
    std::fill_n(mask.begin() + static_cast<ptrdiff_t>(s * static_cast<size_t>(t_max)), std::max(open, 0),
                ggml_fp32_to_fp16(0.0f));
  }
  return mask;
}

namespace {

using ResultSet = transcribe_session::ResultSet;

ResultSet empty_result(transcribe_status status) {
  ResultSet r;
  r.status = status;
  return r;
}

transcribe_status run_serial(MoonshineSession& s, const float* const* samples, const int* lengths, int n,
                             const transcribe_run_params* p) {
  for (int i = 0; i < n; ++i) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    if (samples[i] == nullptr || lengths[i] <= 0) {
      s.batch_results.push_back(empty_result(TRANSCRIBE_ERR_INVALID_ARGUMENT));
      continue;
    }
    s.aborted = false;
    s.truncated = false;
    const transcribe_status st = run(&s, samples[i], lengths[i], p);
    s.batch_results.push_back(st == TRANSCRIBE_OK ? s.capture_result(TRANSCRIBE_OK) : empty_result(st));
  }
  return TRANSCRIBE_OK;
}

transcribe_status oom(const char* msg) {
  log_msg(TRANSCRIBE_LOG_ERROR, "%s", msg);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

class BatchRun {
 public:
  BatchRun(MoonshineSession& s, const MoonshineModel& m, int n)
      : s_(s), m_(m), hp_(m.hp), n_(n), active_(static_cast<size_t>(n), 0), frames_(static_cast<size_t>(n), 0),
        enc_(static_cast<size_t>(n)) {}

  transcribe_status run(const float* const* samples, const int* lengths) {
    s_.truncated = false;
    for (int i = 0; i < n_; ++i) {
      if (s_.should_abort()) return TRANSCRIBE_ERR_ABORTED;
      if (samples[i] == nullptr || lengths[i] <= 0) continue;
      const auto u = static_cast<size_t>(i);
      // A failing utterance stays inactive; the rest of the batch goes on.
      if (encode(s_, samples[i], lengths[i], enc_[u], frames_[u], &encode_us_, true) != TRANSCRIBE_OK) continue;
      if (frames_[u] >= 1) {
        active_[u] = 1;
        ++n_active_;
        t_max_ = std::max(t_max_, frames_[u]);
      }
    }
    if (n_active_ == 0) {
      for (int i = 0; i < n_; ++i) s_.batch_results.push_back(empty_result(TRANSCRIBE_ERR_INVALID_ARGUMENT));
      return TRANSCRIBE_OK;
    }
    n_kv_ = batch_n_kv(hp_.max_position_embeddings);
    if (auto st = prepare_cache()) return st;
    const int64_t t_dec = ggml_time_us();
    if (auto st = project_cross()) return st;
    s_.batch_cross_mask = cross_mask_rows(frames_, active_, t_max_);

    EncDecStepBuilder builder;
    builder.build = [this](int max_n_kv, EncDecStepIO& io) { return build_step(max_n_kv, io); };
    const int32_t prompt[] = {hp_.decoder_start_token_id};
    std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(n_));
    std::vector<bool> truncated;
    if (auto st = run_batched_encdec_step_loop(&s_, s_.sched, builder, prompt, n_kv_, hp_.max_position_embeddings,
                                               n_kv_, hp_.eos_token_id, active_, tokens, nullptr, &truncated)) {
      return st;
    }
    const int64_t decode_us = ggml_time_us() - t_dec;
    publish(tokens, truncated, decode_us);
    if (env::flag("TRANZODEZO_PERF_DEBUG")) {
      log_msg(TRANSCRIBE_LOG_DEBUG,
              "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
              n_, t_max_, n_kv_, static_cast<double>(encode_us_) / 1000.0, n_, static_cast<double>(decode_us) / 1000.0);
    }
    return TRANSCRIBE_OK;
  }

 private:
  transcribe_status prepare_cache() {
    MoonshineKvCache& c = s_.cache;
    if (c.buffer != nullptr && c.n_batch == n_ && c.n_cross == t_max_ && c.n_ctx == n_kv_) {
      ggml_backend_buffer_clear(c.buffer, 0);
      c.n_past = 0;
      c.cross_ready = false;
      return TRANSCRIBE_OK;
    }
    c.free();
    if (!kv_cache_init_batched(c, m_.plan.primary, n_kv_, t_max_, hp_.dec_d_model, hp_.dec_n_layers, n_,
                               kv_type_of(s_))) {
      return oom("moonshine run_batch: batched KV cache allocation failed — out of memory.");
    }
    return TRANSCRIBE_OK;
  }

  transcribe_status project_cross() {
    if (!ensure_compute_ctx(s_, size_t{8} << 20)) {
      return oom("moonshine run_batch: compute context allocation failed (cross_kv) — out of memory.");
    }
    const CrossKvBuild x = build_cross_kv_graph_batched(s_.compute_ctx, m_.w, hp_, s_.cache, t_max_, n_);
    if (x.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s_.sched);
    if (!ggml_backend_sched_alloc_graph(s_.sched, x.graph)) {
      return oom("moonshine run_batch: cross_kv graph allocation failed — out of memory.");
    }
    const size_t d = static_cast<size_t>(hp_.dec_d_model);
    const size_t block = static_cast<size_t>(t_max_) * d;
    std::vector<float> host(static_cast<size_t>(n_) * block, 0.0f);
    for (size_t u = 0; u < enc_.size(); ++u) {
      if (active_[u] != 0) std::copy(enc_[u].begin(), enc_[u].end(), host.begin() + static_cast<ptrdiff_t>(u * block));
    }
    ggml_backend_tensor_set(x.enc_in, host.data(), 0, host.size() * sizeof(float));
    if (ggml_backend_sched_graph_compute(s_.sched, x.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF;
    s_.cache.cross_ready = true;
    return TRANSCRIBE_OK;
  }

  bool build_step(int max_n_kv, EncDecStepIO& io) {
    if (!ensure_compute_ctx(s_, size_t{16} << 20)) {
      log_msg(TRANSCRIBE_LOG_ERROR, "moonshine run_batch: compute context allocation failed (step) — out of memory.");
      return false;
    }
    const StepBuildBatched g =
        build_step_graph_batched(s_.compute_ctx, m_.w, hp_, s_.cache, max_n_kv, t_max_, n_, true);
    if (g.graph == nullptr || g.argmax == nullptr) return false;
    ggml_backend_sched_reset(s_.sched);
    if (!ggml_backend_sched_alloc_graph(s_.sched, g.graph)) {
      log_msg(TRANSCRIBE_LOG_ERROR, "moonshine run_batch: step graph allocation failed — out of memory.");
      return false;
    }
    ggml_backend_tensor_set(g.cross_mask, s_.batch_cross_mask.data(), 0,
                            s_.batch_cross_mask.size() * sizeof(ggml_fp16_t));
    io.token_ids = g.token_ids;
    io.positions = g.pos;
    io.kv_rows = g.kv_idx;
    io.self_mask = g.self_mask;
    io.argmax = g.argmax;
    io.graph = g.graph;
    return true;
  }

  void publish(const std::vector<std::vector<int32_t>>& tokens, const std::vector<bool>& truncated,
               int64_t decode_us) {
    const int n_trunc = static_cast<int>(std::count(truncated.begin(), truncated.end(), true));
    if (n_trunc > 0) {
      s_.truncated = true;
      log_msg(TRANSCRIBE_LOG_WARN,
              "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
              "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. "
              "See transcribe_capabilities.max_audio_ms.",
              n_trunc, n_, hp_.max_position_embeddings);
    }
    const int64_t share = std::max(1, n_active_);
    for (size_t u = 0; u < static_cast<size_t>(n_); ++u) {
      if (active_[u] == 0) {
        s_.batch_results.push_back(empty_result(TRANSCRIBE_ERR_INVALID_ARGUMENT));
        continue;
      }
      ResultSet r;
      r.text = transcript_text(m_, tokens[u]);
      r.segments.push_back({r.text, 0, 0, 0, 0, 0, 0});
      r.timestamp_kind = 0;
      r.valid = true;
      r.status = truncated[u] ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
      r.features_us = 0;
      r.encode_us = encode_us_ / share;
      r.decode_us = decode_us / share;
      s_.batch_results.push_back(std::move(r));
    }
  }

  MoonshineSession& s_;
  const MoonshineModel& m_;
  const MoonshineHParams& hp_;
  const int n_;
  std::vector<uint8_t> active_;
  std::vector<int32_t> frames_;
  std::vector<std::vector<float>> enc_;
  int n_active_ = 0;
  int32_t t_max_ = 0;
  int32_t n_kv_ = 0;
  int64_t encode_us_ = 0;
};

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p) {
  const MoonshineModel* m = model_of(session);
  if (session == nullptr || samples == nullptr || lengths == nullptr || n <= 0 || m == nullptr ||
      m->plan.backends.empty()) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  auto& s = static_cast<MoonshineSession&>(*session);
  debug::init();  // dumps send every batch down the serial path
  if (n == 1 || !uses_gpu_paths(s)) return run_serial(s, samples, lengths, n, p);
  return BatchRun(s, *m, n).run(samples, lengths);
}

}  // namespace transcribe::moonshine

#include "engine/families/moonshine/batch.h"

#include <algorithm>
#include <cmath>

#include "engine/core/batch.h"
#include "engine/core/log.h"
#include "engine/core/seq2seq.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/moonshine/graphs.h"
#include "engine/families/moonshine/model.h"
#include "engine/families/moonshine/run.h"

namespace transcribe::moonshine {

namespace {

transcribe_status oom(const char* family, const char* what) {
  return log_error(TRANSCRIBE_ERR_OUT_OF_MEMORY, "%s run_batch: %s — out of memory.", family, what);
}


}  // namespace

transcribe_status prepare_batched_cache(MoonshineKvCache& c, ggml_backend_t backend, const MoonshineHParams& hp,
                                        int32_t n_ctx, int32_t t_max, int n, ggml_type type, const char* family) {
  if (c.buffer != nullptr && c.n_batch == n && c.n_cross == t_max && c.n_ctx == n_ctx) {
    ggml_backend_buffer_clear(c.buffer, 0);
    c.n_past = 0;
    c.cross_ready = false;
    return TRANSCRIBE_OK;
  }
  c.free();
  if (!kv_cache_init_batched(c, backend, n_ctx, t_max, hp.dec.d_model, hp.dec.n_layers, n, type)) {
    return oom(family, "batched KV cache allocation failed");
  }
  return TRANSCRIBE_OK;
}

transcribe_status decode_lockstep(GraphSession& s, ggml_backend_sched_t sched, const MoonshineWeights& w,
                                  const MoonshineHParams& hp, MoonshineKvCache& cache,
                                  std::span<const std::vector<float>> enc, const std::vector<int32_t>& frames,
                                  const std::vector<uint8_t>& active, int32_t t_max, int32_t initial_n_kv,
                                  int32_t max_new_tokens, const char* family, std::vector<ggml_fp16_t>& cross_mask,
                                  std::vector<std::vector<int32_t>>& tokens, std::vector<bool>& truncated) {
  const int n = static_cast<int>(active.size());
  if (!renew_graph_ctx(s.compute_ctx, size_t{8} << 20)) {
    return oom(family, "compute context allocation failed (cross_kv)");
  }
  const CrossKvBuild x = build_cross_kv_graph_batched(s.compute_ctx, w, hp, cache, t_max, n);
  if (x.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (!seq2seq::alloc_graph(sched, x.graph)) return oom(family, "cross_kv graph allocation failed");
  {
    const size_t block = static_cast<size_t>(t_max) * static_cast<size_t>(hp.dec.d_model);
    std::vector<float> host(static_cast<size_t>(n) * block, 0.0f);
    for (size_t u = 0; u < enc.size(); ++u) {
      if (active[u] != 0) std::copy(enc[u].begin(), enc[u].end(), host.begin() + static_cast<ptrdiff_t>(u * block));
    }
    ggml_backend_tensor_set(x.enc_in, host.data(), 0, host.size() * sizeof(float));
  }
  if (ggml_backend_sched_graph_compute(sched, x.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF;
  cache.cross_ready = true;
  cross_mask = cross_mask_rows(frames, active, t_max);

  EncDecStepBuilder builder;
  builder.build = [&](int max_n_kv, EncDecStepIO& io) {
    if (!renew_graph_ctx(s.compute_ctx, size_t{16} << 20)) {
      log_msg(TRANSCRIBE_LOG_ERROR, "%s run_batch: compute context allocation failed (step) — out of memory.", family);
      return false;
    }
    const StepBuildBatched g = build_step_graph_batched(s.compute_ctx, w, hp, cache, max_n_kv, t_max, n, true);
    if (g.graph == nullptr || g.argmax == nullptr) return false;
    if (!seq2seq::alloc_graph(sched, g.graph)) {
      log_msg(TRANSCRIBE_LOG_ERROR, "%s run_batch: step graph allocation failed — out of memory.", family);
      return false;
    }
    seq2seq::bind_batched_step(g, cross_mask, io);
    return true;
  };
  const int32_t prompt[] = {hp.decoder_start_token_id};
  tokens.assign(static_cast<size_t>(n), {});
  return run_batched_encdec_step_loop(&s, sched, builder, prompt, initial_n_kv, max_new_tokens, cache.n_ctx,
                                      hp.eos_token_id, active, tokens, nullptr, &truncated);
}

void publish_lockstep(transcribe_session& s, const Tokenizer& vocab, const std::vector<uint8_t>& active,
                      const std::vector<std::vector<int32_t>>& tokens, const std::vector<bool>& truncated, int32_t cap,
                      int64_t encode_us, int64_t decode_us) {
  const int n = static_cast<int>(active.size());
  const int n_trunc = static_cast<int>(std::count(truncated.begin(), truncated.end(), true));
  if (n_trunc > 0) {
    s.truncated = true;
    log_msg(TRANSCRIBE_LOG_WARN,
            "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
            "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. "
            "See transcribe_capabilities.max_audio_ms.",
            n_trunc, n, cap);
  }
  const int64_t n_active = std::count_if(active.begin(), active.end(), [](uint8_t a) { return a != 0; });
  const int64_t share = std::max<int64_t>(1, n_active);
  for (size_t u = 0; u < active.size(); ++u) {
    if (active[u] == 0) {
      s.batch_results.push_back(status_result(TRANSCRIBE_ERR_INVALID_ARGUMENT));
      continue;
    }
    transcribe_session::ResultSet r;
    r.text = transcript_text(vocab, tokens[u]);
    r.segments.push_back({r.text, 0, 0, 0, 0, 0, 0});
    r.valid = true;
    r.status = truncated[u] ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
    r.encode_us = encode_us / share;
    r.decode_us = decode_us / share;
    s.batch_results.push_back(std::move(r));
  }
}

namespace {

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
      for (int i = 0; i < n_; ++i) s_.batch_results.push_back(status_result(TRANSCRIBE_ERR_INVALID_ARGUMENT));
      return TRANSCRIBE_OK;
    }
    n_kv_ = batch_n_kv(hp_.max_position_embeddings);
    if (auto st = prepare_batched_cache(s_.cache, m_.plan.primary, hp_, n_kv_, t_max_, n_, kv_type_of(s_), kFamily)) {
      return st;
    }
    const int64_t t_dec = ggml_time_us();
    std::vector<std::vector<int32_t>> tokens;
    std::vector<bool> truncated;
    if (auto st = decode_lockstep(s_, s_.sched, m_.w, hp_, s_.cache, enc_, frames_, active_, t_max_, n_kv_,
                                  hp_.max_position_embeddings, kFamily, s_.batch_cross_mask, tokens, truncated)) {
      return st;
    }
    const int64_t decode_us = ggml_time_us() - t_dec;
    publish_lockstep(s_, m_.vocab, active_, tokens, truncated, hp_.max_position_embeddings, encode_us_, decode_us);
    if (env::flag("TRANZODEZO_PERF_DEBUG")) {
      log_msg(TRANSCRIBE_LOG_DEBUG,
              "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
              n_, t_max_, n_kv_, static_cast<double>(encode_us_) / 1000.0, n_, static_cast<double>(decode_us) / 1000.0);
    }
    return TRANSCRIBE_OK;
  }

 private:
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
  if (n == 1 || !uses_gpu_paths(s)) return seq2seq::run_serial(s, samples, lengths, n, p, &run, KeepResult::IfOk);
  return BatchRun(s, *m, n).run(samples, lengths);
}

}  // namespace transcribe::moonshine

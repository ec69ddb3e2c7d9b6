#include "engine/families/canary/batch.h"

#include <algorithm>
#include <cmath>

#include "engine/core/batch.h"
#include "engine/core/log.h"
#include "engine/core/seq2seq.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/canary/graphs.h"
#include "engine/families/canary/run.h"

namespace transcribe::canary {

int32_t batch_kv_capacity(int32_t prompt_len, int32_t session_n_ctx, int32_t max_position) {
  int32_t limit = max_position > 0 ? max_position : 1024;
  if (session_n_ctx > 0) limit = std::min(limit, session_n_ctx);
  return std::min(kv_round_up(prompt_len + kGenerationCap), limit);
}

int32_t batch_kv_step(int32_t kv_cap) {
  for (int32_t g : {64, 32, 16, 8, 4, 2}) {
    if (g <= kv_cap) return g;
  }
  return kv_cap;
}

namespace {

using ResultSet = transcribe_session::ResultSet;

transcribe_status oom(const char* msg) {
  log_msg(TRANSCRIBE_LOG_ERROR, "%s", msg);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

class BatchRun {
 public:
  BatchRun(CanarySession& s, const CanaryModel& m, int n, const transcribe_run_params* p)
      : s_(s), m_(m), hp_(m.hp), n_(n), keep_special_(p != nullptr && p->keep_special_tokens != 0),
        valid_(static_cast<size_t>(n), 0), status_(static_cast<size_t>(n), TRANSCRIBE_ERR_INVALID_ARGUMENT),
        feats_(static_cast<size_t>(n)), frames_(static_cast<size_t>(n), 0), enc_(static_cast<size_t>(n)),
        t_enc_(static_cast<size_t>(n), 0) {}

  transcribe_status run(const float* const* samples, const int* lengths, const transcribe_run_params* p) {
    s_.truncated = false;
    if (auto st = plan_prompt(m_, p, false, prompt_)) return st;
    features(samples, lengths);
    if (auto st = encoders()) return st;
    if (n_valid_ == 0) {
      for (int i = 0; i < n_; ++i) s_.batch_results.push_back(status_result(status_[static_cast<size_t>(i)]));
      return TRANSCRIBE_OK;
    }
    const int32_t plen = static_cast<int32_t>(prompt_.size());
    kv_cap_ = batch_kv_capacity(plen, s_.n_ctx, hp_.dec_max_position);
    if (kv_cap_ < plen) {
      log_msg(TRANSCRIBE_LOG_ERROR,
              "canary run_batch: KV cache of %d positions cannot hold the %d-token prompt. Raise "
              "transcribe_session_params.n_ctx.",
              kv_cap_, plen);
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
    if (auto st = prepare_cache()) return st;
    const int64_t t_dec = ggml_time_us();
    if (auto st = project_cross()) return st;
    cross_mask_ = cross_mask_rows(t_enc_, valid_, t_max_);

    EncDecStepBuilder builder;
    builder.build = [this](int max_n_kv, EncDecStepIO& io) { return build_step(max_n_kv, io); };
    std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(n_));
    std::vector<bool> truncated;
    // The single run's cap, so that a batch ends each text where a single run would.
    const int32_t cap = generation_cap(kv_cap_, plen);
    if (auto st = run_batched_encdec_step_loop(&s_, s_.sched, builder, prompt_, batch_kv_step(kv_cap_), cap, kv_cap_,
                                               hp_.eos_id, valid_, tokens, nullptr, &truncated)) {
      return st;
    }
    const int64_t decode_us = ggml_time_us() - t_dec;
    publish(tokens, truncated, decode_us);
    if (env::flag("TRANZODEZO_PERF_DEBUG")) {
      log_msg(TRANSCRIBE_LOG_DEBUG,
              "canary run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial "
              "x%d)  decode=%.1fms (batched)",
              n_, t_max_, kv_cap_, plen, static_cast<double>(features_us_) / 1000.0,
              static_cast<double>(encoder_us_) / 1000.0, n_, static_cast<double>(decode_us) / 1000.0);
    }
    return TRANSCRIBE_OK;
  }

 private:
  void features(const float* const* samples, const int* lengths) {
    const int64_t t0 = ggml_time_us();
    const MelFrontend& fe = *m_.frontend;
    parallel_for_all(n_, s_.n_threads > 0 ? s_.n_threads : configure_default_threads(), [&](int i) {
      const auto u = static_cast<size_t>(i);
      if (samples[i] == nullptr || lengths[i] < 1) return true;
      int32_t mels = 0, frames = 0;
      if (fe.compute(samples[i], static_cast<uint64_t>(lengths[i]), feats_[u], mels, frames, 1) == TRANSCRIBE_OK &&
          frames >= 1) {
        frames_[u] = frames;
        valid_[u] = 1;
      }
      return true;
    });
    features_us_ = ggml_time_us() - t0;
  }

  static int configure_default_threads() { return std::min(default_n_threads(0), 8); }

  transcribe_status encoders() {
    for (int i = 0; i < n_; ++i) {
      if (s_.should_abort()) return TRANSCRIBE_ERR_ABORTED;
      const auto u = static_cast<size_t>(i);
      if (valid_[u] == 0) continue;
      const int32_t predicted = canary_predict_t_enc(frames_[u], hp_.subsampling_factor);
      if (hp_.pos_emb_max_len > 0 && predicted > hp_.pos_emb_max_len) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "canary run_batch: utterance %d too long — %d encoder frames exceed the %d the model supports "
                "(~%.0f s max). See transcribe_capabilities.max_audio_ms.",
                i, predicted, hp_.pos_emb_max_len, static_cast<double>(canary_max_audio_ms(hp_)) / 1000.0);
        status_[u] = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
        valid_[u] = 0;
        continue;
      }
      if (encode_one_to_host(s_, m_, feats_[u], frames_[u], enc_[u], t_enc_[u], encoder_us_, true) != TRANSCRIBE_OK ||
          t_enc_[u] < 1) {
        valid_[u] = 0;
        continue;
      }
      ++n_valid_;
      t_max_ = std::max(t_max_, t_enc_[u]);
    }
    return TRANSCRIBE_OK;
  }

  transcribe_status prepare_cache() {
    CanaryKvCache& c = s_.kv;
    if (c.buffer != nullptr && c.n_batch == n_ && c.t_enc == t_max_ && c.n_ctx == kv_cap_) {
      ggml_backend_buffer_clear(c.buffer, 0);
      c.n_past = c.n_filled = 0;
      c.cross_ready = false;
      return TRANSCRIBE_OK;
    }
    c.free();
    if (!kv_cache_init_batched(c, m_.plan.primary, kv_cap_, t_max_, hp_.dec_d_model, hp_.dec_n_layers, n_,
                               kv_type_of(s_))) {
      log_msg(TRANSCRIBE_LOG_ERROR,
              "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers x %d "
              "batch) — out of memory.",
              kv_cap_, t_max_, hp_.dec_d_model, hp_.dec_n_layers, n_);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    return TRANSCRIBE_OK;
  }

  transcribe_status project_cross() {
    if (!fresh_compute_ctx(s_, size_t{8} << 20)) {
      return oom("canary run_batch: cross-KV compute context allocation failed — out of memory.");
    }
    const CrossKvBuild x = build_cross_kv_graph_batched(s_.compute_ctx, m_.w, hp_, s_.kv, t_max_, n_);
    if (x.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
    ggml_backend_sched_reset(s_.sched);
    if (!ggml_backend_sched_alloc_graph(s_.sched, x.graph)) {
      return oom("canary run_batch: cross-KV graph allocation failed — out of memory.");
    }
    const size_t block = static_cast<size_t>(t_max_) * static_cast<size_t>(hp_.dec_d_model);
    std::vector<float> host(static_cast<size_t>(n_) * block, 0.0f);
    for (size_t u = 0; u < enc_.size(); ++u) {
      if (valid_[u] != 0) std::copy(enc_[u].begin(), enc_[u].end(), host.begin() + static_cast<ptrdiff_t>(u * block));
    }
    ggml_backend_tensor_set(x.enc_in, host.data(), 0, host.size() * sizeof(float));
    if (ggml_backend_sched_graph_compute(s_.sched, x.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_GGUF;
    s_.kv.cross_ready = true;
    return TRANSCRIBE_OK;
  }

  bool build_step(int max_n_kv, EncDecStepIO& io) {
    if (!fresh_compute_ctx(s_, size_t{16} << 20)) return false;
    const StepBuildBatched g =
        build_step_graph_batched(s_.compute_ctx, m_.w, hp_, s_.kv, max_n_kv, t_max_, n_, s_.flash_dec);
    if (g.graph == nullptr) return false;
    ggml_backend_sched_reset(s_.sched);
    if (!ggml_backend_sched_alloc_graph(s_.sched, g.graph)) return false;
    seq2seq::bind_batched_step(g, cross_mask_, io);
    return true;
  }

  void publish(const std::vector<std::vector<int32_t>>& tokens, const std::vector<bool>& truncated,
               int64_t decode_us) {
    const int64_t share = std::max(1, n_valid_);
    for (size_t u = 0; u < static_cast<size_t>(n_); ++u) {
      if (valid_[u] == 0) {
        s_.batch_results.push_back(status_result(status_[u]));
        continue;
      }
      ResultSet r;
      const bool cut = u < truncated.size() && truncated[u];
      if (cut) s_.truncated = true;
      r.text = transcript_text(m_, tokens[u], keep_special_);
      r.segments.push_back({r.text, 0, 0, 0, 0, 0, 0});
      r.timestamp_kind = 0;
      r.valid = true;
      r.status = cut ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
      r.features_us = features_us_ / share;
      r.encode_us = encoder_us_ / share;
      r.decode_us = decode_us / share;
      s_.batch_results.push_back(std::move(r));
    }
  }

  CanarySession& s_;
  const CanaryModel& m_;
  const CanaryHParams& hp_;
  const int n_;
  const bool keep_special_;
  std::vector<int32_t> prompt_;
  std::vector<uint8_t> valid_;
  std::vector<transcribe_status> status_;
  std::vector<std::vector<float>> feats_;
  std::vector<int32_t> frames_;
  std::vector<std::vector<float>> enc_;
  std::vector<int32_t> t_enc_;
  std::vector<ggml_fp16_t> cross_mask_;
  int n_valid_ = 0;
  int32_t t_max_ = 0;
  int32_t kv_cap_ = 0;
  int64_t features_us_ = 0;
  int64_t encoder_us_ = 0;
};

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params* p) {
  if (session == nullptr || samples == nullptr || lengths == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const CanaryModel* m = model_of(session);
  if (m == nullptr || m->plan.backends.empty() || !m->frontend) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<CanarySession&>(*session);
  debug::init();
  if (n == 1 || !uses_gpu_paths(s) || !s.flash_dec || debug::enabled()) {
    // A truncated run keeps its text in the record, as it does in the result store.
    return seq2seq::run_serial(s, samples, lengths, n, p, &run, KeepResult::IfValid);
  }
  if (session_sched(s, m) == nullptr) return TRANSCRIBE_ERR_GGUF;
  return BatchRun(s, *m, n, p).run(samples, lengths, p);
}

}  // namespace transcribe::canary

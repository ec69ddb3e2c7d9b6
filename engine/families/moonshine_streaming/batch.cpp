#include "engine/families/moonshine_streaming/batch.h"

#include <algorithm>
#include <cmath>

#include "engine/core/backends.h"
#include "engine/core/batch.h"
#include "engine/core/log.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/moonshine/batch.h"
#include "engine/families/moonshine/graphs.h"
#include "engine/families/moonshine_streaming/graphs.h"
#include "engine/families/moonshine_streaming/model.h"
#include "engine/families/moonshine_streaming/run.h"

namespace transcribe::moonshine_streaming {

int32_t batch_cap(int32_t max_position_embeddings) { return std::min(max_position_embeddings, 2048); }

int32_t first_window(int32_t cap) {
  const int32_t limit = std::min(64, cap);
  int32_t w = 1;
  while (w * 2 <= limit) w *= 2;
  return w;
}

int32_t grown_window(int32_t w, int32_t i, int32_t cap) {
  if (i < w) return w;
  int64_t n = w;
  while (n <= i) n *= 2;
  return static_cast<int32_t>(std::min<int64_t>(n, cap));
}

namespace {

transcribe_status one_at_a_time(MoonshineStreamingSession& s, const float* const* samples, const int* lengths,
                                int n) {
  for (int i = 0; i < n; ++i) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    transcribe_status st = TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (samples[i] != nullptr && lengths[i] > 0) {
      s.truncated = false;
      st = moonshine_streaming::run(&s, samples[i], lengths[i], nullptr);
    }
    // A clip cut off by its budget keeps the text it has, as the lockstep path does.
    if (st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) {
      s.batch_results.push_back(s.capture_result(st));
    } else {
      s.batch_results.push_back(status_result(st));
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status lockstep(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* const* samples,
                           const int* lengths, int n) {
  const MoonshineStreamingHParams& hp = m.hp;
  debug::init();
  const int64_t enc0 = ggml_time_us();
  std::vector<std::vector<float>> adapted(static_cast<size_t>(n));
  std::vector<int32_t> frames(static_cast<size_t>(n), 0);
  std::vector<uint8_t> accepted(static_cast<size_t>(n), 0);
  int32_t t_max = 0;
  for (int i = 0; i < n; ++i) {
    if (s.should_abort()) return TRANSCRIBE_ERR_ABORTED;
    const auto u = static_cast<size_t>(i);
    if (samples[i] == nullptr || lengths[i] <= 0) continue;
    const std::vector<float> pcm = right_pad_pcm(samples[i], lengths[i], hp.frame_len);
    if (check_positions(m, encoder_frames(static_cast<int64_t>(pcm.size()), hp.frame_len)) != TRANSCRIBE_OK) continue;
    std::vector<float> enc;
    int32_t t = 0;
    if (encode_window_to_host(s, m, pcm.data(), static_cast<int>(pcm.size()), false, enc, t) != TRANSCRIBE_OK ||
        t <= 0) {
      continue;
    }
    const transcribe_status st = apply_adapter_window(s, m, enc.data(), t, 0, false, adapted[u]);
    if (st == TRANSCRIBE_ERR_ABORTED) return st;
    if (st != TRANSCRIBE_OK) continue;
    accepted[u] = 1;
    frames[u] = t;
    t_max = std::max(t_max, t);
  }
  const int64_t enc1 = ggml_time_us();
  if (t_max < 1) {
    for (int i = 0; i < n; ++i) s.batch_results.push_back(status_result(TRANSCRIBE_ERR_INVALID_ARGUMENT));
    return TRANSCRIBE_OK;
  }
  const int32_t cap = batch_cap(hp.max_position_embeddings);
  if (auto st = moonshine::prepare_batched_cache(s.cache, m.plan.primary, m.dec_hp, cap, t_max, n, kv_type_of(s),
                                                 kFamily)) {
    return st;
  }
  const int64_t dec0 = ggml_time_us();
  ggml_backend_sched_t sched = ensure_sched(s);
  if (sched == nullptr) return TRANSCRIBE_ERR_GGUF;
  std::vector<ggml_fp16_t> cross_mask;
  std::vector<std::vector<int32_t>> tokens;
  std::vector<bool> truncated;
  if (auto st = moonshine::decode_lockstep(s, sched, m.w.dec, m.dec_hp, s.cache, adapted, frames, accepted, t_max,
                                           first_window(cap), cap, kFamily, cross_mask, tokens, truncated)) {
    return st;
  }
  const int64_t dec1 = ggml_time_us();
  moonshine::publish_lockstep(s, m.vocab, accepted, tokens, truncated, cap, enc1 - enc0, dec1 - dec0);
  if (env::flag("TRANZODEZO_PERF_DEBUG")) {
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_cap=%d\n  enc+adapter=%.1fms (serial "
            "x%d)  decode=%.1fms (batched)",
            n, t_max, cap, static_cast<double>(enc1 - enc0) / 1000.0, n, static_cast<double>(dec1 - dec0) / 1000.0);
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* lengths, int n,
                            const transcribe_run_params*) {
  if (session == nullptr || samples == nullptr || lengths == nullptr || n <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const MoonshineStreamingModel* m = model_of(session);
  if (m == nullptr || m->plan.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  auto& s = static_cast<MoonshineStreamingSession&>(*session);
  const bool serial = !s.lockstep_batches && (!is_gpu_kind(m->plan.primary_kind) || n == 1 || debug::enabled());
  if (serial) return one_at_a_time(s, samples, lengths, n);
  return lockstep(s, *m, samples, lengths, n);
}

}  // namespace transcribe::moonshine_streaming

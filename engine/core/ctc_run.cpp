#include "engine/core/ctc_run.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "engine/core/backends.h"
#include "engine/core/batch.h"
#include "engine/core/log.h"
#include "engine/core/tokenizer.h"

namespace transcribe::ctc {

namespace {

transcribe_status out_of_memory(const char* family, const char* what) {
  log_msg(TRANSCRIBE_LOG_ERROR,
          "%s run: %s — out of memory. Split long audio into shorter segments (see "
          "transcribe_capabilities.max_audio_ms).",
          family, what);
  return TRANSCRIBE_ERR_OUT_OF_MEMORY;
}

}  // namespace

transcribe_status build_and_allocate(GraphSession& s, const BackendPlan& plan, size_t ctx_bytes, const char* family,
                                     const std::function<ggml_cgraph*(ggml_context*)>& build) {
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  s.compute_ctx = ggml_init({ctx_bytes, nullptr, true});
  if (s.compute_ctx == nullptr) return out_of_memory(family, "compute context allocation failed");
  ggml_cgraph* graph = build(s.compute_ctx);
  if (graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (lazy_sched(s.sched, &plan, 8192) == nullptr) return out_of_memory(family, "scheduler allocation failed");
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, graph)) return out_of_memory(family, "encoder graph allocation failed");
  return TRANSCRIBE_OK;
}

void set_positions(ggml_tensor* positions) {
  if (positions == nullptr) return;
  std::vector<int32_t> pos(static_cast<size_t>(positions->ne[0]));
  for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
  ggml_backend_tensor_set(positions, pos.data(), 0, pos.size() * sizeof(int32_t));
}

int32_t argmax_first(const float* v, int32_t n) {
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i) {
    if (v[i] > v[best]) best = i;
  }
  return best;
}

void log_softmax_rows(float* rows, int t, int n) {
  for (int r = 0; r < t; ++r) {
    float* row = rows + static_cast<size_t>(r) * static_cast<size_t>(n);
    const float m = row[argmax_first(row, n)];
    double sum = 0.0;
    for (int c = 0; c < n; ++c) sum += std::exp(static_cast<double>(row[c] - m));
    const float shift = m + static_cast<float>(std::log(sum));
    for (int c = 0; c < n; ++c) row[c] -= shift;
  }
}

void greedy_collapse(const float* scores, int vocab, int t, int32_t blank, std::vector<int32_t>& ids,
                     std::vector<int32_t>& frames) {
  ids.clear();
  frames.clear();
  int32_t prev = -1;
  for (int r = 0; r < t; ++r) {
    const int32_t c = argmax_first(scores + static_cast<size_t>(r) * static_cast<size_t>(vocab), vocab);
    if (c != prev && c != blank) {
      ids.push_back(c);
      frames.push_back(r);
    }
    prev = c;
  }
}

void publish_frame_tokens(transcribe_session& s, const Tokenizer& vocab, const std::vector<int32_t>& ids,
                          const std::vector<int32_t>& frames, int64_t frame_ms) {
  std::string text = vocab.decode(ids.data(), static_cast<int32_t>(ids.size()));
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  s.text = std::move(text);
  s.valid = true;
  s.timestamp_kind = 4;
  s.tokens.clear();
  s.tokens.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    transcribe_session::TokenEntry e;
    e.id = ids[i];
    e.text = vocab.token(ids[i]);
    e.t0_ms = int64_t{frames[i]} * frame_ms;
    e.t1_ms = e.t0_ms + frame_ms;
    e.segment = 0;
    e.word = -1;
    s.tokens.push_back(std::move(e));
  }
}

bool compute_batch_features(int count, int n_threads, const float* const* samples, const int* lengths,
                            const std::function<int(const float*, int, std::vector<float>&)>& compute,
                            BatchFeatures& out) {
  const size_t b = static_cast<size_t>(std::max(count, 0));
  out.feats.assign(b, {});
  out.frames.assign(b, 0);
  const int64_t t0 = ggml_time_us();
  const bool all = parallel_for_all(count, n_threads, [&](int i) {
    const size_t k = static_cast<size_t>(i);
    if (samples[i] == nullptr || lengths[i] < 1) return false;
    out.frames[k] = compute(samples[i], lengths[i], out.feats[k]);
    return out.frames[k] > 0;
  });
  out.features_us = ggml_time_us() - t0;
  if (!all || b == 0) return false;
  out.t_max = *std::max_element(out.frames.begin(), out.frames.end());
  out.padded = std::any_of(out.frames.begin(), out.frames.end(), [&](int f) { return f < out.t_max; });
  return true;
}

std::vector<float> pack_padded(const std::vector<std::vector<float>>& feats, size_t slice) {
  std::vector<float> host(feats.size() * slice, 0.0f);
  for (size_t i = 0; i < feats.size(); ++i) std::copy(feats[i].begin(), feats[i].end(), host.begin() + i * slice);
  return host;
}

}  // namespace transcribe::ctc

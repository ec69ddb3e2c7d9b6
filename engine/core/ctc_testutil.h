#pragma once
// Test helpers of the CTC encoder families: for the reference tests, which build an
// encoder graph by hand for one utterance and for a batch of two copies of it, compute it
// on the session's scheduler and hold every batch item against the torch reference's
// output; score rows with a known greedy path; and a batch that must fall back to
// running its utterances one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/core/dump_testutil.h"
#include "engine/core/family_model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::testutil {

// Gives the session a scheduler over `backends`, as large as the tiny encoders need.
inline void start_reference_sched(GraphSession& s, std::vector<ggml_backend_t> backends) {
  s.sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 8192, false, true);
  ASSERT_NE(s.sched, nullptr);
}

// A fresh no-alloc compute context in place of the session's last one, for the next graph.
inline ggml_context* fresh_compute_ctx(GraphSession& s) {
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  s.compute_ctx = ggml_init({size_t{8} << 20, nullptr, true});
  return s.compute_ctx;
}

// `batch` copies of one utterance's values, one after the other.
inline std::vector<float> repeated(const std::vector<float>& v, int batch) {
  std::vector<float> out;
  for (int b = 0; b < batch; ++b) out.insert(out.end(), v.begin(), v.end());
  return out;
}

// Score rows for the greedy searches, one per entry of `argmax` and `width` wide: `hot`
// at that entry's class, `cold` everywhere else.
inline std::vector<float> one_hot_rows(const std::vector<int>& argmax, int width, float hot, float cold = 0.0f) {
  std::vector<float> rows(argmax.size() * static_cast<size_t>(width), cold);
  for (size_t r = 0; r < argmax.size(); ++r) rows[r * static_cast<size_t>(width) + static_cast<size_t>(argmax[r])] = hot;
  return rows;
}

// Reads `out` into `got`, which must hold `batch` items that each differ from `want` by
// less than `tol` at most.
inline void read_items_within(const ggml_tensor* out, const std::vector<float>& want, int batch, float tol,
                              std::vector<float>& got) {
  got = tensor_values(out);
  ASSERT_EQ(got.size(), want.size() * static_cast<size_t>(batch));
  float worst = 0.0f;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i % want.size()]));
  EXPECT_LT(worst, tol);
}

// A family's batch entry point.
using RunBatch = transcribe_status (*)(transcribe_session*, const float* const*, const int*, int,
                                       const transcribe_run_params*);

// Runs `a` and a missing utterance (no samples, though 8000 are claimed) as one batch,
// which cannot share one pass: the call succeeds with a result for each, the first
// utterance's status 0 and the missing one's 1.
inline void run_with_missing_second(RunBatch run_batch, transcribe_session& s, const std::vector<float>& a) {
  s.batch_results.clear();
  const float* pcm[] = {a.data(), nullptr};
  const int n[] = {static_cast<int>(a.size()), 8000};
  ASSERT_EQ(run_batch(&s, pcm, n, 2, nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(s.batch_results.size(), 2u);
  EXPECT_EQ(s.batch_results[0].status, TRANSCRIBE_OK);
  EXPECT_EQ(s.batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace transcribe::testutil

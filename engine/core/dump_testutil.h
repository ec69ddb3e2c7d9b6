#pragma once
// Test helpers for looking inside a run: the float files a run dumps (read back, and
// written by a child process of the test program, since dumps are switched on once per
// process), a graph computed by hand on a session's scheduler, and element-wise
// comparisons of the values they give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "tests/testkit/testkit.h"

namespace transcribe::testutil {

// The float32 values of a raw file (a dump, a weight blob); empty when it cannot be read.
inline std::vector<float> read_f32(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

// The values of an F32 tensor held by a backend.
inline std::vector<float> tensor_values(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

// Allocates `gf` on `sched`, lets `fill` set its inputs, and computes it.
inline void compute_graph(ggml_backend_sched_t sched, ggml_cgraph* gf, const std::function<void()>& fill) {
  ASSERT_NE(gf, nullptr);
  ggml_backend_sched_reset(sched);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
  fill();
  ASSERT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);
}

// Runs the current test again in a child process of this test program, with dumps
// written into `dumps` and `child_env` set to `value`: the test, seeing that variable,
// does the run in the child, and reads the dumps once the child has ended.
inline testkit::ProcessResult rerun_with_dumps(const std::filesystem::path& dumps, const std::string& child_env,
                                               const std::string& value = "1") {
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  return testkit::run_process(
      {"/proc/self/exe", std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name()},
      {{"TRANZODEZO_DUMP_DIR", dumps.string()}, {child_env, value}}, 120);
}

// Every element within `tol` of the wanted one; stops at the first that is not.
inline void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tol,
                            const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << what << " element " << i;
}

// The largest difference from the wanted values below `tol`.
inline void expect_worst_below(const std::vector<float>& got, const std::vector<float>& want, float tol,
                               const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  float worst = 0.0f;
  for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
  EXPECT_LT(worst, tol) << what;
}

}  // namespace transcribe::testutil

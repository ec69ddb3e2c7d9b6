#include "engine/core/transcribe_debug.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "tests/testkit/testkit.h"

namespace {

namespace dbg = transcribe::debug;

// The switch is read once per process, so each case runs in a fresh child process
// (the "threadsafe" death-test style re-executes the test binary).
class DumpTest : public ::testing::Test {
 protected:
  // The child re-executes this test; it finds the parent's folder in the environment.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv("MURMEL_DUMP_TEST_DIR")) {
      dir_ = inherited;
    } else {
      tmp_ = std::make_unique<testkit::TempDir>();
      dir_ = tmp_->path();
      setenv("MURMEL_DUMP_TEST_DIR", dir_.c_str(), 1);
    }
  }
  void TearDown() override {
    if (tmp_) unsetenv("MURMEL_DUMP_TEST_DIR");
  }
  std::string file(const std::string& name) const { return testkit::read_text(dir_ / name); }
  bool exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }
  std::unique_ptr<testkit::TempDir> tmp_;
  std::filesystem::path dir_;
};

void in_child_with_dumps(const std::string& dir, void (*body)(), const std::string& stderr_regex) {
  EXPECT_EXIT(
      {
        setenv("TRANZODEZO_DUMP_DIR", dir.c_str(), 1);
        dbg::init();
        body();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), stderr_regex);
}

TEST_F(DumpTest, HostArrayWritesRawFloatsAndDescription) {
  const std::string d = dir_.string();
  in_child_with_dumps(
      d,
      [] {
        const float v[6] = {1, -2, 3, 4, std::numeric_limits<float>::infinity(), 0.5f};
        const int64_t shape[2] = {2, 3};
        dbg::dump_host_f32("feat", v, 6, shape, 2, "frontend");
        dbg::dump_host_f32("nostage", v, 4, shape, 1, "");  // product 2 != 4
        const int64_t ok[1] = {4};
        dbg::dump_host_f32("plain", v, 4, ok, 1, "");
      },
      "transcribe-debug: dumping tensors to .*shape product 2 != n_elem 4");
  EXPECT_EQ(file("feat.json"),
            "{\n"
            "  \"name\": \"feat\",\n"
            "  \"stage\": \"frontend\",\n"
            "  \"shape\": [2, 3],\n"
            "  \"dtype\": \"f32\",\n"
            "  \"layout\": \"row-major\",\n"
            "  \"min\": -2,\n"
            "  \"max\": null,\n"
            "  \"mean\": null,\n"
            "  \"source\": {\"kind\": \"murmel-engine\"}\n"
            "}\n");
  const std::string raw = file("feat.f32");
  ASSERT_EQ(raw.size(), 24u);
  float fifth;
  std::memcpy(&fifth, raw.data() + 16, 4);
  EXPECT_TRUE(std::isinf(fifth));
  EXPECT_FALSE(exists("nostage.json"));
  const std::string plain = file("plain.json");
  EXPECT_EQ(plain.find("stage"), std::string::npos);
  EXPECT_NE(plain.find("\"mean\": 1.5,"), std::string::npos);
}

TEST_F(DumpTest, UnsafeNamesAndBadShapesWriteNothing) {
  const std::string d = dir_.string();
  in_child_with_dumps(
      d,
      [] {
        const float v[2] = {1, 2};
        const int64_t shape[1] = {2};
        const int64_t bad[1] = {0};
        dbg::dump_host_f32("../escape", v, 2, shape, 1, nullptr);
        dbg::dump_host_f32("back\\slash", v, 2, shape, 1, nullptr);
        dbg::dump_host_f32("ctl\n", v, 2, shape, 1, nullptr);
        dbg::dump_host_f32(nullptr, v, 2, shape, 1, nullptr);
        dbg::dump_host_f32("z", v, 2, bad, 1, nullptr);
        dbg::dump_host_f32("m", v, 2, nullptr, 0, nullptr);
      },
      "rejecting unsafe name \"../escape\"(.|\n)*rejecting unsafe name \"back\\\\slash\"(.|\n)*"
      "non-positive shape\\[0\\]=0(.|\n)*missing shape");
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(DumpTest, GraphTensorShapeDropsTrailingOnes) {
  const std::string d = dir_.string();
  in_child_with_dumps(
      d,
      [] {
        ggml_init_params ip{8 * ggml_tensor_overhead(), nullptr, true};
        ggml_context* ctx = ggml_init(ip);
        ggml_tensor* a = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4, 1, 3, 1);
        ggml_tensor* one = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
        ggml_tensor* half = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 2);
        ggml_backend_t cpu = ggml_backend_cpu_init();
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
        const float values[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
        ggml_backend_tensor_set(a, values, 0, sizeof values);
        ggml_backend_tensor_set(one, values + 7, 0, sizeof(float));
        dbg::dump_tensor("a", a, "enc");
        dbg::dump_tensor("one", one, nullptr);
        dbg::dump_tensor("half", half, nullptr);
        dbg::dump_tensor("null", nullptr, nullptr);
        ggml_backend_buffer_free(buf);
        ggml_backend_free(cpu);
        ggml_free(ctx);
      },
      "only fp32 supported, got f16(.|\n)*dump_tensor\\(\"null\"\\): null tensor");
  EXPECT_NE(file("a.json").find("\"shape\": [3, 1, 4],"), std::string::npos);
  EXPECT_NE(file("one.json").find("\"shape\": [1],"), std::string::npos);
  EXPECT_EQ(file("a.f32").size(), 48u);
  EXPECT_FALSE(exists("half.json"));
}

TEST_F(DumpTest, PrefixesNameTheFiles) {
  const std::string d = dir_.string();
  in_child_with_dumps(
      d,
      [] {
        const float v[1] = {1};
        const int64_t shape[1] = {1};
        dbg::push_name_prefix("utt0.");
        dbg::dump_host_f32("x", v, 1, shape, 1, nullptr);
        dbg::pop_name_prefix();
        dbg::pop_name_prefix();  // empty: nothing happens
        dbg::dump_host_f32("y", v, 1, shape, 1, nullptr);
      },
      "");
  EXPECT_TRUE(exists("utt0.x.f32"));
  EXPECT_NE(file("utt0.x.json").find("\"name\": \"x\""), std::string::npos);
  EXPECT_TRUE(exists("y.json"));
}

TEST_F(DumpTest, EmptySwitchLeavesDumpingOffSilently) {
  const std::string d = dir_.string();
  EXPECT_EXIT(
      {
        setenv("TRANZODEZO_DUMP_DIR", "", 1);
        if (dbg::init() || dbg::enabled()) std::exit(1);
        const float v[1] = {1};
        const int64_t shape[1] = {1};
        dbg::dump_host_f32("x", v, 1, shape, 1, nullptr);
        setenv("TRANZODEZO_DUMP_DIR", d.c_str(), 1);
        std::exit(dbg::init() ? 2 : 0);  // read once per process
      },
      ::testing::ExitedWithCode(0), "^$");
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  EXPECT_FALSE(dbg::dump_all_blocks_requested());
  EXPECT_EQ(dbg::dump_sub_blocks_spec(), nullptr);
}

}  // namespace

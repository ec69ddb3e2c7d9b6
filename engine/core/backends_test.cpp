#include "engine/core/backends.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/family_model.h"
#include "engine/core/log_capture_for_tests.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "tests/testkit/gguf_builder.h"
#include "tests/testkit/testkit.h"

namespace {

using transcribe::BackendPlan;
using transcribe::testing::LogCapture;
namespace lc = transcribe::load_common;

// Scripted devices. GPU backends are stood in for by CPU backends so the plan holds
// real handles; `tag` records which device each handle came from.
class FakeDevices : public transcribe::DeviceSource {
 public:
  struct Dev {
    std::string name;
    transcribe::DevType type;
    std::string reg;
    bool fails = false;
    bool throws = false;
    bool old_metal = false;
  };
  explicit FakeDevices(std::vector<Dev> devs) : devs_(std::move(devs)) {}
  size_t count() const override { return devs_.size(); }
  transcribe::DeviceInfo info(size_t i) const override { return {devs_[i].name, devs_[i].type, devs_[i].reg}; }
  ggml_backend_t init(size_t i) override {
    if (devs_[i].throws) throw std::runtime_error("driver exploded");
    if (devs_[i].fails) return nullptr;
    ggml_backend_t b = ggml_backend_cpu_init();
    origin_[b] = devs_[i].name;
    return b;
  }
  bool metal_simdgroup_mm(ggml_backend_t b) const override {
    for (const auto& d : devs_) {
      if (d.name == origin_.at(b)) return !d.old_metal;
    }
    return true;
  }
  ggml_backend_t init_cpu() override {
    if (cpu_fails) return nullptr;
    ggml_backend_t b = ggml_backend_cpu_init();
    origin_[b] = "CPU";
    return b;
  }
  std::vector<std::string> names(const BackendPlan& plan) const {
    std::vector<std::string> out;
    for (auto b : plan.backends) out.push_back(origin_.at(b));
    return out;
  }
  std::string primary(const BackendPlan& plan) const { return plan.primary ? origin_.at(plan.primary) : ""; }
  bool cpu_fails = false;

 private:
  std::vector<Dev> devs_;
  std::map<ggml_backend_t, std::string> origin_;
};

using D = FakeDevices::Dev;
constexpr auto GPU = GGML_BACKEND_DEVICE_TYPE_GPU;
constexpr auto IGPU = GGML_BACKEND_DEVICE_TYPE_IGPU;
constexpr auto ACCEL = GGML_BACKEND_DEVICE_TYPE_ACCEL;
constexpr auto CPU = GGML_BACKEND_DEVICE_TYPE_CPU;

TEST(Backends, ClassificationAndNames) {
  struct Case {
    transcribe::DevType type;
    const char* reg;
    int kind;
  };
  const Case cases[] = {{CPU, "anything", 1},   {ACCEL, nullptr, 6},   {GPU, "MTL", 2},     {IGPU, "Metal", 2},
                        {GPU, "Vulkan0", 3},    {GPU, "CUDA", 4},      {IGPU, "SYCL", 5},   {GPU, "OpenCL", 7},
                        {GPU, nullptr, 7},      {GGML_BACKEND_DEVICE_TYPE_META, "CUDA", 0}};
  for (const Case& c : cases) EXPECT_EQ(transcribe::classify_backend_type(c.type, c.reg), c.kind) << c.reg;
  EXPECT_STREQ(transcribe::kind_name(1), "cpu");
  EXPECT_STREQ(transcribe::kind_name(7), "gpu");
  EXPECT_STREQ(transcribe::kind_name(0), "unknown");
  EXPECT_STREQ(transcribe::kind_name(8), "unknown");
  EXPECT_FALSE(transcribe::reg_name_is(nullptr, "x"));
  EXPECT_EQ(transcribe::gpu_probe_order({IGPU, CPU, GPU, ACCEL, IGPU, GPU}), (std::vector<size_t>{2, 5, 0, 4}));
}

TEST(Backends, RequestAutoOnThisMachineUsesTheCpuAloneAndCpuWithAccelAddsBlas) {
  LogCapture log;
  BackendPlan plan;
  ASSERT_EQ(lc::init_backends(0, 0, "test", plan), TRANSCRIBE_OK);
  EXPECT_EQ(plan.primary_kind, transcribe::kind_cpu);
  ASSERT_EQ(plan.backends.size(), 1u);
  EXPECT_STREQ(ggml_backend_name(plan.backends[0]), "CPU");
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_INFO, "test: using cpu backend (no GPU found)"));
  EXPECT_FALSE(log.contains(TRANSCRIBE_LOG_INFO, "test: using accel backend: BLAS"));

  ASSERT_EQ(lc::init_backends(4, 0, "test", plan), TRANSCRIBE_OK);
  EXPECT_EQ(plan.primary_kind, transcribe::kind_cpu);
  ASSERT_EQ(plan.backends.size(), 2u);
  EXPECT_STREQ(ggml_backend_name(plan.backends[0]), "BLAS");
  EXPECT_STREQ(ggml_backend_name(plan.backends[1]), "CPU");
  EXPECT_EQ(plan.primary, plan.backends.back());
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_INFO, "test: using accel backend: BLAS"));

  // Fault injection skips the accelerator: it is a device initialisation; the CPU is not.
  testkit::ScopedEnv env("TRANZODEZO_TEST_DEV_INIT_THROW", "*");
  ASSERT_EQ(lc::init_backends(4, 0, "test", plan), TRANSCRIBE_OK);
  ASSERT_EQ(plan.backends.size(), 1u);
  EXPECT_STREQ(ggml_backend_name(plan.backends[0]), "CPU");
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN,
                           "test: device \"BLAS\" init threw: TRANZODEZO_TEST_DEV_INIT_THROW fault injection - "
                           "skipping it"));
}

TEST(Backends, ProbeOrderAndRequests) {
  const std::vector<D> machine = {{"blas", ACCEL, "BLAS"},
                                  {"igpu-vk", IGPU, "Vulkan"},
                                  {"dgpu-cuda", GPU, "CUDA"},
                                  {"dgpu-vk", GPU, "Vulkan"},
                                  {"cpu", CPU, "CPU"}};
  struct Case {
    const char* what;
    int32_t request, device;
    transcribe_status want;
    std::string primary;
    std::vector<std::string> list;
    int kind;
  };
  const std::vector<Case> cases = {
      {"auto takes the first discrete GPU", 0, 0, 0, "dgpu-cuda", {"dgpu-cuda", "blas", "CPU"}, 4},
      {"strict CPU", 1, 0, 0, "CPU", {"CPU"}, 1},
      {"CPU with accel", 4, 0, 0, "CPU", {"blas", "CPU"}, 1},
      {"vulkan prefers discrete", 3, 0, 0, "dgpu-vk", {"dgpu-vk", "blas", "CPU"}, 3},
      {"cuda", 5, 0, 0, "dgpu-cuda", {"dgpu-cuda", "blas", "CPU"}, 4},
      {"no metal here", 2, 0, 8, "", {}, 0},
      {"explicit device index", 0, 1, 0, "igpu-vk", {"igpu-vk", "blas", "CPU"}, 3},
      {"explicit device of the wrong kind", 5, 1, 1, "", {}, 0},
      {"explicit non-GPU device", 0, 4, 1, "", {}, 0},
      {"device out of range", 0, 5, 1, "", {}, 0},
      {"device with a CPU request", 1, 1, 1, "", {}, 0},
      {"negative device", 2, -1, 1, "", {}, 0},
      {"request out of range", 6, 0, 1, "", {}, 0},
      {"negative request with a device", -1, 1, 1, "", {}, 0},
  };
  for (const Case& c : cases) {
    FakeDevices devs(machine);
    BackendPlan plan;
    EXPECT_EQ(lc::init_backends(c.request, c.device, "t", plan, devs), c.want) << c.what;
    EXPECT_EQ(devs.primary(plan), c.primary) << c.what;
    EXPECT_EQ(devs.names(plan), c.list) << c.what;
    EXPECT_EQ(plan.primary_kind, c.kind) << c.what;
  }
}

TEST(Backends, MessagesForRefusedRequests) {
  LogCapture log;
  FakeDevices devs({{"blas", ACCEL, "BLAS"}, {"gpu0", GPU, "Vulkan"}});
  BackendPlan plan;
  lc::init_backends(1, 1, "fam", plan, devs);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: gpu_device 1 is invalid for a CPU backend request"));
  lc::init_backends(2, -1, "fam", plan, devs);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: gpu_device must be >= 0 (got -1)"));
  lc::init_backends(5, 1, "fam", plan, devs);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: gpu_device 1 is a vulkan device but cuda was requested"));
  lc::init_backends(0, 2, "fam", plan, devs);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: gpu_device 2 out of range [0, 2)"));
  lc::init_backends(0, 0, "fam", plan, devs);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_INFO, "fam: using vulkan backend: gpu0"));
  lc::init_backends(2, 0, "fam", plan, devs);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: metal backend requested but not available"));
  EXPECT_TRUE(plan.backends.empty());
}

TEST(Backends, FailingDevicesAreSkipped) {
  LogCapture log;
  FakeDevices devs({{"bad", GPU, "CUDA", false, true}, {"dead", GPU, "CUDA", true}, {"good", IGPU, "CUDA"}});
  BackendPlan plan;
  ASSERT_EQ(lc::init_backends(5, 0, "t", plan, devs), TRANSCRIBE_OK);
  EXPECT_EQ(devs.primary(plan), "good");
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN, "t: device \"bad\" init threw: driver exploded - skipping it"));

  FakeDevices one({{"only", GPU, "CUDA", true}});
  EXPECT_EQ(lc::init_backends(0, 0, "t", plan, one), TRANSCRIBE_OK);          // falls back to the CPU
  EXPECT_EQ(one.primary(plan), "CPU");

  FakeDevices indexed({{"cpu", CPU, "CPU"}, {"dead", GPU, "CUDA", true}});
  EXPECT_EQ(lc::init_backends(5, 1, "t", plan, indexed), TRANSCRIBE_ERR_BACKEND);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "t: failed to initialize gpu_device 1 (dead)"));

  FakeDevices no_cpu({{"blas", ACCEL, "BLAS"}});
  no_cpu.cpu_fails = true;
  EXPECT_EQ(lc::init_backends(4, 0, "t", plan, no_cpu), TRANSCRIBE_ERR_BACKEND);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "t: failed to initialize CPU backend"));
  EXPECT_TRUE(plan.backends.empty());
}

TEST(Backends, OldMetalIsSkippedByAutoButTakenByName) {
  for (bool via_env : {false, true}) {
    LogCapture log;
    std::unique_ptr<testkit::ScopedEnv> env;
    if (via_env) env = std::make_unique<testkit::ScopedEnv>("TRANZODEZO_TEST_METAL_NO_SIMDGROUP_MM", "*");
    FakeDevices devs({{"Apple M0", GPU, "MTL", false, false, !via_env}});
    BackendPlan plan;
    ASSERT_EQ(lc::init_backends(0, 0, "t", plan, devs), TRANSCRIBE_OK);
    EXPECT_EQ(plan.primary_kind, transcribe::kind_cpu);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN,
                             "t: skipping Metal device \"Apple M0\": no simdgroup matrix multiply (pre-Apple7 GPU)"));
    ASSERT_EQ(lc::init_backends(2, 0, "t", plan, devs), TRANSCRIBE_OK);
    EXPECT_EQ(plan.primary_kind, transcribe::kind_metal);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN,
                             "t: Metal device \"Apple M0\" has no simdgroup matrix multiply (pre-Apple7 GPU); "
                             "transcription may be incorrect and very slow"));
  }
  // The env value marks only devices whose name contains it.
  testkit::ScopedEnv env("TRANZODEZO_TEST_METAL_NO_SIMDGROUP_MM", "M0");
  FakeDevices devs({{"Apple M0", GPU, "MTL"}, {"Apple M3", GPU, "Metal"}});
  BackendPlan plan;
  ASSERT_EQ(lc::init_backends(0, 0, "t", plan, devs), TRANSCRIBE_OK);
  EXPECT_EQ(devs.primary(plan), "Apple M3");
}

TEST(Backends, EnvironmentSwitches) {
  struct Case {
    const char* no_flash;
    const char* force_flash;
    bool want;
  };
  const Case cases[] = {{"1", "1", true}, {"1", nullptr, false}, {"0", nullptr, true}, {"", nullptr, true},
                        {nullptr, "yes", true}};
  for (const Case& c : cases) {
    testkit::ScopedEnv a("TRANZODEZO_NO_FLASH", c.no_flash);
    testkit::ScopedEnv b("TRANZODEZO_FORCE_FLASH", c.force_flash);
    bool first = true, second = true;
    transcribe::flash::apply_env_overrides(first, second);
    EXPECT_EQ(first, c.want);
    EXPECT_EQ(second, c.want);
  }
  testkit::ScopedEnv empty("TRANZODEZO_DUMP_DIR", "");
  EXPECT_EQ(transcribe::env::str("TRANZODEZO_DUMP_DIR"), nullptr);
}

// The cores the process may run on, as a taskset or a cpuset gives them.
int allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  return CPU_COUNT(&set);
}

TEST(Backends, ThreadCounts) {
  const int hw = allowed_cores();
  EXPECT_EQ(transcribe::default_n_threads(0), hw);
  EXPECT_EQ(transcribe::default_n_threads(-3), hw);
  EXPECT_EQ(transcribe::default_n_threads(1000), hw);
  if (hw > 1) {
    EXPECT_EQ(transcribe::default_n_threads(1), 1);
  }
  EXPECT_EQ(transcribe::configure_sched_n_threads(nullptr, 0), std::min(hw, 8));
  EXPECT_EQ(transcribe::configure_sched_n_threads(nullptr, 3), 3);

  BackendPlan plan;
  ASSERT_EQ(lc::init_backends(0, 0, "t", plan), TRANSCRIBE_OK);
  ggml_backend_sched_t sched = ggml_backend_sched_new(plan.backends.data(), nullptr,
                                                      static_cast<int>(plan.backends.size()), 64, false, true);
  EXPECT_EQ(transcribe::configure_sched_n_threads(sched, 2), 2);
  transcribe::safe_sched_free(sched);
}

// Pinned to one core, the engine runs one thread however many the machine has.
TEST(Backends, ThreadCountsFollowTheCoresTheProcessMayRunOn) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const int threads = transcribe::default_n_threads(0);
  const int sched_threads = transcribe::configure_sched_n_threads(nullptr, 0);
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(threads, 1);
  EXPECT_EQ(sched_threads, 1);
}

// Tensor sets (the decoder caches, whisper's encoder output) are placed on a backend or
// refused under their owner's tag; a refused cache holds no tensors afterwards.
TEST(Backends, TensorSetsArePlacedOrRefusedUnderTheirTag) {
  LogCapture log;
  transcribe::BackendTensors t;
  ASSERT_TRUE(t.start(2, "t set"));
  ggml_new_tensor_1d(t.ctx, GGML_TYPE_F32, 8);
  EXPECT_FALSE(t.place(nullptr, "t set"));
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "t set: buffer alloc failed"));
  EXPECT_EQ(t.buffer, nullptr);

  ggml_backend_t cpu = ggml_backend_cpu_init();
  ASSERT_TRUE(t.start(2, "t set"));  // replaces the unplaced context
  ggml_tensor* x = ggml_new_tensor_1d(t.ctx, GGML_TYPE_F32, 8);
  ASSERT_TRUE(t.place(cpu, "t set"));
  EXPECT_EQ(x->buffer, t.buffer);
  t.release();
  EXPECT_EQ(t.ctx, nullptr);
  EXPECT_EQ(t.buffer, nullptr);

  transcribe::CrossKvCache cache;
  EXPECT_FALSE(cache.alloc(nullptr, 16, 8, GGML_TYPE_F16, "t kv"));
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "t kv: buffer alloc failed"));
  EXPECT_EQ(cache.k_self, nullptr);
  EXPECT_EQ(cache.v_cross, nullptr);
  EXPECT_EQ(cache.ctx, nullptr);
  ASSERT_TRUE(cache.alloc(cpu, 16, 8, GGML_TYPE_F16, "t kv"));
  EXPECT_EQ(cache.bytes(), size_t{2 * (16 + 8) * 2});
  cache.release();
  ggml_backend_free(cpu);
}

// A step's weights decide its threads: each weight counts once however many nodes or
// views read it, and activations and inputs do not count.
TEST(Backends, StepThreadsFollowTheWeightsAStepReads) {
  ggml_init_params wp{ggml_tensor_overhead() * 4, nullptr, true};
  ggml_context* wctx = ggml_init(wp);
  ggml_tensor* w = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, 64, 64);
  ggml_tensor* b = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, 64);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_buffer_t weights = ggml_backend_alloc_ctx_tensors(wctx, cpu);
  ASSERT_NE(weights, nullptr);
  ggml_backend_buffer_set_usage(weights, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

  ggml_init_params gp{ggml_tensor_overhead() * 32 + ggml_graph_overhead(), nullptr, true};
  ggml_context* gctx = ggml_init(gp);
  ggml_tensor* x = ggml_new_tensor_1d(gctx, GGML_TYPE_F32, 64);
  ggml_tensor* y = ggml_add(gctx, ggml_mul_mat(gctx, w, x), b);
  ggml_tensor* half = ggml_view_2d(gctx, w, 64, 32, w->nb[1], 0);
  ggml_tensor* z = ggml_mul_mat(gctx, half, ggml_mul_mat(gctx, w, y));
  ggml_cgraph* g = ggml_new_graph(gctx);
  ggml_build_forward_expand(g, z);

  EXPECT_EQ(transcribe::graph_weight_bytes(g), ggml_nbytes(w) + ggml_nbytes(b));
  EXPECT_EQ(transcribe::graph_weight_bytes(nullptr), 0u);
  EXPECT_EQ(transcribe::step_n_threads(transcribe::graph_weight_bytes(g), 4), 1);
  EXPECT_EQ(transcribe::step_n_threads(transcribe::kSmallStepBytes, 4), 4);

  ggml_free(gctx);
  ggml_backend_buffer_free(weights);
  ggml_backend_free(cpu);
  ggml_free(wctx);
}

TEST(Backends, TeardownFaultsAreContained) {
  LogCapture log;
  testkit::ScopedEnv env("TRANZODEZO_TEST_TEARDOWN_THROW", "1");
  transcribe::safe_backend_free(ggml_backend_cpu_init());
  transcribe::safe_buffer_free(nullptr);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN,
                           "ggml_backend_free threw during teardown (contained; resource may leak): "
                           "TRANZODEZO_TEST_TEARDOWN_THROW fault injection"));
  EXPECT_EQ(log.records().size(), 1u);
}

// ---- tensor data from the file ----

class TensorFileTest : public ::testing::Test {
 protected:
  void TearDown() override { transcribe::safe_buffer_free(buf_); }

  // Opens the tensors of the file at `path` into wf_ and allocates them on one CPU
  // backend, as a family's load does before it streams their data.
  void place_on_cpu(const std::string& path) {
    ASSERT_EQ(lc::open_weights(path.c_str(), "t", wf_), TRANSCRIBE_OK);
    ASSERT_EQ(lc::init_backends(1, 0, "t", plan_), TRANSCRIBE_OK);
    buf_ = ggml_backend_alloc_ctx_tensors(wf_.ctx, plan_.primary);
    ASSERT_NE(buf_, nullptr);
  }

  testkit::TempDir dir_;
  std::string path_ = (dir_ / "m.gguf").string();
  LogCapture log_;
  lc::WeightFile wf_;
  BackendPlan plan_;
  ggml_backend_buffer_t buf_ = nullptr;
};

TEST_F(TensorFileTest, StreamsAllTensorsAndPromotesPointwiseWeights) {
  testkit::GgufBuilder b;
  b.arch("x").tensor("a", GGML_TYPE_F32, {33, 3}, 1).tensor("pw", GGML_TYPE_F16, {16, 8}, 2);
  b.write(path_);
  place_on_cpu(path_);
  if (HasFatalFailure()) return;
  ASSERT_EQ(lc::stream_tensor_data(path_.c_str(), wf_.gguf, wf_.ctx, "t"), TRANSCRIBE_OK);
  std::vector<float> a(99);
  ggml_backend_tensor_get(ggml_get_tensor(wf_.ctx, "a"), a.data(), 0, a.size() * 4);
  EXPECT_EQ(a, testkit::seeded_f32(1, 99));

  ggml_tensor* pw = ggml_get_tensor(wf_.ctx, "pw");
  ggml_context* pctx = nullptr;
  ggml_backend_buffer_t pbuf = nullptr;
  ASSERT_EQ(lc::promote_conv_pw_f16_to_f32_on_cpu(plan_, {{&pw, pw}}, "t", &pctx, &pbuf), TRANSCRIBE_OK);
  ASSERT_EQ(pw->type, GGML_TYPE_F32);
  EXPECT_EQ(pw->ne[0], 16);
  EXPECT_EQ(pw->ne[1], 8);
  std::vector<float> promoted(128);
  ggml_backend_tensor_get(pw, promoted.data(), 0, 128 * 4);
  const auto want = testkit::seeded_f32(2, 128);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(promoted[i], want[i], 1e-3) << i;
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_INFO, "t: promoted 1 conv pointwise weights from F16 → F32 for CPU backend"));

  // Nothing to do on a non-CPU primary.
  BackendPlan gpu;
  gpu.primary = plan_.primary;
  gpu.primary_kind = transcribe::kind_metal;
  ggml_context* none_ctx = nullptr;
  ggml_backend_buffer_t none_buf = nullptr;
  EXPECT_EQ(lc::promote_conv_pw_f16_to_f32_on_cpu(gpu, {{&pw, pw}}, "t", &none_ctx, &none_buf), TRANSCRIBE_OK);
  EXPECT_EQ(none_ctx, nullptr);
  gpu.primary = nullptr;  // not owned

  transcribe::safe_buffer_free(pbuf);
  ggml_free(pctx);
}

TEST_F(TensorFileTest, HeaderThatPointsPastTheFileIsRefusedBeforeAllocating) {
  testkit::GgufBuilder b;
  b.arch("x").tensor("a", GGML_TYPE_F32, {8}, 1).tensor("big", GGML_TYPE_F32, {256, 256}, 2);
  b.write(path_);
  std::filesystem::resize_file(path_, std::filesystem::file_size(path_) - 256 * 1024 + 100);
  lc::WeightFile wf;
  EXPECT_EQ(lc::open_weights(path_.c_str(), "t", wf), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "t: short read for tensor \"big\" (262144 bytes)"));

  // The streaming routine checks too, whatever context it is handed.
  const std::string full = (dir_ / "full.gguf").string();
  b.write(full);
  place_on_cpu(full);
  if (HasFatalFailure()) return;
  log_.clear();
  EXPECT_EQ(lc::stream_tensor_data(path_.c_str(), wf_.gguf, wf_.ctx, "t"), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "t: short read for tensor \"big\" (262144 bytes)"));
  EXPECT_EQ(lc::stream_tensor_data((dir_ / "gone").c_str(), wf_.gguf, wf_.ctx, "t"), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "t: failed to reopen"));
}

TEST_F(TensorFileTest, ReadF32TensorChecked) {
  testkit::GgufBuilder b;
  b.arch("x")
      .tensor_f32("frontend.window", {4}, {0.f, 0.5f, 1.f, 0.5f})
      .tensor("half", GGML_TYPE_F16, {4}, 1)
      .tensor("mel", GGML_TYPE_F32, {6, 2}, 1);
  b.write(path_);
  gguf_init_params ip{true, nullptr};
  std::unique_ptr<gguf_context, decltype(&gguf_free)> g(gguf_init_from_file(path_.c_str(), ip), &gguf_free);
  std::vector<float> out{9.f};
  EXPECT_EQ(lc::read_f32_tensor_checked(g.get(), path_.c_str(), "frontend.window", 4, "mel", out), 0);
  EXPECT_EQ(out, (std::vector<float>{0.f, 0.5f, 1.f, 0.5f}));
  EXPECT_EQ(lc::read_f32_tensor_checked(g.get(), path_.c_str(), "mel", 0, "mel", out), 0);  // any size
  EXPECT_EQ(out.size(), 12u);
  EXPECT_EQ(lc::read_f32_tensor_checked(g.get(), path_.c_str(), "absent", 0, "mel", out), 1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(lc::read_f32_tensor_checked(g.get(), path_.c_str(), "half", 0, "mel", out), 2);
  EXPECT_EQ(lc::read_f32_tensor_checked(g.get(), path_.c_str(), "mel", 5, "mel", out), 3);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "mel: tensor \"mel\" has 12 elements, expected 5"));
  EXPECT_EQ(lc::read_f32_tensor_checked(g.get(), (dir_ / "gone").c_str(), "mel", 0, "mel", out), 4);

  // The data section ends with 16 bytes of alignment padding after "mel".
  std::filesystem::resize_file(path_, std::filesystem::file_size(path_) - 24);
  EXPECT_EQ(lc::read_f32_tensor_checked(g.get(), path_.c_str(), "mel", 0, "mel", out), 4);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "mel: short read for tensor \"mel\" (got 40 of 48 bytes)"));
}

}  // namespace

namespace {

TEST(Backends, BatchNormsFoldIntoScaleAndShiftOnTheLastBackend) {
  LogCapture log;
  BackendPlan plan;
  ASSERT_EQ(lc::init_backends(0, 0, "test", plan), TRANSCRIBE_OK);
  ggml_init_params ip{8 * ggml_tensor_overhead() + 256, nullptr, true};
  ggml_context* raw = ggml_init(ip);
  ASSERT_NE(raw, nullptr);
  std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(raw, &ggml_free);
  const int64_t d = 3;
  ggml_tensor* t[2][4];
  for (auto& layer : t) {
    for (ggml_tensor*& x : layer) x = ggml_new_tensor_1d(raw, GGML_TYPE_F32, d);
  }
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(raw, plan.primary);
  ASSERT_NE(buf, nullptr);
  // gamma, beta, mean, var of each layer.
  const float values[2][4][3] = {{{1, 2, 0}, {0, 1, -1}, {0, 1, 2}, {1, 4, 0.25f}},
                                 {{-1, 1, 1}, {3, 0, 0}, {2, 2, 2}, {0, 0, 0}}};
  for (int l = 0; l < 2; ++l) {
    for (int k = 0; k < 4; ++k) ggml_backend_tensor_set(t[l][k], values[l][k], 0, sizeof values[l][k]);
  }
  ggml_tensor* scale[2] = {};
  ggml_tensor* shift[2] = {};
  std::vector<lc::BatchNormSlot> slots;
  for (int l = 0; l < 2; ++l) slots.push_back({t[l][0], t[l][1], t[l][2], t[l][3], &scale[l], &shift[l]});

  ggml_context* folded_ctx = nullptr;
  ggml_backend_buffer_t folded_buf = nullptr;
  EXPECT_EQ(lc::fold_batch_norms(plan, {}, d, &folded_ctx, &folded_buf), TRANSCRIBE_OK);
  EXPECT_EQ(folded_ctx, nullptr);
  // Without a backend nothing is made; the caller learns the context step failed.
  lc::FoldFailure failed = lc::FoldFailure::None;
  EXPECT_EQ(lc::fold_batch_norms(BackendPlan{}, slots, d, &folded_ctx, &folded_buf, &failed), TRANSCRIBE_ERR_BACKEND);
  EXPECT_EQ(failed, lc::FoldFailure::Context);
  EXPECT_EQ(folded_ctx, nullptr);
  ASSERT_EQ(lc::fold_batch_norms(plan, slots, d, &folded_ctx, &folded_buf, &failed), TRANSCRIBE_OK);
  EXPECT_EQ(failed, lc::FoldFailure::None);
  ASSERT_NE(folded_ctx, nullptr);
  for (int l = 0; l < 2; ++l) {
    ASSERT_NE(scale[l], nullptr);
    EXPECT_EQ(std::string(ggml_get_name(scale[l])), "enc.blocks." + std::to_string(l) + ".conv.bn.scale");
    EXPECT_EQ(std::string(ggml_get_name(shift[l])), "enc.blocks." + std::to_string(l) + ".conv.bn.shift");
    float sc[3], sh[3];
    ggml_backend_tensor_get(scale[l], sc, 0, sizeof sc);
    ggml_backend_tensor_get(shift[l], sh, 0, sizeof sh);
    for (int i = 0; i < 3; ++i) {
      const float want = values[l][0][i] / std::sqrt(values[l][3][i] + 1e-5f);
      EXPECT_FLOAT_EQ(sc[i], want) << l << "," << i;
      EXPECT_FLOAT_EQ(sh[i], values[l][1][i] - values[l][2][i] * want) << l << "," << i;
    }
  }
  transcribe::safe_buffer_free(folded_buf);
  ggml_free(folded_ctx);
  transcribe::safe_buffer_free(buf);
}

TEST(Backends, SessionSchedulerAndGraphContextAreMadeOnDemand) {
  LogCapture log;
  ggml_backend_sched_t sched = nullptr;
  EXPECT_EQ(transcribe::lazy_sched(sched, nullptr), nullptr);
  BackendPlan empty;
  EXPECT_EQ(transcribe::lazy_sched(sched, &empty), nullptr);
  BackendPlan plan;
  ASSERT_EQ(lc::init_backends(0, 0, "test", plan), TRANSCRIBE_OK);
  ggml_backend_sched_t made = transcribe::lazy_sched(sched, &plan);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(sched, made);
  EXPECT_EQ(transcribe::lazy_sched(sched, &plan), made);  // kept, not made again
  transcribe::safe_sched_free(sched);

  ggml_context* ctx = nullptr;
  ASSERT_TRUE(transcribe::renew_graph_ctx(ctx, 1 << 16));
  ASSERT_NE(ctx, nullptr);
  ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
  ASSERT_TRUE(transcribe::renew_graph_ctx(ctx, 1 << 16));  // the old one is freed
  EXPECT_EQ(ggml_get_first_tensor(ctx), nullptr);
  ggml_free(ctx);
}

}  // namespace

#include "audio/silero.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace audio::vad {

namespace fs = std::filesystem;

namespace {

// Opaque runtime objects.
struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtRunOptions;

using St = OrtStatus*;

// Slots of the version-1 function table; the runtime only ever appends to it.
enum Slot : std::size_t {
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetIntraOpNumThreads = 24,
  kSetInterOpNumThreads = 25,
  kSessionGetInputCount = 30,
  kSessionGetOutputCount = 31,
  kCreateTensorWithDataAsOrtValue = 49,
  kGetTensorMutableData = 51,
  kCreateCpuMemoryInfo = 69,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseSessionOptions = 100,
};

constexpr int kLogLevelError = 3;
constexpr int kArenaAllocator = 1;
constexpr int kMemTypeDefault = 0;
constexpr int kElementFloat = 1;
constexpr int kElementInt64 = 7;

struct ApiBase {
  const void* (*get_api)(std::uint32_t version);
  const char* (*get_version_string)();
};

// The loaded library and its table, for the life of the process (the runtime keeps
// threads and globals that must not see the library unloaded).
struct Runtime {
  void* lib = nullptr;
  const void* const* table = nullptr;
  OrtEnv* env = nullptr;

  template <class F>
  F fn(Slot s) const {
    return reinterpret_cast<F>(const_cast<void*>(table[s]));
  }

  // The status as an error text (releasing it), or nothing for success.
  std::optional<std::string> check(St st) const {
    if (!st) return std::nullopt;
    std::string text = fn<const char* (*)(const OrtStatus*)>(kGetErrorMessage)(st);
    fn<void (*)(OrtStatus*)>(kReleaseStatus)(st);
    return text;
  }
};

// Candidates in order: beside the program, the loader's own search, the build tree.
std::vector<std::string> library_candidates() {
  std::vector<std::string> out;
  std::error_code ec;
  if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec)
    out.push_back((exe.parent_path() / "libonnxruntime.so.1").string());
  out.emplace_back("libonnxruntime.so.1");
#ifdef MURMEL_ONNXRUNTIME_LIBRARY
  out.emplace_back(MURMEL_ONNXRUNTIME_LIBRARY);
#endif
  return out;
}

}  // namespace

void keep_runtime_reporter_off() { ::setenv(kRuntimeReporterSwitch, "1", 0); }

namespace {

std::expected<Runtime*, std::string> load_runtime() {
  static std::mutex mu;
  static Runtime runtime;
  static std::optional<std::string> failure;
  std::lock_guard lock(mu);
  if (runtime.table) return &runtime;
  if (failure) return std::unexpected(*failure);

  std::string tried;
  for (const auto& candidate : library_candidates()) {
    runtime.lib = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (runtime.lib) break;
    if (const char* e = ::dlerror()) tried = e;
  }
  auto fail = [&](std::string text) -> std::expected<Runtime*, std::string> {
    failure = text;
    return std::unexpected(std::move(text));
  };
  if (!runtime.lib) return fail(fmt::format("ONNX Runtime library not found ({})", tried));
  auto get_base = reinterpret_cast<const ApiBase* (*)()>(::dlsym(runtime.lib, "OrtGetApiBase"));
  if (!get_base) return fail("ONNX Runtime library has no OrtGetApiBase");
  const ApiBase* base = get_base();
  const void* api = base ? base->get_api(1) : nullptr;
  if (!api) return fail("ONNX Runtime refused API version 1");
  runtime.table = static_cast<const void* const*>(api);
  keep_runtime_reporter_off();
  if (auto e = runtime.check(runtime.fn<St (*)(int, const char*, OrtEnv**)>(kCreateEnv)(kLogLevelError, "murmel-vad",
                                                                                          &runtime.env))) {
    runtime.table = nullptr;
    return fail(fmt::format("ONNX Runtime environment: {}", *e));
  }
  return &runtime;
}

}  // namespace

struct SileroModel::Impl {
  Runtime* rt = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  std::array<float, kStateSize> h{};
  std::array<float, kStateSize> c{};
  std::int64_t rate = 16000;
  std::vector<float> input;  // the runtime reads straight from our buffers

  ~Impl() {
    if (session) rt->fn<void (*)(OrtSession*)>(kReleaseSession)(session);
    if (memory) rt->fn<void (*)(OrtMemoryInfo*)>(kReleaseMemoryInfo)(memory);
  }
};

SileroModel::SileroModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SileroModel::~SileroModel() = default;

std::expected<std::unique_ptr<SileroModel>, std::string> SileroModel::open(const fs::path& model) {
  auto rt = load_runtime();
  if (!rt) return std::unexpected(rt.error());
  Runtime& r = **rt;
  std::error_code ec;
  if (!fs::is_regular_file(model, ec)) return std::unexpected(fmt::format("no model file at {}", model.string()));

  auto impl = std::make_unique<Impl>();
  impl->rt = &r;
  OrtSessionOptions* options = nullptr;
  if (auto e = r.check(r.fn<St (*)(OrtSessionOptions**)>(kCreateSessionOptions)(&options))) return std::unexpected(*e);
  struct OptionsGuard {
    Runtime& r;
    OrtSessionOptions* o;
    ~OptionsGuard() { r.fn<void (*)(OrtSessionOptions*)>(kReleaseSessionOptions)(o); }
  } guard{r, options};
  // One frame is tiny work: extra threads would only add hand-over cost.
  auto set_threads = r.fn<St (*)(OrtSessionOptions*, int)>(kSetIntraOpNumThreads);
  if (auto e = r.check(set_threads(options, 1))) return std::unexpected(*e);
  if (auto e = r.check(r.fn<St (*)(OrtSessionOptions*, int)>(kSetInterOpNumThreads)(options, 1)))
    return std::unexpected(*e);
  auto create = r.fn<St (*)(const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**)>(kCreateSession);
  if (auto e = r.check(create(r.env, model.c_str(), options, &impl->session))) return std::unexpected(*e);

  // The version-4 graph: input, sr, h, c in; output, hn, cn out.
  std::size_t inputs = 0, outputs = 0;
  if (auto e = r.check(r.fn<St (*)(const OrtSession*, std::size_t*)>(kSessionGetInputCount)(impl->session, &inputs)))
    return std::unexpected(*e);
  if (auto e = r.check(r.fn<St (*)(const OrtSession*, std::size_t*)>(kSessionGetOutputCount)(impl->session, &outputs)))
    return std::unexpected(*e);
  if (inputs != 4 || outputs != 3)
    return std::unexpected(fmt::format("not a Silero v4 model ({} inputs, {} outputs)", inputs, outputs));

  auto memory = r.fn<St (*)(int, int, OrtMemoryInfo**)>(kCreateCpuMemoryInfo);
  if (auto e = r.check(memory(kArenaAllocator, kMemTypeDefault, &impl->memory))) return std::unexpected(*e);
  return std::unique_ptr<SileroModel>(new SileroModel(std::move(impl)));
}

void SileroModel::reset() {
  impl_->h.fill(0);
  impl_->c.fill(0);
}

std::expected<float, std::string> SileroModel::probability(std::span<const float> window) {
  Impl& m = *impl_;
  Runtime& r = *m.rt;
  auto make = r.fn<St (*)(const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*, std::size_t, int, OrtValue**)>(
      kCreateTensorWithDataAsOrtValue);
  auto release = r.fn<void (*)(OrtValue*)>(kReleaseValue);

  m.input.assign(window.begin(), window.end());
  const std::int64_t input_shape[2] = {1, static_cast<std::int64_t>(m.input.size())};
  const std::int64_t state_shape[3] = {2, 1, 64};
  std::array<OrtValue*, 4> in{};
  std::array<OrtValue*, 3> out{};
  struct Values {
    decltype(release) rel;
    std::array<OrtValue*, 4>& in;
    std::array<OrtValue*, 3>& out;
    ~Values() {
      for (auto* v : in)
        if (v) rel(v);
      for (auto* v : out)
        if (v) rel(v);
    }
  } values{release, in, out};

  if (auto e = r.check(make(m.memory, m.input.data(), m.input.size() * sizeof(float), input_shape, 2, kElementFloat,
                            &in[0])))
    return std::unexpected(*e);
  if (auto e = r.check(make(m.memory, &m.rate, sizeof m.rate, nullptr, 0, kElementInt64, &in[1])))
    return std::unexpected(*e);
  if (auto e = r.check(make(m.memory, m.h.data(), sizeof m.h, state_shape, 3, kElementFloat, &in[2])))
    return std::unexpected(*e);
  if (auto e = r.check(make(m.memory, m.c.data(), sizeof m.c, state_shape, 3, kElementFloat, &in[3])))
    return std::unexpected(*e);

  static constexpr const char* kIn[] = {"input", "sr", "h", "c"};
  static constexpr const char* kOut[] = {"output", "hn", "cn"};
  auto run = r.fn<St (*)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*, std::size_t,
                         const char* const*, std::size_t, OrtValue**)>(kRun);
  if (auto e = r.check(run(m.session, nullptr, kIn, in.data(), in.size(), kOut, out.size(), out.data())))
    return std::unexpected(*e);

  auto data = r.fn<St (*)(OrtValue*, void**)>(kGetTensorMutableData);
  void* p = nullptr;
  if (auto e = r.check(data(out[0], &p))) return std::unexpected(*e);
  const float prob = *static_cast<const float*>(p);
  if (auto e = r.check(data(out[1], &p))) return std::unexpected(*e);
  std::memcpy(m.h.data(), p, sizeof m.h);
  if (auto e = r.check(data(out[2], &p))) return std::unexpected(*e);
  std::memcpy(m.c.data(), p, sizeof m.c);
  return prob;
}

}  // namespace audio::vad

#pragma once
// ONNX Runtime for benchmarks: the official libonnxruntime.so.1 loaded at run time and
// called through our own declaration of its version-1 C function table, whose slots never
// move. Only what the benchmarks need: sessions on files, float/int64/bool tensors, runs.
#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace bench::bench_ort {

struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;

enum ElementType : int { kFloat = 1, kInt64 = 7, kBool = 9 };

class Api {
 public:
  // Opens the library and takes its function table; the library stays loaded for the
  // life of the process.
  static std::expected<Api, std::string> load(const std::string& path) {
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return std::unexpected(std::string("cannot load ") + path + ": " + dlerror());
    struct Base {
      const void* (*get_api)(uint32_t);
      const char* (*version)();
    };
    auto get_base = reinterpret_cast<const Base* (*)()>(dlsym(lib, "OrtGetApiBase"));
    if (get_base == nullptr) return std::unexpected(path + " has no OrtGetApiBase");
    const Base* base = get_base();
    const void* table = base != nullptr ? base->get_api(1) : nullptr;
    if (table == nullptr) return std::unexpected(path + " offers no version-1 API");
    return Api(static_cast<void* const*>(table), base->version());
  }

  const std::string& version() const { return version_; }

  // Runs slot `index` of the table with the given signature; a failed status becomes
  // its message.
  template <typename... A>
  std::expected<void, std::string> call(int index, A... args) const {
    using Fn = OrtStatus* (*)(A...);
    return check(reinterpret_cast<Fn>(table_[index])(args...));
  }
  template <typename T>
  void release(int index, T* handle) const {
    if (handle != nullptr) reinterpret_cast<void (*)(T*)>(table_[index])(handle);
  }

 private:
  Api(void* const* table, const char* version) : table_(table), version_(version != nullptr ? version : "") {}
  std::expected<void, std::string> check(OrtStatus* s) const {
    if (s == nullptr) return {};
    std::string msg = reinterpret_cast<const char* (*)(const OrtStatus*)>(table_[2])(s);
    release(93, s);
    return std::unexpected(msg);
  }

  void* const* table_;
  std::string version_;
};

// Table slots used here.
enum Slot : int {
  kCreateEnv = 3, kCreateSession = 7, kRun = 9, kCreateSessionOptions = 10, kSetIntraOpNumThreads = 24,
  kSetInterOpNumThreads = 25, kSessionGetInputCount = 30, kSessionGetOutputCount = 31,
  kSessionGetInputTypeInfo = 33, kSessionGetOutputTypeInfo = 34, kSessionGetInputName = 36,
  kSessionGetOutputName = 37, kCreateTensorWithDataAsOrtValue = 49, kGetTensorMutableData = 51,
  kCastTypeInfoToTensorInfo = 55, kGetDimensionsCount = 61, kGetDimensions = 62, kCreateCpuMemoryInfo = 69,
  kAllocatorFree = 76, kGetAllocatorWithDefaultOptions = 78, kReleaseEnv = 92, kReleaseMemoryInfo = 94,
  kReleaseSession = 95, kReleaseValue = 96, kReleaseTypeInfo = 98, kReleaseSessionOptions = 100,
};

// An owned handle released through its table slot.
template <typename T, int kRelease>
class Handle {
 public:
  Handle() = default;
  Handle(const Api* api, T* h) : api_(api), h_(h) {}
  Handle(Handle&& o) noexcept : api_(o.api_), h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      api_ = o.api_;
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h_ != nullptr) api_->release(kRelease, h_);
    h_ = nullptr;
  }
  T* get() const { return h_; }

 private:
  const Api* api_ = nullptr;
  T* h_ = nullptr;
};

using Env = Handle<OrtEnv, kReleaseEnv>;
using Session = Handle<OrtSession, kReleaseSession>;
using Value = Handle<OrtValue, kReleaseValue>;
using MemoryInfo = Handle<OrtMemoryInfo, kReleaseMemoryInfo>;

struct IoInfo {
  std::string name;
  std::vector<int64_t> dims;  // -1 where the model leaves a dimension open
};

// A session on one model file with its input and output names and shapes.
class Model {
 public:
  static std::expected<Model, std::string> open(const Api& api, const Env& env, const std::string& path,
                                                int threads) {
    OrtSessionOptions* raw_opts = nullptr;
    if (auto r = api.call(kCreateSessionOptions, &raw_opts); !r) return std::unexpected(r.error());
    Handle<OrtSessionOptions, kReleaseSessionOptions> opts(&api, raw_opts);
    if (auto r = api.call(kSetIntraOpNumThreads, opts.get(), threads); !r) return std::unexpected(r.error());
    if (auto r = api.call(kSetInterOpNumThreads, opts.get(), 1); !r) return std::unexpected(r.error());
    OrtSession* raw = nullptr;
    if (auto r = api.call(kCreateSession, const_cast<const OrtEnv*>(env.get()), path.c_str(),
                          const_cast<const OrtSessionOptions*>(opts.get()), &raw);
        !r) {
      return std::unexpected(path + ": " + r.error());
    }
    Model m(api, Session(&api, raw));
    if (auto r = m.describe(true); !r) return std::unexpected(r.error());
    if (auto r = m.describe(false); !r) return std::unexpected(r.error());
    return m;
  }

  const std::vector<IoInfo>& inputs() const { return inputs_; }
  const std::vector<IoInfo>& outputs() const { return outputs_; }

  // Runs with inputs in the order of `inputs()`; returns every output, in order.
  std::expected<std::vector<Value>, std::string> run(const std::vector<const OrtValue*>& in) const {
    std::vector<const char*> in_names, out_names;
    for (const auto& i : inputs_) in_names.push_back(i.name.c_str());
    for (const auto& o : outputs_) out_names.push_back(o.name.c_str());
    std::vector<OrtValue*> out(outputs_.size(), nullptr);
    auto r = api_->call(kRun, session_.get(), static_cast<const void*>(nullptr), in_names.data(), in.data(),
                        in.size(), out_names.data(), out_names.size(), out.data());
    std::vector<Value> owned;
    for (OrtValue* v : out) owned.emplace_back(api_, v);
    if (!r) return std::unexpected(r.error());
    return owned;
  }

 private:
  Model(const Api& api, Session s) : api_(&api), session_(std::move(s)) {}

  std::expected<void, std::string> describe(bool input) {
    size_t n = 0;
    if (auto r = api_->call(input ? kSessionGetInputCount : kSessionGetOutputCount,
                            const_cast<const OrtSession*>(session_.get()), &n);
        !r) {
      return r;
    }
    OrtAllocator* alloc = nullptr;
    if (auto r = api_->call(kGetAllocatorWithDefaultOptions, &alloc); !r) return r;
    auto& list = input ? inputs_ : outputs_;
    for (size_t i = 0; i < n; ++i) {
      char* name = nullptr;
      if (auto r = api_->call(input ? kSessionGetInputName : kSessionGetOutputName,
                              const_cast<const OrtSession*>(session_.get()), i, alloc, &name);
          !r) {
        return r;
      }
      IoInfo info{name, {}};
      (void)api_->call(kAllocatorFree, alloc, static_cast<void*>(name));
      OrtTypeInfo* type = nullptr;
      if (auto r = api_->call(input ? kSessionGetInputTypeInfo : kSessionGetOutputTypeInfo,
                              const_cast<const OrtSession*>(session_.get()), i, &type);
          !r) {
        return r;
      }
      const OrtTensorTypeAndShapeInfo* tensor = nullptr;
      size_t rank = 0;
      if (api_->call(kCastTypeInfoToTensorInfo, const_cast<const OrtTypeInfo*>(type), &tensor) && tensor != nullptr &&
          api_->call(kGetDimensionsCount, tensor, &rank)) {
        info.dims.assign(rank, 0);
        (void)api_->call(kGetDimensions, tensor, info.dims.data(), rank);
      }
      api_->release(kReleaseTypeInfo, type);
      list.push_back(std::move(info));
    }
    return {};
  }

  const Api* api_;
  Session session_;
  std::vector<IoInfo> inputs_;
  std::vector<IoInfo> outputs_;
};

// A tensor over caller-owned data (not copied: the data must outlive every run using it).
inline std::expected<Value, std::string> tensor(const Api& api, const MemoryInfo& mem, void* data, size_t bytes,
                                                const std::vector<int64_t>& shape, ElementType type) {
  OrtValue* v = nullptr;
  if (auto r = api.call(kCreateTensorWithDataAsOrtValue, const_cast<const OrtMemoryInfo*>(mem.get()), data, bytes,
                        shape.data(), shape.size(), static_cast<int>(type), &v);
      !r) {
    return std::unexpected(r.error());
  }
  return Value(&api, v);
}

inline std::expected<MemoryInfo, std::string> cpu_memory(const Api& api) {
  OrtMemoryInfo* m = nullptr;
  if (auto r = api.call(kCreateCpuMemoryInfo, 1 /* arena */, 0 /* default */, &m); !r) {
    return std::unexpected(r.error());
  }
  return MemoryInfo(&api, m);
}

inline std::expected<Env, std::string> env(const Api& api) {
  // The runtime's usage reporter stays off, as in the program (audio/silero.h).
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
  OrtEnv* e = nullptr;
  if (auto r = api.call(kCreateEnv, 3 /* errors only */, "bench", &e); !r) return std::unexpected(r.error());
  return Env(&api, e);
}

template <typename T>
T* data_of(const Api& api, const Value& v) {
  void* p = nullptr;
  if (!api.call(kGetTensorMutableData, v.get(), &p)) return nullptr;
  return static_cast<T*>(p);
}

}  // namespace bench::bench_ort

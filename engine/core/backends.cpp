#include "engine/core/backends.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "engine/core/f32_copy.h"
#include "engine/core/host_pages.h"
#include "engine/core/log.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace transcribe {

// ---- classification ----

const char* kind_name(int32_t kind) {
  switch (kind) {
    case kind_cpu: return "cpu";
    case kind_metal: return "metal";
    case kind_vulkan: return "vulkan";
    case kind_cuda: return "cuda";
    case kind_sycl: return "sycl";
    case kind_accel: return "accel";
    case kind_gpu: return "gpu";
    default: return "unknown";
  }
}

bool reg_name_is(const char* name, const char* prefix) {
  return name != nullptr && prefix != nullptr && std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

BackendKind classify_backend_type(DevType type, const char* reg_name) {
  switch (type) {
    case GGML_BACKEND_DEVICE_TYPE_CPU: return kind_cpu;
    case GGML_BACKEND_DEVICE_TYPE_ACCEL: return kind_accel;
    case GGML_BACKEND_DEVICE_TYPE_GPU:
    case GGML_BACKEND_DEVICE_TYPE_IGPU:
      if (reg_name_is(reg_name, "MTL") || reg_name_is(reg_name, "Metal")) return kind_metal;
      if (reg_name_is(reg_name, "Vulkan")) return kind_vulkan;
      if (reg_name_is(reg_name, "CUDA")) return kind_cuda;
      if (reg_name_is(reg_name, "SYCL")) return kind_sycl;
      return kind_gpu;
    default: return kind_none;
  }
}

std::vector<size_t> gpu_probe_order(const std::vector<DevType>& types) {
  std::vector<size_t> order;
  for (auto wanted : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU}) {
    for (size_t i = 0; i < types.size(); ++i) {
      if (types[i] == wanted) order.push_back(i);
    }
  }
  return order;
}

// ---- ggml's device registry ----

namespace {

class GgmlDevices final : public DeviceSource {
 public:
  size_t count() const override { return ggml_backend_dev_count(); }
  DeviceInfo info(size_t i) const override {
    ggml_backend_dev_t dev = ggml_backend_dev_get(i);
    DeviceInfo d;
    const char* name = ggml_backend_dev_name(dev);
    d.name = name ? name : "";
    d.type = ggml_backend_dev_type(dev);
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    const char* reg_name = reg ? ggml_backend_reg_name(reg) : nullptr;
    d.reg_name = reg_name ? reg_name : "";
    return d;
  }
  ggml_backend_t init(size_t i) override { return ggml_backend_dev_init(ggml_backend_dev_get(i), nullptr); }
  // No Metal backend is built on this platform, so there is no backend to find wanting.
  bool metal_simdgroup_mm(ggml_backend_t) const override { return true; }
  ggml_backend_t init_cpu() override { return ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr); }
};

}  // namespace

DeviceSource& ggml_devices() {
  static GgmlDevices devices;
  return devices;
}

// ---- fenced frees ----

namespace {

template <class H, class F>
void fenced_free(const char* fn, H handle, F free_fn) noexcept {
  if (handle == nullptr) return;
  try {
    free_fn(handle);
    if (env::str("TRANZODEZO_TEST_TEARDOWN_THROW") != nullptr) {
      throw std::runtime_error("TRANZODEZO_TEST_TEARDOWN_THROW fault injection");
    }
  } catch (const std::exception& e) {
    log_msg(TRANSCRIBE_LOG_WARN, "%s threw during teardown (contained; resource may leak): %s", fn, e.what());
  } catch (...) {
    log_msg(TRANSCRIBE_LOG_WARN, "%s threw an unknown exception during teardown (contained; resource may leak)", fn);
  }
}

}  // namespace

void safe_backend_free(ggml_backend_t b) noexcept { fenced_free("ggml_backend_free", b, ggml_backend_free); }
void safe_buffer_free(ggml_backend_buffer_t b) noexcept {
  fenced_free("ggml_backend_buffer_free", b, ggml_backend_buffer_free);
}
void safe_sched_free(ggml_backend_sched_t s) noexcept { fenced_free("ggml_backend_sched_free", s, ggml_backend_sched_free); }

BackendPlan::~BackendPlan() { reset(0); }

void BackendPlan::reset(int32_t req) {
  for (ggml_backend_t b : backends) safe_backend_free(b);
  backends.clear();
  request = static_cast<uint32_t>(req) > TRANSCRIBE_BACKEND_CUDA ? 0 : req;
  primary = nullptr;
  primary_kind = kind_none;
}

// ---- switches and threads ----

namespace env {
bool flag(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && v[0] != '0';
}
const char* str(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}
}  // namespace env

void flash::apply_env_overrides(bool& first, bool& second) {
  if (env::flag("TRANZODEZO_NO_FLASH")) first = second = false;
  if (env::flag("TRANZODEZO_FORCE_FLASH")) first = second = true;
}

namespace {

// The cores this process may run on: a program pinned to two of them (taskset, a
// cgroup's cpuset) runs two threads, not one per core of the machine.
int hardware_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int allowed = CPU_COUNT(&set);
    if (allowed > 0) return allowed;
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}
}  // namespace

bool renew_graph_ctx(ggml_context*& ctx, size_t bytes) {
  if (ctx != nullptr) ggml_free(ctx);
  ggml_init_params ip{bytes, nullptr, true};
  ctx = ggml_init(ip);
  return ctx != nullptr;
}

ggml_backend_sched_t lazy_sched(ggml_backend_sched_t& sched, const BackendPlan* plan, size_t graph_size) {
  if (sched != nullptr) return sched;
  if (plan == nullptr || plan->backends.empty()) return nullptr;
  auto backends = plan->backends;
  sched = ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), graph_size, false, true);
  return sched;
}

int default_n_threads(int n) {
  const int hw = hardware_threads();
  return n > 0 && n < hw ? n : hw;
}

int configure_sched_n_threads(ggml_backend_sched_t sched, int n) {
  const int count = n >= 1 ? n : std::min(hardware_threads(), 8);
  if (sched == nullptr) return count;
  const int nb = ggml_backend_sched_get_n_backends(sched);
  for (int i = 0; i < nb; ++i) {
    ggml_backend_t b = ggml_backend_sched_get_backend(sched, i);
    ggml_backend_dev_t dev = b ? ggml_backend_get_device(b) : nullptr;
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    auto set = reg ? reinterpret_cast<ggml_backend_set_n_threads_t>(
                         ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"))
                   : nullptr;
    if (set != nullptr) set(b, count);
  }
  return count;
}

size_t graph_weight_bytes(const ggml_cgraph* graph) {
  if (graph == nullptr) return 0;
  std::unordered_set<const ggml_tensor*> seen;
  size_t bytes = 0;
  auto* g = const_cast<ggml_cgraph*>(graph);
  for (int i = 0; i < ggml_graph_n_nodes(g); ++i) {
    const ggml_tensor* node = ggml_graph_node(g, i);
    for (const ggml_tensor* src : node->src) {
      if (src == nullptr) continue;
      while (src->view_src != nullptr) src = src->view_src;
      if (src->buffer == nullptr || ggml_backend_buffer_get_usage(src->buffer) != GGML_BACKEND_BUFFER_USAGE_WEIGHTS)
        continue;
      if (seen.insert(src).second) bytes += ggml_nbytes(src);
    }
  }
  return bytes;
}

int step_n_threads(size_t weight_bytes, int n) { return weight_bytes < kSmallStepBytes ? 1 : n; }

// ---- choosing backends ----

namespace load_common {
namespace {

// A "*" value marks every device; any other value the devices whose name contains it.
bool env_marks(const char* var, const std::string& device_name) {
  const char* v = env::str(var);
  return v != nullptr && (std::strcmp(v, "*") == 0 || device_name.find(v) != std::string::npos);
}

std::string shown_name(const DeviceInfo& d) { return d.name.empty() ? "?" : d.name; }

ggml_backend_t init_device(DeviceSource& devices, size_t index, const char* log_name) {
  const std::string name = shown_name(devices.info(index));
  try {
    if (env_marks("TRANZODEZO_TEST_DEV_INIT_THROW", name)) {
      throw std::runtime_error("TRANZODEZO_TEST_DEV_INIT_THROW fault injection");
    }
    return devices.init(index);
  } catch (const std::exception& e) {
    log_msg(TRANSCRIBE_LOG_WARN, "%s: device \"%s\" init threw: %s - skipping it", log_name, name.c_str(), e.what());
  } catch (...) {
    log_msg(TRANSCRIBE_LOG_WARN, "%s: device \"%s\" init threw an unknown exception - skipping it", log_name,
            name.c_str());
  }
  return nullptr;
}

bool metal_lacks_simdgroup(DeviceSource& devices, const std::string& name, ggml_backend_t b) {
  return env_marks("TRANZODEZO_TEST_METAL_NO_SIMDGROUP_MM", name) || !devices.metal_simdgroup_mm(b);
}

void warn_slow_metal(const char* log_name, const std::string& name) {
  log_msg(TRANSCRIBE_LOG_WARN,
          "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription may be incorrect "
          "and very slow",
          log_name, name.c_str());
}

struct Found {
  ggml_backend_t backend = nullptr;
  BackendKind kind = kind_none;
};

// Visits GPUs before integrated ones; `wanted` kind_gpu takes any kind.
Found probe_gpu(DeviceSource& devices, BackendKind wanted, const char* log_name) {
  std::vector<DeviceInfo> infos;
  std::vector<DevType> types;
  for (size_t i = 0; i < devices.count(); ++i) {
    infos.push_back(devices.info(i));
    types.push_back(infos.back().type);
  }
  for (size_t idx : gpu_probe_order(types)) {
    const DeviceInfo& d = infos[idx];
    const BackendKind kind = classify_backend_type(d.type, d.reg_name.empty() ? nullptr : d.reg_name.c_str());
    if (wanted != kind_gpu && kind != wanted) continue;
    ggml_backend_t b = init_device(devices, idx, log_name);
    if (b == nullptr) continue;
    const std::string name = shown_name(d);
    if (kind == kind_metal && metal_lacks_simdgroup(devices, name, b)) {
      if (wanted == kind_gpu) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)",
                log_name, name.c_str());
        safe_backend_free(b);
        continue;
      }
      warn_slow_metal(log_name, name);
    }
    log_msg(TRANSCRIBE_LOG_INFO, "%s: using %s backend: %s", log_name, kind_name(kind), name.c_str());
    return Found{b, kind};
  }
  return {};
}

void add_accels(DeviceSource& devices, const char* log_name, BackendPlan& plan) {
  for (size_t i = 0; i < devices.count(); ++i) {
    const DeviceInfo d = devices.info(i);
    if (d.type != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
    if (ggml_backend_t b = init_device(devices, i, log_name)) {
      plan.backends.push_back(b);
      log_msg(TRANSCRIBE_LOG_INFO, "%s: using accel backend: %s", log_name, shown_name(d).c_str());
    }
  }
}

ggml_backend_t create_cpu(DeviceSource& devices, const char* log_name) {
  ggml_backend_t cpu = nullptr;
  try {
    cpu = devices.init_cpu();
  } catch (...) {
    cpu = nullptr;
  }
  if (cpu == nullptr) log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize CPU backend", log_name);
  return cpu;
}

BackendKind kind_of_request(int32_t request) {
  switch (request) {
    case TRANSCRIBE_BACKEND_METAL: return kind_metal;
    case TRANSCRIBE_BACKEND_VULKAN: return kind_vulkan;
    case TRANSCRIBE_BACKEND_CUDA: return kind_cuda;
    default: return kind_gpu;
  }
}

// Primary GPU first, then the accelerators, then the CPU last.
transcribe_status finish_with_gpu(DeviceSource& devices, const char* log_name, BackendPlan& plan, Found gpu) {
  plan.primary = gpu.backend;
  plan.primary_kind = gpu.kind;
  plan.backends.push_back(gpu.backend);
  add_accels(devices, log_name, plan);
  ggml_backend_t cpu = create_cpu(devices, log_name);
  if (cpu == nullptr) return TRANSCRIBE_ERR_BACKEND;
  plan.backends.push_back(cpu);
  return TRANSCRIBE_OK;
}

transcribe_status choose(int32_t request, int32_t gpu_device, const char* log_name, BackendPlan& plan,
                         DeviceSource& devices) {
  if (gpu_device < 0) {
    return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "%s: gpu_device must be >= 0 (got %d)", log_name, gpu_device);
  }
  if (gpu_device == 0) {
    switch (request) {
      case TRANSCRIBE_BACKEND_AUTO: {
        Found gpu = probe_gpu(devices, kind_gpu, log_name);
        if (gpu.backend != nullptr) return finish_with_gpu(devices, log_name, plan, gpu);
        // Without a GPU the CPU backend works alone. The BLAS accelerator converts every
        // F16 or Q8_0 weight to F32 on each product and runs a second thread pool beside
        // ggml's: on the speech encoders here it cost more time and CPU than the CPU
        // backend's own blocked kernels (Moonshine tiny, 2 threads: 640-790 ms of CPU per
        // 11 s clip against 800-1120 with BLAS; the LibriVox clips 1140-1400 against
        // 2150-3550). The "with accel" request still adds it.
        ggml_backend_t cpu = create_cpu(devices, log_name);
        if (cpu == nullptr) return TRANSCRIBE_ERR_BACKEND;
        log_msg(TRANSCRIBE_LOG_INFO, "%s: using cpu backend (no GPU found)", log_name);
        plan.backends.push_back(cpu);
        plan.primary = cpu;
        plan.primary_kind = kind_cpu;
        return TRANSCRIBE_OK;
      }
      case TRANSCRIBE_BACKEND_CPU:
      case TRANSCRIBE_BACKEND_CPU_ACCEL: {
        ggml_backend_t cpu = create_cpu(devices, log_name);
        if (cpu == nullptr) return TRANSCRIBE_ERR_BACKEND;
        log_msg(TRANSCRIBE_LOG_INFO, "%s: using cpu backend (%s)", log_name,
                request == TRANSCRIBE_BACKEND_CPU ? "strict" : "with accel");
        plan.primary = cpu;
        plan.primary_kind = kind_cpu;
        if (request == TRANSCRIBE_BACKEND_CPU_ACCEL) add_accels(devices, log_name, plan);
        plan.backends.push_back(cpu);
        return TRANSCRIBE_OK;
      }
      case TRANSCRIBE_BACKEND_METAL:
      case TRANSCRIBE_BACKEND_VULKAN:
      case TRANSCRIBE_BACKEND_CUDA: {
        const BackendKind kind = kind_of_request(request);
        Found gpu = probe_gpu(devices, kind, log_name);
        if (gpu.backend == nullptr) {
          log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s backend requested but not available", log_name, kind_name(kind));
          return TRANSCRIBE_ERR_BACKEND;
        }
        return finish_with_gpu(devices, log_name, plan, gpu);
      }
      default:
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid transcribe_backend_request value %d", log_name, request);
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  if (static_cast<uint32_t>(request) > TRANSCRIBE_BACKEND_CUDA) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid transcribe_backend_request value %d", log_name, request);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  if (request == TRANSCRIBE_BACKEND_CPU || request == TRANSCRIBE_BACKEND_CPU_ACCEL) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: gpu_device %d is invalid for a CPU backend request", log_name, gpu_device);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const size_t n = devices.count();
  const auto index = static_cast<size_t>(gpu_device);
  if (index >= n) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: gpu_device %d out of range [0, %zu)", log_name, gpu_device, n);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const DeviceInfo d = devices.info(index);
  const std::string name = shown_name(d);
  if (d.type != GGML_BACKEND_DEVICE_TYPE_GPU && d.type != GGML_BACKEND_DEVICE_TYPE_IGPU) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: gpu_device %d (%s) is not a GPU device", log_name, gpu_device, name.c_str());
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const BackendKind kind = classify_backend_type(d.type, d.reg_name.empty() ? nullptr : d.reg_name.c_str());
  if (request != TRANSCRIBE_BACKEND_AUTO && kind != kind_of_request(request)) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: gpu_device %d is a %s device but %s was requested", log_name, gpu_device,
            kind_name(kind), kind_name(kind_of_request(request)));
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  ggml_backend_t b = init_device(devices, index, log_name);
  if (b == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to initialize gpu_device %d (%s)", log_name, gpu_device, name.c_str());
    return TRANSCRIBE_ERR_BACKEND;
  }
  log_msg(TRANSCRIBE_LOG_INFO, "%s: using %s backend (gpu_device %d): %s", log_name, kind_name(kind), gpu_device,
          name.c_str());
  if (kind == kind_metal && metal_lacks_simdgroup(devices, name, b)) warn_slow_metal(log_name, name);
  return finish_with_gpu(devices, log_name, plan, Found{b, kind});
}

}  // namespace

transcribe_status init_backends(int32_t request, int32_t gpu_device, const char* log_name, BackendPlan& plan,
                                DeviceSource& devices) {
  plan.reset(request);
  const transcribe_status st = choose(request, gpu_device, log_name, plan, devices);
  // A failed choice keeps nothing allocated.
  if (st != TRANSCRIBE_OK) plan.reset(request);
  return st;
}

// ---- tensor data ----

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::optional<uint64_t> file_size_of(std::FILE* f) {
  if (fseeko(f, 0, SEEK_END) != 0) return std::nullopt;
  const off_t end = ftello(f);
  if (end < 0) return std::nullopt;
  return static_cast<uint64_t>(end);
}

// Where a tensor's bytes start in the file; false on overflow.
bool tensor_file_offset(const gguf_context* gguf, int64_t id, uint64_t& out) {
  return !__builtin_add_overflow(static_cast<uint64_t>(gguf_get_data_offset(gguf)),
                                 static_cast<uint64_t>(gguf_get_tensor_offset(gguf, id)), &out);
}

// True when [offset, offset + size) lies inside a file of file_size bytes.
bool inside(uint64_t offset, uint64_t size, uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

}  // namespace

WeightFile::~WeightFile() {
  if (gguf != nullptr) gguf_free(gguf);
  if (ctx != nullptr) ggml_free(ctx);
}

transcribe_status open_weights(const char* path, const char* log_name, WeightFile& out) {
  gguf_init_params ip{};
  ip.no_alloc = true;
  ip.ctx = &out.ctx;
  out.gguf = gguf_init_from_file(path, ip);
  if (out.gguf == nullptr) {
    return log_error(TRANSCRIBE_ERR_GGUF, "%s: failed to read tensor metadata from %s", log_name, path);
  }
  // The header's sizes and offsets are outside input: a tensor that runs past the end
  // of the file is refused here, before any backend memory is allocated for it.
  File f(std::fopen(path, "rb"));
  const auto size = f ? file_size_of(f.get()) : std::nullopt;
  if (!size) return log_error(TRANSCRIBE_ERR_GGUF, "%s: failed to reopen %s for tensor data", log_name, path);
  for (int64_t id = 0; id < gguf_get_n_tensors(out.gguf); ++id) {
    uint64_t offset = 0;
    const size_t nbytes = gguf_get_tensor_size(out.gguf, id);
    if (!tensor_file_offset(out.gguf, id, offset) || !inside(offset, nbytes, *size)) {
      return log_error(TRANSCRIBE_ERR_GGUF, "%s: short read for tensor \"%s\" (%zu bytes)", log_name,
                       gguf_get_tensor_name(out.gguf, id), nbytes);
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status stream_tensor_data(const char* path, const gguf_context* gguf, ggml_context* weights,
                                     const char* log_name) {
  File f(path ? std::fopen(path, "rb") : nullptr);
  const auto file_size = f ? file_size_of(f.get()) : std::nullopt;
  if (!file_size) {
    return log_error(TRANSCRIBE_ERR_GGUF, "%s: failed to reopen %s for tensor data", log_name, path ? path : "(null)");
  }
  std::vector<uint8_t> staging;
  for (ggml_tensor* t = ggml_get_first_tensor(weights); t != nullptr; t = ggml_get_next_tensor(weights, t)) {
    const int64_t id = gguf_find_tensor(gguf, t->name);
    if (id < 0) return log_error(TRANSCRIBE_ERR_GGUF, "%s: tensor \"%s\" not in gguf data", log_name, t->name);
    const size_t nbytes = ggml_nbytes(t);
    // Reading a different size than the file holds would pull in a neighbour's bytes.
    if (nbytes != gguf_get_tensor_size(gguf, id)) {
      log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" holds %zu bytes in the file but %zu in the model", log_name,
              t->name, gguf_get_tensor_size(gguf, id), nbytes);
      return TRANSCRIBE_ERR_GGUF;
    }
    if (t->buffer == nullptr) {
      return log_error(TRANSCRIBE_ERR_GGUF, "%s: tensor \"%s\" has no backend memory", log_name, t->name);
    }
    uint64_t offset = 0;
    if (!tensor_file_offset(gguf, id, offset) || !inside(offset, nbytes, *file_size)) {
      return log_error(TRANSCRIBE_ERR_GGUF, "%s: short read for tensor \"%s\" (%zu bytes)", log_name, t->name, nbytes);
    }
    if (fseeko(f.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
      return log_error(TRANSCRIBE_ERR_GGUF, "%s: seek failed for tensor \"%s\"", log_name, t->name);
    }
    if (staging.size() < nbytes) staging.resize(std::max(staging.size() * 2, nbytes));
    if (std::fread(staging.data(), 1, nbytes, f.get()) != nbytes) {
      return log_error(TRANSCRIBE_ERR_GGUF, "%s: short read for tensor \"%s\" (%zu bytes)", log_name, t->name, nbytes);
    }
    ggml_backend_tensor_set(t, staging.data(), 0, nbytes);
  }
  return TRANSCRIBE_OK;
}

transcribe_status promote_conv_pw_f16_to_f32_on_cpu(const BackendPlan& plan, const std::vector<ConvPwF32Slot>& slots,
                                                    const char* log_name, ggml_context** out_ctx,
                                                    ggml_backend_buffer_t* out_buf) {
  if (plan.primary_kind != kind_cpu || plan.primary == nullptr || slots.empty()) return TRANSCRIBE_OK;
  for (const ConvPwF32Slot& s : slots) {
    if (s.field == nullptr || s.source == nullptr || s.source->type != GGML_TYPE_F16) {
      return log_error(TRANSCRIBE_ERR_INVALID_ARGUMENT, "%s: conv_pw promotion slot is not an f16 weight", log_name);
    }
  }
  ggml_init_params ip{};
  ip.mem_size = slots.size() * ggml_tensor_overhead() + 256;
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  if (ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
  std::vector<ggml_tensor*> promoted;
  for (const ConvPwF32Slot& s : slots) {
    ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, ggml_n_dims(s.source), s.source->ne);
    if (t == nullptr) {
      ggml_free(ctx);
      return TRANSCRIBE_ERR_BACKEND;
    }
    ggml_set_name(t, s.source->name);
    promoted.push_back(t);
  }
  ggml_backend_buffer_t buf = host_pages::alloc_tensors(ctx, plan.primary);
  if (buf == nullptr) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: conv_pw f32 promotion buffer alloc failed", log_name);
    ggml_free(ctx);
    return TRANSCRIBE_ERR_BACKEND;
  }
  ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  const ggml_type_traits* traits = ggml_get_type_traits(GGML_TYPE_F16);
  if (traits == nullptr || traits->to_float == nullptr) {
    log_msg(TRANSCRIBE_LOG_WARN, "%s: no f16 to_float trait — skipping conv pw promotion", log_name);
    safe_buffer_free(buf);
    ggml_free(ctx);
    return TRANSCRIBE_OK;
  }
  std::vector<uint8_t> half;
  std::vector<float> full;
  for (size_t i = 0; i < slots.size(); ++i) {
    copy_to_f32(slots[i].source, promoted[i], traits->to_float, half, full);
    *slots[i].field = promoted[i];
  }
  log_msg(TRANSCRIBE_LOG_INFO, "%s: promoted %zu conv pointwise weights from F16 → F32 for CPU backend", log_name,
          slots.size());
  *out_ctx = ctx;
  *out_buf = buf;
  return TRANSCRIBE_OK;
}

transcribe_status fold_batch_norms(const BackendPlan& plan, const std::vector<BatchNormSlot>& slots, int64_t d,
                                   ggml_context** out_ctx, ggml_backend_buffer_t* out_buf, FoldFailure* failed) {
  FoldFailure ignored;
  FoldFailure& fault = failed != nullptr ? *failed : ignored;
  fault = FoldFailure::None;
  if (slots.empty()) return TRANSCRIBE_OK;
  fault = FoldFailure::Context;
  if (plan.backends.empty()) return TRANSCRIBE_ERR_BACKEND;
  ggml_init_params ip{2 * slots.size() * ggml_tensor_overhead() + 256, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  if (ctx == nullptr) return TRANSCRIBE_ERR_BACKEND;
  fault = FoldFailure::Buffer;
  std::vector<ggml_tensor*> scales(slots.size()), shifts(slots.size());
  for (size_t l = 0; l < slots.size(); ++l) {
    scales[l] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d);
    shifts[l] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, d);
    ggml_format_name(scales[l], "enc.blocks.%zu.conv.bn.scale", l);
    ggml_format_name(shifts[l], "enc.blocks.%zu.conv.bn.shift", l);
  }
  // The CPU, last in the list: the scale and shift are read where the raw vectors were.
  ggml_backend_buffer_t buf = host_pages::alloc_tensors(ctx, plan.backends.back());
  if (buf == nullptr) {
    ggml_free(ctx);
    return TRANSCRIBE_ERR_BACKEND;
  }
  fault = FoldFailure::None;
  const size_t n = static_cast<size_t>(d), bytes = n * sizeof(float);
  std::vector<float> gamma(n), beta(n), mean(n), var(n), scale(n), shift(n);
  for (size_t l = 0; l < slots.size(); ++l) {
    const BatchNormSlot& s = slots[l];
    ggml_backend_tensor_get(s.gamma, gamma.data(), 0, bytes);
    ggml_backend_tensor_get(s.beta, beta.data(), 0, bytes);
    ggml_backend_tensor_get(s.mean, mean.data(), 0, bytes);
    ggml_backend_tensor_get(s.var, var.data(), 0, bytes);
    for (size_t i = 0; i < n; ++i) {
      scale[i] = gamma[i] / std::sqrt(var[i] + 1e-5f);
      shift[i] = beta[i] - mean[i] * scale[i];
    }
    ggml_backend_tensor_set(scales[l], scale.data(), 0, bytes);
    ggml_backend_tensor_set(shifts[l], shift.data(), 0, bytes);
    *s.scale = scales[l];
    *s.shift = shifts[l];
  }
  *out_ctx = ctx;
  *out_buf = buf;
  return TRANSCRIBE_OK;
}

int read_f32_tensor_checked(const gguf_context* gguf, const char* path, const char* name, size_t expected_count,
                            const char* log_name, std::vector<float>& out) {
  out.clear();
  const int64_t id = gguf != nullptr && name != nullptr ? gguf_find_tensor(gguf, name) : -1;
  if (id < 0) return 1;
  const ggml_type type = gguf_get_tensor_type(gguf, id);
  if (type != GGML_TYPE_F32) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", log_name, name, int(type),
            int(GGML_TYPE_F32));
    return 2;
  }
  const size_t nbytes = gguf_get_tensor_size(gguf, id);
  if (nbytes == 0 || nbytes % sizeof(float) != 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", log_name, name, nbytes,
            sizeof(float));
    return 3;
  }
  if (expected_count != 0 && expected_count != nbytes / sizeof(float)) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", log_name, name,
            nbytes / sizeof(float), expected_count);
    return 3;
  }
  File f(path ? std::fopen(path, "rb") : nullptr);
  const auto file_size = f ? file_size_of(f.get()) : std::nullopt;
  if (!file_size) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", log_name, path ? path : "(null)", name);
    return 4;
  }
  uint64_t offset = 0;
  if (!tensor_file_offset(gguf, id, offset) || fseeko(f.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: seek failed for tensor \"%s\"", log_name, name);
    return 4;
  }
  // Size the vector only for bytes the file really holds.
  if (!inside(offset, nbytes, *file_size)) {
    const uint64_t got = offset < *file_size ? *file_size - offset : 0;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", log_name, name,
            static_cast<size_t>(got), nbytes);
    return 4;
  }
  out.resize(nbytes / sizeof(float));
  const size_t got = std::fread(out.data(), 1, nbytes, f.get());
  if (got != nbytes) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", log_name, name, got,
            nbytes);
    out.clear();
    return 4;
  }
  return 0;
}

}  // namespace load_common
}  // namespace transcribe

#pragma once
// Compute backends: which ggml devices a model runs on, the CPU fallback, the
// environment switches, thread counts, and the load-time routines that move tensor
// data from the model file into backend memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

struct gguf_context;

namespace transcribe {

// ggml names its device-type enum and its getter alike.
using DevType = enum ggml_backend_dev_type;

enum BackendKind : int32_t {
  kind_none = 0,
  kind_cpu = 1,
  kind_metal = 2,
  kind_vulkan = 3,
  kind_cuda = 4,
  kind_sycl = 5,
  kind_accel = 6,
  kind_gpu = 7,  // a GPU of no recognised API; as a probe request: any GPU
};

const char* kind_name(int32_t kind);
// Whether a primary backend of this kind is a GPU: not the CPU, not the accelerator and
// not missing. The encoder-decoder families keep their reusable step graphs and lockstep
// batches for these.
inline bool is_gpu_kind(int32_t kind) {
  return kind != kind_none && kind != kind_cpu && kind != kind_accel;
}

bool reg_name_is(const char* name, const char* prefix);
BackendKind classify_backend_type(DevType type, const char* reg_name);
// Device indices: every GPU, then every IGPU, each group in registry order.
std::vector<size_t> gpu_probe_order(const std::vector<DevType>& types);

// The device list, as a seam: ggml's registry in production, scripted fakes in tests.
struct DeviceInfo {
  std::string name;  // empty when the device has none
  DevType type = GGML_BACKEND_DEVICE_TYPE_CPU;
  std::string reg_name;  // empty when the device has no registry
};
class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  virtual size_t count() const = 0;
  virtual DeviceInfo info(size_t index) const = 0;
  // ggml's device initialisation; null on failure, and it may throw.
  virtual ggml_backend_t init(size_t index) = 0;
  // False for a Metal backend without the simdgroup matrix multiply of newer GPUs.
  virtual bool metal_simdgroup_mm(ggml_backend_t backend) const = 0;
  virtual ggml_backend_t init_cpu() = 0;
};
// ggml's device registry.
DeviceSource& ggml_devices();

// The backends a model is bound to. Owns them and frees them (fenced) on destruction.
struct BackendPlan {
  BackendPlan() = default;
  ~BackendPlan();
  BackendPlan(const BackendPlan&) = delete;
  BackendPlan& operator=(const BackendPlan&) = delete;
  void reset(int32_t request);

  int32_t request = 0;
  ggml_backend_t primary = nullptr;
  int32_t primary_kind = kind_none;
  std::vector<ggml_backend_t> backends;  // handed to the scheduler; the CPU is last
};

// Fenced frees: null is ignored, a throw is logged as a warning and contained.
void safe_backend_free(ggml_backend_t backend) noexcept;
void safe_buffer_free(ggml_backend_buffer_t buffer) noexcept;
void safe_sched_free(ggml_backend_sched_t sched) noexcept;

namespace env {
// Set and its first character neither NUL nor '0'.
bool flag(const char* name);
// Set and non-empty; null otherwise.
const char* str(const char* name);
}  // namespace env

namespace flash {
// TRANZODEZO_NO_FLASH turns both off, then TRANZODEZO_FORCE_FLASH turns both on.
void apply_env_overrides(bool& first, bool& second);
}  // namespace flash

// Frees `ctx` and puts a fresh metadata-only context of `bytes` in its place, for the
// next graph of a session; false (and null) when none could be made.
bool renew_graph_ctx(ggml_context*& ctx, size_t bytes);

// A session's scheduler over `plan`'s backends with room for `graph_size` nodes, made
// into `sched` on first use; null while there is no plan or it has no backend.
ggml_backend_sched_t lazy_sched(ggml_backend_sched_t& sched, const BackendPlan* plan, size_t graph_size = 16384);

int default_n_threads(int n);
// n, or min(hardware threads, 8) when n < 1; set on every backend that offers it.
int configure_sched_n_threads(ggml_backend_sched_t sched, int n);

// The bytes of model weights that `graph` reads, each tensor counted once.
size_t graph_weight_bytes(const ggml_cgraph* graph);
// Threads for a graph computed once per token whose weights are `weight_bytes`: one below
// kSmallStepBytes, else `n` (as configure_sched_n_threads reads it). Every node of a graph
// ends at a barrier, where idle workers sleep and must be woken; a small decoder's step
// has less arithmetic per node than that costs.
inline constexpr size_t kSmallStepBytes = size_t{32} << 20;
int step_n_threads(size_t weight_bytes, int n);

namespace load_common {

transcribe_status init_backends(int32_t request, int32_t gpu_device, const char* log_name, BackendPlan& plan,
                                DeviceSource& devices = ggml_devices());

// Reopens the model file for its tensors: a ggml context of data-less tensor objects,
// after checking that every tensor lies inside the file. 4 on any fault.
struct WeightFile {
  WeightFile() = default;
  ~WeightFile();
  WeightFile(const WeightFile&) = delete;
  WeightFile& operator=(const WeightFile&) = delete;
  gguf_context* gguf = nullptr;
  ggml_context* ctx = nullptr;
};
transcribe_status open_weights(const char* path, const char* log_name, WeightFile& out);

// Reads every tensor of `weights` (allocated on a backend) from the file in one pass.
transcribe_status stream_tensor_data(const char* path, const gguf_context* gguf, ggml_context* weights,
                                     const char* log_name);

struct ConvPwF32Slot {
  ggml_tensor** field;  // the model field to repoint
  ggml_tensor* source;  // the F16 tensor it points at now
};
// On a CPU primary, replaces the listed F16 point-wise weights with F32 copies held in
// *out_ctx / *out_buf (the caller frees them with the model).
transcribe_status promote_conv_pw_f16_to_f32_on_cpu(const BackendPlan& plan, const std::vector<ConvPwF32Slot>& slots,
                                                    const char* log_name, ggml_context** out_ctx,
                                                    ggml_backend_buffer_t* out_buf);

// One conformer convolution module's batch norm: its four F32 [d] vectors (read from
// the backend they were loaded on) and the model fields that receive the folded pair.
struct BatchNormSlot {
  ggml_tensor* gamma = nullptr;
  ggml_tensor* beta = nullptr;
  ggml_tensor* mean = nullptr;
  ggml_tensor* var = nullptr;
  ggml_tensor** scale = nullptr;
  ggml_tensor** shift = nullptr;
};
// Folds each batch norm (eps 1e-5) into scale = gamma / sqrt(var + eps) and
// shift = beta - mean * scale, F32 [d] tensors named "enc.blocks.<i>.conv.bn.scale"
// and ".shift" on the plan's last backend (the CPU), held in *out_ctx / *out_buf (the
// caller frees them with the model). Nothing to fold is success; 8 without backends
// or memory, with *failed (when given) telling whether the context or the buffer could
// not be made, for callers whose message names the step.
enum class FoldFailure { None, Context, Buffer };
transcribe_status fold_batch_norms(const BackendPlan& plan, const std::vector<BatchNormSlot>& slots, int64_t d,
                                   ggml_context** out_ctx, ggml_backend_buffer_t* out_buf,
                                   FoldFailure* failed = nullptr);

// 0 read, 1 no such tensor, 2 not F32, 3 wrong size, 4 file fault.
int read_f32_tensor_checked(const gguf_context* gguf, const char* path, const char* name, size_t expected_count,
                            const char* log_name, std::vector<float>& out);

}  // namespace load_common
}  // namespace transcribe

#include "engine/core/host_pages.h"

#include <sys/mman.h>

#include <cstdint>

#include "ggml-alloc.h"

namespace transcribe::host_pages {
namespace {

constexpr uintptr_t kLargePage = uintptr_t{2} << 20;

}  // namespace

size_t prefer_large_pages(ggml_backend_buffer_t buffer) {
  if (buffer == nullptr || !ggml_backend_buffer_is_host(buffer)) return 0;
  const auto base = reinterpret_cast<uintptr_t>(ggml_backend_buffer_get_base(buffer));
  const size_t size = ggml_backend_buffer_get_size(buffer);
  if (base == 0 || size < kLargePage) return 0;
  // Only whole large pages inside the buffer: the advice never reaches memory around it.
  const uintptr_t begin = (base + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = (base + size) & ~(kLargePage - 1);
  if (end <= begin) return 0;
  if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) != 0) return 0;
  return end - begin;
}

ggml_backend_buffer_t alloc_tensors(ggml_context* ctx, ggml_backend_t backend) {
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
  prefer_large_pages(buffer);
  return buffer;
}

}  // namespace transcribe::host_pages

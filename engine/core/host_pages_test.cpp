#include "engine/core/host_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/host_pages_testutil.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace transcribe::host_pages {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

struct Placed {
  explicit Placed(size_t bytes) {
    ggml_init_params ip{ggml_tensor_overhead() + 256, nullptr, true};
    ctx = ggml_init(ip);
    t = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, static_cast<int64_t>(bytes));
    backend = ggml_backend_cpu_init();
    buffer = alloc_tensors(ctx, backend);
  }
  ~Placed() {
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
    ggml_free(ctx);
  }
  Placed(const Placed&) = delete;
  Placed& operator=(const Placed&) = delete;

  ggml_context* ctx = nullptr;
  ggml_tensor* t = nullptr;
  ggml_backend_t backend = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
};

TEST(HostPages, AdvisesOnlyTheWholeLargePagesInsideAHostBuffer) {
  if (!host_pages_test::kernel_has_them()) GTEST_SKIP() << "this kernel has no transparent huge pages";
  struct Case {
    const char* name;
    size_t bytes;
    bool advised;
  };
  // Under one large page nothing is advised; from two on, at least one whole page lies
  // inside wherever the allocator puts the buffer.
  for (const Case& c : {Case{"one MiB", kMiB, false}, Case{"four MiB", 4 * kMiB, true},
                        Case{"sixty-five MiB", 65 * kMiB + 4096, true}}) {
    Placed p(c.bytes);
    ASSERT_NE(p.buffer, nullptr) << c.name;
    const auto base = reinterpret_cast<uintptr_t>(ggml_backend_buffer_get_base(p.buffer));
    const size_t size = ggml_backend_buffer_get_size(p.buffer);
    // Asking again reports the same range, so the test sees what alloc_tensors advised.
    const size_t advised = prefer_large_pages(p.buffer);
    if (!c.advised) {
      EXPECT_EQ(advised, 0u) << c.name;
      continue;
    }
    EXPECT_GE(advised, size - 4 * kMiB) << c.name;
    EXPECT_LE(advised, size) << c.name;
    const uintptr_t first = (base + 2 * kMiB - 1) & ~(2 * kMiB - 1);
    EXPECT_TRUE(host_pages_test::advised_at(reinterpret_cast<void*>(first))) << c.name;
    EXPECT_TRUE(host_pages_test::advised_at(reinterpret_cast<void*>(first + advised - 1))) << c.name;
    // The buffer is memory like any other: what a tensor writes it reads back.
    std::vector<int8_t> in(c.bytes), out(c.bytes);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int8_t>(i * 31 + 7);
    ggml_backend_tensor_set(p.t, in.data(), 0, in.size());
    ggml_backend_tensor_get(p.t, out.data(), 0, out.size());
    EXPECT_EQ(std::memcmp(in.data(), out.data(), in.size()), 0) << c.name;
  }
  // Memory of the same size that nobody advised reads as not advised.
  std::vector<char> plain(8 * kMiB, 1);
  EXPECT_FALSE(host_pages_test::advised_at(plain.data() + 4 * kMiB));
}

TEST(HostPages, LeavesNoBufferAndAnEmptyContextAlone) {
  EXPECT_EQ(prefer_large_pages(nullptr), 0u);
  ggml_init_params ip{ggml_tensor_overhead() + 256, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_backend_t backend = ggml_backend_cpu_init();
  // ggml allocates nothing for a context without tensors; the wrapper passes that on.
  EXPECT_EQ(alloc_tensors(ctx, backend), nullptr);
  ggml_backend_free(backend);
  ggml_free(ctx);
}

}  // namespace
}  // namespace transcribe::host_pages

#include "engine/core/batch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "ggml-backend.h"

namespace transcribe {

bool parallel_for_all(int n, int n_threads, const std::function<bool(int)>& fn) {
  if (n <= 0) return true;
  if (n_threads <= 0) n_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int workers = std::min(n, n_threads);
  std::atomic<int> next{0};
  std::atomic<bool> all_ok{true};
  auto run = [&] {
    for (int i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      if (!fn(i)) all_ok.store(false);
    }
  };
  std::vector<std::jthread> threads;
  threads.reserve(static_cast<size_t>(workers - 1));
  for (int w = 1; w < workers; ++w) threads.emplace_back(run);
  run();
  threads.clear();  // joins
  return all_ok.load();
}

void pack_pad_channel_major(std::vector<float>& out, std::span<const std::vector<float>> feats,
                            std::span<const int> frames, int channels, int t_pad) {
  const size_t count = std::min(feats.size(), frames.size());
  out.assign(count * static_cast<size_t>(std::max(channels, 0)) * static_cast<size_t>(std::max(t_pad, 0)), 0.0f);
  for (size_t i = 0; i < count; ++i) {
    const int t_i = frames[i];
    const int copy = std::clamp(t_i, 0, t_pad);
    // Never read past the utterance's own matrix, whatever its declared frame count.
    if (t_i <= 0 || feats[i].size() < static_cast<size_t>(channels) * static_cast<size_t>(t_i)) continue;
    for (int c = 0; c < channels; ++c) {
      std::memcpy(out.data() + (i * channels + c) * static_cast<size_t>(t_pad),
                  feats[i].data() + static_cast<size_t>(c) * t_i, static_cast<size_t>(copy) * sizeof(float));
    }
  }
}

namespace {
void fill_mask(ggml_tensor* mask, std::span<const int> frames, int t_pad, int count, float valid,
               float beyond) {
  if (mask == nullptr || t_pad <= 0 || count <= 0) return;
  std::vector<float> m(static_cast<size_t>(count) * t_pad);
  for (int i = 0; i < count; ++i) {
    const int n = i < static_cast<int>(frames.size()) ? frames[i] : 0;
    for (int t = 0; t < t_pad; ++t) m[static_cast<size_t>(i) * t_pad + t] = t < n ? valid : beyond;
  }
  const size_t bytes = std::min(m.size() * sizeof(float), ggml_nbytes(mask));
  ggml_backend_tensor_set(mask, m.data(), 0, bytes);
}
}  // namespace

void fill_keypad_mask(ggml_tensor* mask, std::span<const int> frames, int t_pad, int count) {
  fill_mask(mask, frames, t_pad, count, 0.0f, -INFINITY);
}

void fill_valid_frame_mask(ggml_tensor* mask, std::span<const int> frames, int t_pad, int count) {
  fill_mask(mask, frames, t_pad, count, 1.0f, 0.0f);
}

}  // namespace transcribe

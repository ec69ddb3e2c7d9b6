#pragma once
// Small helpers shared by the audio module's tests.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace audio::record::testing_helpers {

// Polls `done` every millisecond; gives up (false) after `limit`, which only a broken
// build reaches.
template <typename Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Interleaved sine of `frames` frames, the same value on every channel.
inline std::vector<float> sine(std::uint32_t rate, std::uint16_t channels, std::size_t frames, double hz,
                               double amplitude = 1.0, std::size_t first_frame = 0) {
  std::vector<float> v;
  v.reserve(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    auto x = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(first_frame + i) / rate));
    for (std::uint16_t c = 0; c < channels; ++c) v.push_back(x);
  }
  return v;
}

inline ino_t inode_of(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace audio::record::testing_helpers

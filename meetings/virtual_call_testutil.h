#pragma once
// A virtual call as a recorder hears it, the same on every run: the system track plays
// the far side (a recording looped with half a second between plays); the microphone
// hears that 40 ms late at half level, the near side speaking from 3 s on (looped with
// two seconds between), and a little room noise.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace meetings::test {

struct VirtualCall {
  static constexpr std::uint32_t kRate = 16000;
  std::vector<float> far, near;

  float sys(std::size_t i) const {
    const std::size_t period = far.size() + kRate / 2;
    const std::size_t at = i % period;
    return at < far.size() ? far[at] : 0.0f;
  }
  float mic(std::size_t i) const {
    constexpr std::size_t kDelay = kRate * 40 / 1000;
    float v = i >= kDelay ? 0.5f * sys(i - kDelay) : 0.0f;
    constexpr std::size_t kNearStart = 3 * kRate;
    if (i >= kNearStart) {
      const std::size_t period = near.size() + 2 * kRate;
      const std::size_t at = (i - kNearStart) % period;
      if (at < near.size()) v += near[at];
    }
    std::uint32_t seed = static_cast<std::uint32_t>(i) * 2654435761u + 7u;
    seed ^= seed >> 13;
    seed *= 1664525u;
    return v + 0.003f * (static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f);
  }
};

}  // namespace meetings::test

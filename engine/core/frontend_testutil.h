#pragma once
// Shared by the frontend tests: the signals the reference features were computed from
// (tools/reference/frontend_reference.py makes the same ones) and the fixture reader.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "tests/testkit/testkit.h"

namespace transcribe::frontend_testdata {

// Two tones plus LCG noise, loud and quiet in alternating half seconds.
inline std::vector<float> test_signal(size_t n, uint64_t seed) {
  std::vector<float> x(n);
  uint64_t s = seed;
  const double two_pi = 2.0 * std::numbers::pi;
  for (size_t i = 0; i < n; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    const double noise = static_cast<double>(s >> 40) / 16777216.0 - 0.5;
    const double t = static_cast<double>(i);
    const double v = 0.4 * std::sin(two_pi * 220.5 * t / 16000.0) + 0.2 * std::sin(two_pi * 3150.25 * t / 16000.0) +
                     0.1 * noise;
    const double env = (i / 8000) % 2 == 0 ? 1.0 : 0.05;
    x[i] = static_cast<float>(v * env);
  }
  return x;
}

struct Matrix {
  int32_t rows = 0;
  int32_t cols = 0;
  std::vector<float> values;  // row-major
};

// int32 rows, int32 cols, then rows * cols float32, all little-endian.
inline Matrix read_matrix(const std::string& name) {
  const std::string bytes = testkit::read_text(testkit::fixture("frontend/" + name));
  Matrix m;
  if (bytes.size() < 8) return m;
  std::memcpy(&m.rows, bytes.data(), 4);
  std::memcpy(&m.cols, bytes.data() + 4, 4);
  const size_t count = static_cast<size_t>(m.rows) * static_cast<size_t>(m.cols);
  if (m.rows < 0 || m.cols < 0 || bytes.size() != 8 + 4 * count) return Matrix{};
  m.values.resize(count);
  std::memcpy(m.values.data(), bytes.data() + 8, 4 * count);
  return m;
}

// The largest absolute difference between equally long vectors and its index; a NaN
// difference counts as the largest, so it fails any tolerance.
struct Worst {
  double diff = 0.0;
  size_t at = 0;
};
inline Worst worst_difference(const std::vector<float>& got, const std::vector<float>& want) {
  Worst w;
  for (size_t i = 0; i < want.size(); ++i) {
    const double d = std::abs(static_cast<double>(got[i]) - want[i]);
    if (!(d <= w.diff)) w.diff = d, w.at = i;
  }
  return w;
}

}  // namespace transcribe::frontend_testdata

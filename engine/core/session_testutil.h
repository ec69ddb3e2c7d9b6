#pragma once
// Test helpers every family's tests share: an owned model and session opened over the
// C interface, a deterministic sound, and (from byte_level_testutil.h) the byte-level
// spelling of raw bytes that byte-level BPE vocabularies use.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/byte_level_testutil.h"
#include "engine/core/registry.h"
#include "engine/core/result_views_testutil.h"
#include "ggml.h"
#include "tests/testkit/gguf_builder.h"
#include "transcribe.h"

namespace transcribe::testutil {

// `clips` through a family's batch slot, an empty clip passed as a null pointer.
inline transcribe_status run_arch_batch(const Arch& arch, transcribe_session* session,
                                        const std::vector<std::vector<float>>& clips,
                                        const transcribe_run_params* p = nullptr) {
  std::vector<const float*> ptrs;
  std::vector<int> lengths;
  for (const auto& c : clips) {
    ptrs.push_back(c.empty() ? nullptr : c.data());
    lengths.push_back(static_cast<int>(c.size()));
  }
  return arch.run_batch(session, ptrs.data(), lengths.data(), static_cast<int>(clips.size()), p);
}

// What a clip's run on its own gave, which the batch slot must give that clip too.
struct SingleRun {
  transcribe_status status = TRANSCRIBE_OK;
  std::string text;
};

// An owned model and session; `status` is the first failure of the two opens.
template <class Model, class Session>
class Loaded {
 public:
  Loaded() = default;
  explicit Loaded(const std::filesystem::path& path, int32_t n_ctx = 0, int32_t kv_type = 0, int32_t n_threads = 2) {
    status = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (status != TRANSCRIBE_OK) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = n_threads;
    sp.kv_type = kv_type;
    sp.n_ctx = n_ctx;
    status = transcribe_session_init(model, &sp, &session);
  }
  ~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;

  Session& s() const { return *static_cast<Session*>(session); }
  const Model& m() const { return *static_cast<const Model*>(model); }
  transcribe_status run(const std::vector<float>& pcm, const transcribe_run_params* p = nullptr) {
    return transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), p);
  }
  std::string text() const { return transcribe_full_text(session); }
  // `clips` through the family's batch slot, an empty clip passed as a null pointer; the
  // slot appends to the session's batch_results, so the last batch's are dropped first.
  transcribe_status run_batch(const std::vector<std::vector<float>>& clips, const transcribe_run_params* p = nullptr) {
    s().batch_results.clear();
    return run_arch_batch(*m().arch, session, clips, p);
  }
  // Each clip run on its own, in order; an empty clip is refused without a run, as the
  // batch slot refuses it.
  std::vector<SingleRun> run_each(const std::vector<std::vector<float>>& clips,
                                  const transcribe_run_params* p = nullptr) {
    std::vector<SingleRun> out;
    for (const auto& c : clips) {
      if (c.empty()) {
        out.push_back({TRANSCRIBE_ERR_INVALID_ARGUMENT, ""});
        continue;
      }
      const transcribe_status st = run(c, p);
      out.push_back({st, text()});
    }
    return out;
  }

  transcribe_status status = TRANSCRIBE_OK;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
};

// Expects a batch's results (the session's batch_results) to be the clips' single runs:
// one result per clip, with its run's status and text.
template <class Result>
void expect_single_runs(const std::vector<Result>& got, const std::vector<SingleRun>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].status, want[i].status) << "clip " << i;
    EXPECT_EQ(got[i].text, want[i].text) << "clip " << i;
  }
}

// Two tones and a little noise, n samples at 16 kHz.
inline std::vector<float> two_tones(size_t n, uint32_t seed = 3) {
  std::vector<float> a = testkit::seeded_f32(seed, n);
  for (size_t i = 0; i < n; ++i) {
    a[i] =
        0.05f * a[i] + 0.5f * std::sin(0.17f * static_cast<float>(i)) + 0.2f * std::sin(0.031f * static_cast<float>(i));
  }
  return a;
}

// F32 values as the bytes of a tensor of `type` whose rows are `row` wide: copied for
// F32, quantized row by row otherwise.
inline std::vector<uint8_t> encode_values(ggml_type type, int64_t row, const std::vector<float>& v) {
  if (type == GGML_TYPE_F32) {
    std::vector<uint8_t> b(v.size() * sizeof(float));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
  }
  const int64_t rows = static_cast<int64_t>(v.size()) / row;
  std::vector<uint8_t> b(ggml_row_size(type, row) * static_cast<size_t>(rows));
  ggml_quantize_chunk(type, v.data(), b.data(), 0, rows, row, nullptr);
  return b;
}

// Supplies a tensor's values by name (F32 numbers, converted to the tensor's type); an
// empty answer asks for seeded ones.
using Values = std::function<std::vector<float>(const std::string& name, size_t n)>;

// Writes a tiny model's tensors one by one: each takes the values `values` gives it, or
// seeded uniform ones (offset + scale * u, the seed counting up from `seed` for each
// tensor that needs them); the tensor named `omit` is left out.
class SeededTensors {
 public:
  SeededTensors(testkit::GgufBuilder& b, uint32_t seed, std::string omit = {}, Values values = {})
      : b_(b), seed_(seed), omit_(std::move(omit)), values_(std::move(values)) {}
  void operator()(const std::string& name, ggml_type type, const std::vector<int64_t>& ne, float scale,
                  float offset) {
    if (name == omit_) return;
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    std::vector<float> v = values_ ? values_(name, n) : std::vector<float>{};
    if (v.empty()) {
      v = testkit::seeded_f32(++seed_, n);
      for (float& x : v) x = offset + scale * x;
    }
    if (type == GGML_TYPE_F32) {
      b_.tensor_f32(name, ne, v);
      return;
    }
    b_.tensor_bytes(name, type, ne, encode_values(type, ne[0], v));
  }

 private:
  testkit::GgufBuilder& b_;
  uint32_t seed_;
  std::string omit_;
  Values values_;
};

}  // namespace transcribe::testutil

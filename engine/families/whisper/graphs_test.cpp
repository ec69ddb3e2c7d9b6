#include "engine/families/whisper/graphs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/core/log_capture_for_tests.h"
#include "engine/families/whisper/run.h"
#include "engine/families/whisper/whisper_testutil.h"

namespace transcribe::whisper {
namespace {

using whisper_test::Loaded;
using whisper_test::Tiny;

// Drives the graphs of one loaded model the way a run does: encoder, cross keys and
// values, a prompt pass and single steps, each read back as raw logits.
class Decode {
 public:
  explicit Decode(const Loaded& l) : l_(l), s_(l.s()), m_(l.m()) {}

  void encode(const std::vector<float>& mel_frame_major, int frames, ggml_type kv = GGML_TYPE_F32) {
    ASSERT_EQ(run_whisper_encoder_on_window(s_, m_, mel_frame_major.data(), m_.hp.enc_n_mels, frames, false, t_), 0);
    s_.cache.free();
    ASSERT_TRUE(kv_cache_init(s_.cache, m_.plan.primary, m_.hp.dec_max_positions, t_, m_.hp.dec_d_model,
                              m_.hp.dec_n_layers, kv));
    ASSERT_TRUE(ensure_compute_ctx(s_, 8 << 20));
    const CrossKvGraph g = build_cross_kv_graph(s_.compute_ctx, m_.w, m_.hp, s_.cache, s_.enc_out.tensor, t_);
    ASSERT_NE(g.graph, nullptr);
    compute(g.graph);
  }

  std::vector<float> encoder_output() const {
    std::vector<float> v(static_cast<size_t>(s_.enc_out.d) * static_cast<size_t>(s_.enc_out.t));
    ggml_backend_tensor_get(s_.enc_out.tensor, v.data(), 0, v.size() * sizeof(float));
    return v;
  }

  // Raw logits of every row of a prompt pass from position 0.
  std::vector<std::vector<float>> prompt(const std::vector<int32_t>& ids) {
    const auto n = static_cast<int>(ids.size());
    EXPECT_TRUE(ensure_compute_ctx(s_, 16 << 20));
    const DecoderGraph g = build_decoder_graph_kv(s_.compute_ctx, m_.w, m_.hp, s_.cache, n, 0, t_, 0, s_.flash_dec, false);
    EXPECT_NE(g.graph, nullptr);
    alloc(g.graph);
    std::vector<int32_t> pos(ids.size());
    for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.token_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    if (g.causal_mask != nullptr) {
      std::vector<float> mask(static_cast<size_t>(n * n), -1e9f);
      for (int r = 0; r < n; ++r)
        for (int c = 0; c <= r; ++c) mask[static_cast<size_t>(r * n + c)] = 0.0f;
      ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    set_cross_mask(g.cross_mask, n);
    run(g.graph);
    std::vector<std::vector<float>> rows;
    for (int r = 0; r < n; ++r) rows.push_back(row(g.logits_raw, r));
    return rows;
  }

  // One token at `pos` through the per-step decoder graph.
  std::vector<float> step(int32_t id, int32_t pos) {
    EXPECT_TRUE(ensure_compute_ctx(s_, 4 << 20));
    const DecoderGraph g = build_decoder_graph_kv(s_.compute_ctx, m_.w, m_.hp, s_.cache, 1, pos, t_, 0, s_.flash_dec, true);
    EXPECT_NE(g.graph, nullptr);
    alloc(g.graph);
    ggml_backend_tensor_set(g.token_ids, &id, 0, sizeof id);
    ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof pos);
    set_cross_mask(g.cross_mask, 1);
    run(g.graph);
    return row(g.logits_raw, 0);
  }

  // Tokens at positions from `first` through one fixed-capacity step graph.
  std::vector<std::vector<float>> fixed_steps(const std::vector<int32_t>& ids, int32_t first, int capacity) {
    EXPECT_TRUE(ensure_compute_ctx(s_, 8 << 20));
    const StepGraph g = build_step_graph(s_.compute_ctx, m_.w, m_.hp, s_.cache, capacity, t_, s_.flash_dec);
    EXPECT_NE(g.graph, nullptr);
    alloc(g.graph);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(capacity), ggml_fp32_to_fp16(-INFINITY));
    for (int i = 0; i < first; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    std::vector<std::vector<float>> rows;
    for (size_t k = 0; k < ids.size(); ++k) {
      const int32_t pos = first + static_cast<int32_t>(k);
      const int64_t idx = pos;
      mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
      ggml_backend_tensor_set(g.token_id, &ids[k], 0, sizeof(int32_t));
      ggml_backend_tensor_set(g.pos_id, &pos, 0, sizeof pos);
      ggml_backend_tensor_set(g.kv_idx, &idx, 0, sizeof idx);
      ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      set_cross_mask(g.cross_mask, 1);  // inputs may not survive a compute
      run(g.graph);
      rows.push_back(row(g.logits_raw, 0));
    }
    return rows;
  }

  int32_t t_enc() const { return t_; }

 private:
  void alloc(ggml_cgraph* g) {
    ggml_backend_sched_t sched = ensure_sched(s_);
    ASSERT_NE(sched, nullptr);
    ggml_backend_sched_reset(sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
  }
  void run(ggml_cgraph* g) { ASSERT_EQ(ggml_backend_sched_graph_compute(s_.sched, g), GGML_STATUS_SUCCESS); }
  void compute(ggml_cgraph* g) {
    alloc(g);
    run(g);
  }
  void set_cross_mask(ggml_tensor* t, int rows) {
    if (t == nullptr) return;
    std::vector<float> mask(static_cast<size_t>(s_.cache.t_pad) * rows, -1e9f);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < t_; ++c) mask[static_cast<size_t>(r * s_.cache.t_pad + c)] = 0.0f;
    ggml_backend_tensor_set(t, mask.data(), 0, mask.size() * sizeof(float));
  }
  static std::vector<float> row(ggml_tensor* logits, int r) {
    std::vector<float> v(static_cast<size_t>(logits->ne[0]));
    ggml_backend_tensor_get(logits, v.data(), static_cast<size_t>(r) * logits->nb[1], v.size() * sizeof(float));
    return v;
  }

  const Loaded& l_;
  WhisperSession& s_;
  const WhisperModel& m_;
  int32_t t_ = 0;
};

double max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  double d = a.size() == b.size() ? 0.0 : 1e30;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) d = std::max(d, std::abs(static_cast<double>(a[i]) - b[i]));
  return d;
}

std::vector<float> seeded_mel(int n_mels, int frames) {
  auto v = testkit::seeded_f32(21, static_cast<size_t>(n_mels * frames));
  return v;
}

class WhisperGraphsTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_;
  testing::LogCapture log_;
};

TEST_F(WhisperGraphsTest, StepsThroughTheCacheMatchOnePromptPassOverTheWholeSequence) {
  Tiny t;
  t.text_ctx = 16;
  t.dec_layers = 2;
  Loaded l(whisper_test::write_gguf(t, dir_ / "m.gguf"));
  ASSERT_EQ(l.status, 0) << log_.all();
  for (bool flash : {true, false}) {
    for (ggml_type kv : {GGML_TYPE_F32, GGML_TYPE_F16}) {
      SCOPED_TRACE(std::string(flash ? "flash " : "explicit ") + ggml_type_name(kv));
      l.s().flash_dec = flash;
      Decode dec(l);
      dec.encode(seeded_mel(t.n_mels, t.frames), t.frames, kv);
      const std::vector<int32_t> ids{whisper_test::kSot, whisper_test::kEn, whisper_test::kTranscribe, 1000, 2000,
                                     3000};
      const auto whole = dec.prompt(ids);
      const double tol = kv == GGML_TYPE_F32 ? 1e-4 : 2e-2;
      dec.prompt({ids.begin(), ids.begin() + 3});
      EXPECT_LT(max_diff(dec.step(ids[3], 3), whole[3]), tol);
      EXPECT_LT(max_diff(dec.step(ids[4], 4), whole[4]), tol);
      dec.prompt({ids.begin(), ids.begin() + 3});
      const auto fixed = dec.fixed_steps({ids[3], ids[4], ids[5]}, 3, 16);
      EXPECT_LT(max_diff(fixed[0], whole[3]), tol);
      EXPECT_LT(max_diff(fixed[1], whole[4]), tol);
      EXPECT_LT(max_diff(fixed[2], whole[5]), tol);
    }
  }
}

}  // namespace
}  // namespace transcribe::whisper

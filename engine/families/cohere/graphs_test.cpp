#include "engine/families/cohere/graphs.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/core/conformer.h"
#include "engine/core/dump_testutil.h"
#include "engine/core/frontend_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/families/cohere/cohere_testutil.h"

namespace transcribe::cohere {
namespace {

using cohere_test::Loaded;
using cohere_test::Tiny;

std::vector<float> values(const nlohmann::json& j) { return j["data"].get<std::vector<float>>(); }

double worst(const std::vector<float>& got, const std::vector<float>& want) {
  EXPECT_EQ(got.size(), want.size());
  double w = 0.0;
  for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
    const double d = std::abs(static_cast<double>(got[i]) - want[i]);
    if (!(d <= w)) w = d;
  }
  return w;
}

// Drives the graphs of a loaded model the way a run does, reading back what a run does not.
class Drive {
 public:
  explicit Drive(const Loaded& l) : s_(l.s()), m_(l.m()) {
    sched_ = ggml_backend_sched_new(const_cast<ggml_backend_t*>(m_.plan.backends.data()), nullptr,
                                    static_cast<int>(m_.plan.backends.size()), 16384, false, true);
  }
  ~Drive() {
    ggml_backend_sched_free(sched_);
    if (ctx_ != nullptr) ggml_free(ctx_);
  }

  // The encoder output [H, T] for a band-major mel matrix.
  std::vector<float> encode(const std::vector<float>& mel, int frames) {
    fresh();
    const EncoderGraph e = build_encoder_graph(ctx_, m_.w, m_.hp, frames, GGML_TYPE_F32, s_.flash_enc, "CPU");
    EXPECT_NE(e.graph, nullptr);
    if (e.graph == nullptr) return {};
    std::vector<float> inv, table;
    fill_position_table(m_.hp.enc_d_model, (e.pos->ne[1] + 1) / 2, inv, table);
    testutil::compute_graph(sched_, e.graph, [&] {
      ggml_backend_tensor_set(e.mel, mel.data(), 0, ggml_nbytes(e.mel));
      ggml_backend_tensor_set(e.pos, table.data(), 0, ggml_nbytes(e.pos));
    });
    t_ = static_cast<int>(e.out->ne[1]);
    return testutil::tensor_values(e.out);
  }

  // Cross keys and values from an encoder output, then the raw logits of every prompt row.
  std::vector<float> prompt(const std::vector<float>& enc, const std::vector<int32_t>& ids, bool flash) {
    cache_.free();
    EXPECT_TRUE(kv_cache_init(cache_, m_.plan.primary, m_.hp.dec_max_position, t_, m_.hp.dec_d_model,
                              m_.hp.dec_n_layers, GGML_TYPE_F32));
    fresh();
    const CrossKvGraph c = build_cross_kv_graph(ctx_, m_.w, m_.hp, cache_, t_);
    testutil::compute_graph(sched_, c.graph,
                            [&] { ggml_backend_tensor_set(c.enc_in, enc.data(), 0, enc.size() * sizeof(float)); });
    fresh();
    const auto n = static_cast<int>(ids.size());
    const DecoderGraph g = build_decoder_graph_kv(ctx_, m_.w, m_.hp, cache_, n, 0, t_, false, flash);
    EXPECT_NE(g.graph, nullptr);
    std::vector<int32_t> pos(ids.size());
    for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
    std::vector<float> mask(static_cast<size_t>(n * n), 0.0f);
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) mask[static_cast<size_t>(i * n + j)] = -1e9f;
    testutil::compute_graph(sched_, g.graph, [&] {
      ggml_backend_tensor_set(g.token_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
      ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
      ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    });
    return testutil::tensor_values(g.logits_raw);
  }

  ggml_context* fresh() {
    if (ctx_ != nullptr) ggml_free(ctx_);
    ggml_init_params ip{8 << 20, nullptr, true};
    ctx_ = ggml_init(ip);
    return ctx_;
  }
  CohereKvCache& cache() { return cache_; }

 private:
  CohereSession& s_;
  const CohereModel& m_;
  ggml_backend_sched_t sched_ = nullptr;
  ggml_context* ctx_ = nullptr;
  CohereKvCache cache_;
  int t_ = 0;
};

class CohereGraphs : public ::testing::Test {
 protected:
  testkit::TempDir dir_;
  testing::LogCapture log_;
};

// The torch reference (tools/reference/cohere_reference.py) from the same log-mel input:
// its query biases and batch norms unfolded, its attention by explicit distances.
TEST_F(CohereGraphs, EncoderAndPromptPassMatchTheReference) {
  Loaded l(cohere_test::write_gguf(cohere_test::from_reference(), dir_ / "ref.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  const auto mel = frontend_testdata::read_matrix("mel_constant_per_feature_512.bin");
  ASSERT_EQ(mel.rows, 128);
  const auto& ref = cohere_test::reference();
  Drive drive(l);
  const std::vector<float> enc = drive.encode(mel.values, mel.cols);
  EXPECT_EQ(enc.size(), static_cast<size_t>(24 * 13));
  EXPECT_LE(worst(enc, values(ref["encoder_out"])), 1e-4);
  const auto prompt = ref["params"]["prompt"].get<std::vector<int32_t>>();
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash" : "plain");
    EXPECT_LE(worst(drive.prompt(enc, prompt, flash), values(ref["prompt_logits"])), 1e-4);
  }
}

TEST(CoherePositionTable, RowsRunFromTheLastPositionDownThroughZero) {
  std::vector<float> inv, table;
  fill_position_table(8, 3, inv, table);
  ASSERT_EQ(table.size(), 5u * 8u);
  const float* middle = table.data() + 2 * 8;  // position 0
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(middle[2 * k], 0.0f);
    EXPECT_EQ(middle[2 * k + 1], 1.0f);
  }
  EXPECT_FLOAT_EQ(table[0], std::sin(2.0f));  // row 0 is position 2, f_0 = 1
  EXPECT_FLOAT_EQ(table[4 * 8], std::sin(-2.0f));
  EXPECT_FLOAT_EQ(table[2], std::sin(2.0f * std::exp(-9.2103405f * 2 / 8)));
}

TEST_F(CohereGraphs, BuildersShapeTheirInputsAndRefuseWhatTheyCannotBuild) {
  Tiny t;
  Loaded l(cohere_test::write_gguf(t, dir_ / "tiny.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  const CohereModel& m = l.m();
  Drive drive(l);
  ASSERT_TRUE(kv_cache_init(drive.cache(), m.plan.primary, 16, 4, m.hp.dec_d_model, m.hp.dec_n_layers, GGML_TYPE_F16));

  const DecoderGraph prompt = build_decoder_graph_kv(drive.fresh(), m.w, m.hp, drive.cache(), 10, 0, 4, true, true);
  ASSERT_NE(prompt.causal_mask, nullptr);
  EXPECT_EQ(prompt.causal_mask->ne[0], 10);
  EXPECT_EQ(prompt.causal_mask->ne[1], 10);
  EXPECT_NE(prompt.argmax, nullptr);
  const DecoderGraph one = build_decoder_graph_kv(drive.fresh(), m.w, m.hp, drive.cache(), 1, 12, 4, true, true);
  EXPECT_NE(one.graph, nullptr);
  EXPECT_EQ(one.causal_mask, nullptr);
  // A block that would run past the cache is refused, not written over the next layer's rows.
  EXPECT_EQ(build_decoder_graph_kv(drive.fresh(), m.w, m.hp, drive.cache(), 10, 7, 4, true, true).graph, nullptr);
  EXPECT_TRUE(
      log_.contains(TRANSCRIBE_LOG_ERROR, "cohere decoder_kv: n_past=7 + n_tokens=10 exceeds kv_cache.n_ctx=16"));

  const StepGraph step = build_step_graph(drive.fresh(), m.w, m.hp, drive.cache(), 16, 4, true);
  EXPECT_NE(step.graph, nullptr);
  EXPECT_EQ(step.mask->ne[0], 16);
  EXPECT_EQ(step.mask->type, GGML_TYPE_F16);
  EXPECT_EQ(step.kv_idx->type, GGML_TYPE_I64);
  const StepGraph wide = build_step_graph(drive.fresh(), m.w, m.hp, drive.cache(), 17, 4, true);
  EXPECT_EQ(wide.graph, nullptr);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "cohere step: max_n_kv=17 exceeds kv_cache.n_ctx=16"));

  CohereHParams other = m.hp;
  other.fe_num_mels = 80;
  EXPECT_EQ(build_encoder_graph(drive.fresh(), m.w, other, 100, GGML_TYPE_F32, true, "CPU").graph, nullptr);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR,
                            "cohere encoder: unsupported geometry subsampling_factor=8 num_mels=80 (only 8/128 implemented)"));
  EXPECT_EQ(build_cross_kv_graph(drive.fresh(), m.w, m.hp, drive.cache(), 0).graph, nullptr);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "cohere cross_kv: invalid arg"));
}

}  // namespace
}  // namespace transcribe::cohere

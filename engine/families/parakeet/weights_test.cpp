#include "engine/families/parakeet/weights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/f16_matvec.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/families/parakeet/decoder.h"
#include "engine/families/parakeet/load_testutil.h"
#include "engine/families/parakeet/tiny_model_for_tests.h"
#include "tests/testkit/testkit.h"

namespace transcribe::parakeet {
namespace {

using parakeet_test::TinyModel;
using parakeet_test::TinyOptions;

class ParakeetWeightsTest : public parakeet_test::LoadFixture {
 protected:
  static std::vector<float> read(const ggml_tensor* t) {
    std::vector<float> v;
    EXPECT_EQ(read_tensor_to_f32(t, v), TRANSCRIBE_OK);
    return v;
  }
};

std::vector<float> row(const std::vector<float>& m, size_t r, size_t width) {
  return {m.begin() + static_cast<std::ptrdiff_t>(r * width), m.begin() + static_cast<std::ptrdiff_t>((r + 1) * width)};
}

TEST_F(ParakeetWeightsTest, BatchNormFoldMatchesReference) {
  std::ifstream in(testkit::fixture("parakeet/bn_fold.json"));
  ASSERT_TRUE(in.good());
  nlohmann::json fx;
  in >> fx;
  auto data = [&](const char* name) { return fx["tensors"][name]["data"].get<std::vector<float>>(); };
  const size_t d = fx["params"]["d"];
  const std::vector<float> gamma = data("gamma"), beta = data("beta"), mean = data("mean"), var = data("var");

  TinyOptions o;
  o.n_layers = 2;
  TinyModel t(o);
  for (size_t l = 0; l < 2; ++l) {
    const std::string b = "enc.blocks." + std::to_string(l) + ".conv.bn.";
    const std::vector<int64_t> ne = {static_cast<int64_t>(d)};
    t.values(b + "weight", ne, row(gamma, l, d));
    t.values(b + "bias", ne, row(beta, l, d));
    t.values(b + "running_mean", ne, row(mean, l, d));
    t.values(b + "running_var", ne, row(var, l, d));
  }
  Model m;
  ASSERT_EQ(load(t, m), TRANSCRIBE_OK) << log_.all();
  const std::vector<float> scale = data("scale"), shift = data("shift");
  for (size_t l = 0; l < 2; ++l) {
    const ParakeetBlock& b = pk(m).weights.blocks[l];
    ASSERT_NE(b.view.conv_bn_scale, nullptr);
    ASSERT_EQ(b.view.conv_bn_scale->type, GGML_TYPE_F32);
    const std::vector<float> got_scale = read(b.view.conv_bn_scale), got_shift = read(b.view.conv_bn_shift);
    const std::vector<float> want_scale = row(scale, l, d), want_shift = row(shift, l, d);
    for (size_t i = 0; i < d; ++i) {
      EXPECT_NEAR(got_scale[i], want_scale[i], 2e-6f * std::max(1.0f, std::fabs(want_scale[i]))) << l << "/" << i;
      EXPECT_NEAR(got_shift[i], want_shift[i], 2e-6f * std::max(1.0f, std::fabs(want_shift[i]))) << l << "/" << i;
    }
  }
}

TEST_F(ParakeetWeightsTest, LayerNormModelsAndOptionalBiases) {
  Model m;
  TinyOptions ln;
  ln.conv_norm = "layer_norm";
  ASSERT_EQ(load(TinyModel(ln), m), TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(pk(m).weights.blocks[0].bn_mean, nullptr);
  EXPECT_EQ(pk(m).weights.blocks[0].view.conv_bn_scale, nullptr);
  EXPECT_EQ(pk(m).bn_ctx, nullptr);

  // Biases in the file are ignored without use_bias...
  TinyOptions with_bias;
  with_bias.use_bias = true;
  TinyModel extra(with_bias);
  extra.boolean("stt.parakeet.encoder.use_bias", false);
  ASSERT_EQ(load(extra, m), TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(pk(m).weights.blocks[0].view.q.b, nullptr);

  // ...and looked up with it.
  ASSERT_EQ(load(TinyModel(with_bias), m), TRANSCRIBE_OK) << log_.all();
  const ParakeetBlock& b = pk(m).weights.blocks[0];
  EXPECT_NE(b.view.q.b, nullptr);
  EXPECT_NE(b.view.conv_pw1.b, nullptr);
  EXPECT_EQ(b.view.conv_pw1.b->ne[0], 16);

  TinyModel missing(with_bias);
  missing.tensors.erase("enc.blocks.0.ff2.linear1.bias");
  EXPECT_EQ(load(missing, m), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "parakeet: missing tensor \"enc.blocks.0.ff2.linear1.bias\""));
}

TEST_F(ParakeetWeightsTest, TypeChecksFollowTheTensorKind) {
  Model m;
  TinyModel t;
  t.tensor("enc.blocks.0.norm_ff1.weight", GGML_TYPE_F16, {8});
  EXPECT_EQ(load(t, m), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR,
                            "parakeet: tensor \"enc.blocks.0.norm_ff1.weight\" type mismatch: expected one of {f32}, "
                            "got f16"));
  TinyModel q;
  q.tensor("enc.pre_encode.conv.0.weight", GGML_TYPE_Q8_0, {3, 3, 1, 4});
  EXPECT_EQ(load(q, m), TRANSCRIBE_ERR_GGUF);
}

TEST_F(ParakeetWeightsTest, SubsampledWidthFollowsTheAttentionStyle) {
  ParakeetHParams hp;
  hp.fe_num_mels = 128;
  EXPECT_EQ(subsampled_freq_bins(hp) * 256, 4096);
  hp.att_context_style = att_chunked_limited;
  EXPECT_EQ(subsampled_freq_bins(hp) * 256, 4352);

  // The tiny model's causal pre-encode output is 3 bins wide, the regular one 2.
  Model m;
  TinyOptions causal;
  causal.style = "chunked_limited";
  ASSERT_EQ(load(TinyModel(causal), m), TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(pk(m).weights.pre.out.w->ne[0], 3 * 4);
  TinyModel wrong(causal);
  wrong.f32("enc.pre_encode.out.weight", {2 * 4, 8});
  EXPECT_EQ(load(wrong, m), TRANSCRIBE_ERR_GGUF);
}

TEST_F(ParakeetWeightsTest, F16PointwiseWeightsArePromotedOnTheCpu) {
  TinyOptions o;
  o.conv_type = GGML_TYPE_F16;
  Model m;
  ASSERT_EQ(load(TinyModel(o), m), TRANSCRIBE_OK) << log_.all();
  const ParakeetBlock& b = pk(m).weights.blocks[0];
  EXPECT_EQ(b.view.conv_pw1.w->type, GGML_TYPE_F32);
  EXPECT_EQ(b.view.conv_pw2.w->type, GGML_TYPE_F32);
  EXPECT_EQ(b.view.conv_dw.w->type, GGML_TYPE_F16);
  EXPECT_NE(pk(m).promoted_buffer, nullptr);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_INFO, "parakeet: promoted 2 conv pointwise weights from F16 → F32 for CPU backend"));
}

TEST_F(ParakeetWeightsTest, HostDecoderHoldsTheFileValues) {
  TinyOptions o;
  o.pred_layers = 2;
  TinyModel t(o);
  std::vector<float> embed(4 * 6);
  for (size_t i = 0; i < embed.size(); ++i) embed[i] = 0.01f * static_cast<float>(i);
  t.values("pred.embed.weight", {4, 6}, embed);
  Model m;
  ASSERT_EQ(load(t, m), TRANSCRIBE_OK) << log_.all();
  const HostDecoderWeights& hd = pk(m).host_decoder;
  EXPECT_EQ(hd.kind, head_tdt);
  EXPECT_EQ(hd.predictor.embed, embed);  // row per token
  ASSERT_EQ(hd.predictor.layers.size(), 2u);
  EXPECT_EQ(read(hd.predictor.layers[1].wh_t), read(pk(m).weights.transducer.layers[1].wh));
  EXPECT_EQ(read(hd.joint.enc_t.w), read(pk(m).weights.transducer.joint_enc.w));
  EXPECT_EQ(read(hd.joint.out_t.b), read(pk(m).weights.transducer.joint_out.b));
  EXPECT_TRUE(hd.joint.out_b.empty());

  TinyOptions c;
  c.head = "ctc";
  ASSERT_EQ(load(TinyModel(c), m), TRANSCRIBE_OK) << log_.all();
  const HostDecoderWeights& ctc = pk(m).host_decoder;
  EXPECT_EQ(ctc.kind, head_ctc);
  EXPECT_EQ(ctc.ctc_n_classes, 6);
  EXPECT_EQ(ctc.ctc_blank, 5);
  EXPECT_EQ(ctc.ctc_d_enc, 8);
  EXPECT_EQ(ctc.ctc_w, read(pk(m).weights.ctc.w));
  EXPECT_FALSE(ctc.predictor.ready);
  EXPECT_TRUE(ctc.durations.empty());
}

// F16 predictor matrices stay F16 where the CPU's one-column F16 kernel multiplies them
// by the F32 states: a step gives the F32 predictor's states, summed in another order.
TEST_F(ParakeetWeightsTest, F16PredictorStepsLikeItsF32Copy) {
  TinyOptions o;
  o.linear_type = GGML_TYPE_F16;
  o.pred_hidden = 40;  // two 16-value steps and a part of one
  o.pred_layers = 2;
  Model m;
  ASSERT_EQ(load(TinyModel(o), m), TRANSCRIBE_OK) << log_.all();
  const HostPredictor& f16 = pk(m).host_decoder.predictor;
  ASSERT_TRUE(f16.ready);
  HostPredictor f32;
  f32.hidden = f16.hidden;
  f32.vocab = f16.vocab;
  f32.embed = f16.embed;
  for (size_t l = 0; l < f16.layers.size(); ++l) {
    const HostLstmLayer& src = f16.layers[l];
    EXPECT_EQ(src.wx_t->type, f16_matvec::available() ? GGML_TYPE_F16 : GGML_TYPE_F32);
    EXPECT_EQ(read(src.wx_t), read(pk(m).weights.transducer.layers[l].wx));
    HostLstmLayer& layer = f32.layers.emplace_back();
    layer.wx = read(src.wx_t);
    layer.wh = read(src.wh_t);
    layer.bias = read(src.bias_t);
  }
  ASSERT_TRUE(upload_predictor(f32));
  ASSERT_EQ(f32.layers[0].wx_t->type, GGML_TYPE_F32);
  PredGraph a, b;
  build_pred_graph(a, f16, 2);
  build_pred_graph(b, f32, 2);
  ASSERT_TRUE(a.ready && b.ready);
  LstmState in, out_a, out_b;
  in.reset(2, o.pred_hidden);
  out_a.reset(2, o.pred_hidden);
  out_b.reset(2, o.pred_hidden);
  for (size_t l = 0; l < 2; ++l) {
    for (int i = 0; i < o.pred_hidden; ++i) {
      in.h[l][static_cast<size_t>(i)] = std::sin(0.3f * static_cast<float>(i + 7 * l));
      in.c[l][static_cast<size_t>(i)] = std::cos(0.2f * static_cast<float>(i));
    }
  }
  std::vector<float> scratch;
  for (const int32_t token : {-1, 0, 3}) {
    predictor_step_ggml(f16, a, token, in, out_a, scratch);
    predictor_step_ggml(f32, b, token, in, out_b, scratch);
    for (size_t l = 0; l < 2; ++l) {
      for (size_t i = 0; i < out_a.h[l].size(); ++i) {
        EXPECT_NEAR(out_a.h[l][i], out_b.h[l][i], 1e-5f) << "token " << token << ", layer " << l << ", " << i;
        EXPECT_NEAR(out_a.c[l][i], out_b.c[l][i], 1e-5f) << "token " << token << ", layer " << l << ", " << i;
      }
    }
  }
}

TEST_F(ParakeetWeightsTest, QuantisedJointOutputIsDequantised) {
  TinyOptions o;
  o.joint_hidden = 32;  // a Q8_0 row holds whole blocks of 32
  TinyModel t(o);
  const int64_t j = 32, n = 6 + 5;
  std::vector<float> values(static_cast<size_t>(j * n));
  for (size_t i = 0; i < values.size(); ++i) values[i] = std::sin(0.37f * static_cast<float>(i));
  std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q8_0, j) * static_cast<size_t>(n));
  ggml_quantize_chunk(GGML_TYPE_Q8_0, values.data(), q.data(), 0, n, j, nullptr);
  t.bytes("joint.out.weight", GGML_TYPE_Q8_0, {j, n}, q);
  Model m;
  ASSERT_EQ(load(t, m), TRANSCRIBE_OK) << log_.all();
  const HostJoint& joint = pk(m).host_decoder.joint;
  ASSERT_EQ(joint.out_t.w->type, GGML_TYPE_F32);
  const std::vector<float> got = read(joint.out_t.w);
  std::vector<float> want(values.size());
  ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q.data(), want.data(), static_cast<int64_t>(want.size()));
  EXPECT_EQ(got, want);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(got[i], values[i], 0.01f) << i;
}

TEST_F(ParakeetWeightsTest, CtcHeadNeedsTwoOrMoreClasses) {
  TinyOptions o;
  o.head = "ctc";
  Model m;
  TinyModel one(o);
  one.f32("head.ctc.weight", {1, 8, 1});
  one.f32("head.ctc.bias", {1});
  EXPECT_EQ(load(one, m), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "parakeet: head.ctc.weight vocab+1 (=1) must be > 1"));

  TinyModel none(o);
  none.tensors.erase("head.ctc.weight");
  EXPECT_EQ(load(none, m), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "parakeet: missing tensor \"head.ctc.weight\""));

  TinyModel bias(o);
  bias.f32("head.ctc.bias", {5});
  EXPECT_EQ(load(bias, m), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "parakeet: tensor \"head.ctc.bias\" shape mismatch"));
}

TEST(ParakeetReadTensor, RefusesNullAndTypesWithoutConversion) {
  testing::LogCapture log;
  std::vector<float> out;
  EXPECT_EQ(read_tensor_to_f32(nullptr, out), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "parakeet decoder: read_tensor_to_f32: null tensor"));
}

}  // namespace
}  // namespace transcribe::parakeet

#include "engine/core/model_loader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/core/log_capture_for_tests.h"

namespace {

using transcribe::testing::LogCapture;
namespace w = transcribe::weights;

// A context of tensor descriptions only: lookups read names, types and sizes.
struct Tensors {
  Tensors() {
    ggml_init_params ip{8 * ggml_tensor_overhead() + 256, nullptr, true};
    ctx.reset(ggml_init(ip));
    ggml_set_name(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4), "norm.weight");
    ggml_set_name(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 3), "norm.bias");
    ggml_set_name(ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q8_0, 32, 3), "proj.weight");
    ggml_set_name(ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 3), "proj.bias");
    ggml_set_name(ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F16, 3, 1, 4), "enc.blocks.2.conv.weight");
  }
  std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx{nullptr, &ggml_free};
};

TEST(Finder, LooksUpByTypeAndShapeAndStopsAtTheFirstFailure) {
  LogCapture log;
  Tensors t;
  w::Finder f(t.ctx.get(), "fam");
  ggml_tensor* pw = nullptr;
  ggml_tensor* pb = nullptr;
  f.linear(pw, pb, "proj", 32, 3);
  ASSERT_NE(pw, nullptr);
  ASSERT_NE(pb, nullptr);
  ggml_tensor* conv = nullptr;
  f.layer(conv, "enc.blocks.%d.conv.weight", 2, w::conv_types(), {3, 1, 4});
  EXPECT_NE(conv, nullptr);
  EXPECT_EQ(f.conv(std::string(w::LayerName("enc.blocks.", 2, "conv.weight")), {3, 1, 4}), conv);
  EXPECT_TRUE(f.ok());

  // A quantised matrix is no F32 vector, and the bias is shorter than the weight.
  ggml_tensor* nw = nullptr;
  ggml_tensor* nb = pb;
  f.norm(nw, nb, "norm", 4);
  EXPECT_NE(nw, nullptr);
  EXPECT_EQ(nb, nullptr);
  EXPECT_FALSE(f.ok());
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: tensor \"norm.bias\" shape mismatch"));

  // After a failure nothing more is looked up, and slots keep what they held.
  log.clear();
  EXPECT_EQ(f.f32("norm.weight", {4}), nullptr);
  ggml_tensor* kept = pw;
  f.vec(kept, "proj.bias", 3);
  EXPECT_EQ(kept, pw);
  EXPECT_TRUE(log.records().empty());
}

TEST(Finder, ReportsAMissingTensorAndAWrongType) {
  LogCapture log;
  Tensors t;
  w::Finder missing(t.ctx.get(), "fam");
  EXPECT_EQ(missing.matrix("nope.weight", {4}), nullptr);
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: missing tensor \"nope.weight\""));
  w::Finder wrong(t.ctx.get(), "fam");
  EXPECT_EQ(wrong.f32("proj.weight", {32, 3}), nullptr);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: tensor \"proj.weight\" type mismatch"));
}

}  // namespace

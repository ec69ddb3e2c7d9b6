#include "engine/families/medasr/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/core/fixture_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/families/medasr/medasr_testutil.h"

namespace transcribe::medasr {
namespace {

using medasr_test::Loaded;
using medasr_test::Tiny;

using MedAsrLoad = testutil::TinyModelTest<Tiny, &medasr_test::write_gguf>;

TEST_F(MedAsrLoad, LoadsWithTheFamilyCapabilitiesAndFoldedBatchNorms) {
  Tiny t;
  t.fill["enc.blocks.1.conv_bn.running_var"] = 0.0f;
  Loaded l(write(t));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  EXPECT_STREQ(transcribe_model_arch_string(l.model), "medasr");
  EXPECT_EQ(l.m().variant, "medasr");
  EXPECT_EQ(l.m().caps.max_audio_ms, 60000);
  EXPECT_EQ(l.m().caps.max_timestamp_kind, 4);
  EXPECT_EQ(l.m().caps.supports_translate, 0);
  EXPECT_EQ(l.m().features & 0x08, 0x08);
  // Layer 1's variance is 0: its scale is γ / √1e-5 and its shift β − μ · scale.
  std::vector<float> g(8), beta(8), mu(8);
  const auto& w = l.m().w;
  ggml_backend_tensor_get(ggml_get_tensor(l.m().weights_ctx, "enc.blocks.1.conv_bn.weight"), g.data(), 0, 32);
  ggml_backend_tensor_get(ggml_get_tensor(l.m().weights_ctx, "enc.blocks.1.conv_bn.bias"), beta.data(), 0, 32);
  ggml_backend_tensor_get(ggml_get_tensor(l.m().weights_ctx, "enc.blocks.1.conv_bn.running_mean"), mu.data(), 0, 32);
  ASSERT_EQ(w.bn_scale.size(), 2u);
  for (size_t c = 0; c < 8; ++c) {
    const float scale = g[c] / std::sqrt(1e-5f);
    EXPECT_FLOAT_EQ(w.bn_scale[1][c], scale);
    EXPECT_NEAR(w.bn_shift[1][c], beta[c] - mu[c] * scale, 1e-3f * std::abs(scale));
  }
  // The frontend's filterbank is the file's, turned band-major.
  std::vector<float> fb(8 * 257);
  ggml_backend_tensor_get(w.mel_filterbank, fb.data(), 0, fb.size() * sizeof(float));
  const auto& banks = l.m().frontend->config().mel_filterbank;
  ASSERT_EQ(banks.size(), fb.size());
  EXPECT_EQ(banks[3 * 257 + 100], fb[100 * 8 + 3]);
}

TEST_F(MedAsrLoad, FrameTimingFollowsHopAndRate) {
  struct Case {
    int hop, rate, max_pos;
    int64_t per_frame, max_ms;
  };
  for (const Case& c : {Case{160, 16000, 1500, 40, 60000}, Case{320, 16000, 100, 80, 8000},
                        Case{160, 16000, 0, 40, 0}, Case{0, 16000, 1500, 0, 0}, Case{160, 0, 1500, 0, 0}}) {
    MedAsrHParams h;
    h.fe_hop_length = c.hop;
    h.fe_sample_rate = c.rate;
    h.max_pos_emb = c.max_pos;
    h.sub_stride = 2;
    h.sub_n_layers = 2;
    EXPECT_EQ(medasr_ms_per_encoder_frame(h), c.per_frame) << c.hop << "@" << c.rate;
    EXPECT_EQ(medasr_max_audio_ms(h), c.max_ms) << c.hop << "@" << c.rate;
  }
  MedAsrHParams h;
  h.sub_kernel = 3;
  h.sub_stride = 2;
  for (auto [t, want] : {std::pair{1, 0}, {6, 0}, {7, 1}, {100, 24}}) EXPECT_EQ(medasr_encoder_frames(h, t), want) << t;
}

TEST_F(MedAsrLoad, RefusesBadFilesWithTheReason) {
  using Case = testutil::Refusal<Tiny>;
  auto key = [](const std::string& k, int v) {
    return [=](Tiny& t) { t.keys = [=](testkit::GgufBuilder& b) { b.kv(k, GGUF_TYPE_UINT32, v); }; };
  };
  const std::vector<Case> cases = {
      {"three subsampling layers", key("stt.medasr.encoder.sub_n_layers", 3),
       "medasr: unsupported subsampling shape (n_layers=3, stride=2) — only 2 stride-2 convs implemented"},
      {"stride 1", key("stt.medasr.encoder.sub_stride", 1), "unsupported subsampling shape (n_layers=2, stride=1)"},
      {"rope type",
       [](Tiny& t) { t.keys = [](testkit::GgufBuilder& b) { b.str("stt.medasr.encoder.rope_type", "linear"); }; },
       "medasr: unsupported rope_type=linear (expected default)"},
      {"heads", [](Tiny& t) { t.heads = 3; }, "invariant hidden % n_heads != 0 (hidden=8, n_heads=3)"},
      {"no heads", [](Tiny& t) { t.heads = 0; }, "(hidden=8, n_heads=0)"},
      // The first projection reads the frontend's rows, so both widths must agree.
      {"mel widths", [](Tiny& t) { t.mel_bins = 10; }, "num_mel_bins (10) must equal frontend num_mels (8)"},
      {"unused key missing", [](Tiny& t) { t.drop_keys.insert("stt.frontend.mel_norm"); }, "stt.frontend.mel_norm"},
      {"running variance missing", [](Tiny& t) { t.omit_tensor = "enc.blocks.1.conv_bn.running_var"; },
       "enc.blocks.1.conv_bn.running_var"},
  };
  expect_refused(cases);
}

TEST_F(MedAsrLoad, FoldingChecksItsCatalog) {
  MedAsrHParams h;
  h.n_layers = 2;
  h.hidden = 8;
  MedAsrWeights w;
  w.blocks.resize(1);
  EXPECT_EQ(fuse_batch_norm(h, w), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "raw BN catalog size 1 != n_layers 2"));
  w.blocks.resize(2);
  EXPECT_EQ(fuse_batch_norm(h, w), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "missing raw BN tensor at layer 0"));
  h.n_layers = 0;
  EXPECT_EQ(fuse_batch_norm(h, w), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace transcribe::medasr

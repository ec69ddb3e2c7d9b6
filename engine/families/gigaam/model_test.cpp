#include "engine/families/gigaam/model.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/core/fixture_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/families/gigaam/gigaam_testutil.h"

namespace transcribe::gigaam {
namespace {

using gigaam_test::Tiny;

using Refusal = testutil::Refusal<Tiny>;

TEST(GigaamLoad, RefusesBadFilesWithStatus4AndTheReason) {
  const auto u32 = GGUF_TYPE_UINT32;
  auto key = [](const char* k, gguf_type type, double v) {
    return [=](Tiny& t) { t.keys = [=](testkit::GgufBuilder& b) { b.kv(k, type, v); }; };
  };
  auto u32_keys = [](std::vector<std::pair<std::string, double>> kvs) {
    return [=](Tiny& t) {
      t.keys = [=](testkit::GgufBuilder& b) {
        for (const auto& [k, v] : kvs) b.kv(k, GGUF_TYPE_UINT32, v);
      };
    };
  };
  auto text_key = [](const char* k, const char* v) {
    return [=](Tiny& t) { t.keys = [=](testkit::GgufBuilder& b) { b.str(k, v); }; };
  };
  const std::vector<Refusal> cases = {
      {"capitalised head kind", text_key("stt.gigaam.head_kind", "RNNT"),
       "gigaam: unsupported stt.gigaam.head_kind=RNNT"},
      {"no heads", u32_keys({{"stt.gigaam.encoder.d_model", 768}, {"stt.gigaam.encoder.n_heads", 0}}),
       "gigaam: invariant d_model % n_heads != 0 (d_model=768, n_heads=0)"},
      {"predictor and joint disagree",
       u32_keys({{"stt.gigaam.predictor.vocab", 1025}, {"stt.gigaam.joint.num_classes", 1024}}),
       "gigaam: pred_vocab (1025) != joint_n_classes (1024)"},
      {"no joint classes", u32_keys({{"stt.gigaam.predictor.vocab", 0}, {"stt.gigaam.joint.num_classes", 0}}),
       "gigaam: joint.num_classes (0) must be at least 1"},
      {"other attention", text_key("stt.gigaam.encoder.self_attention_model", "rel_pos"),
       "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
      {"transform of 0", key("stt.frontend.n_fft", u32, 0), "gigaam: unusable frontend sizes"},
      {"hop of 0", key("stt.frontend.hop_length", u32, 0), "gigaam: unusable frontend sizes"},
      {"window longer than the transform", key("stt.frontend.win_length", u32, 401), "gigaam: unusable frontend sizes"},
      {"features and bands disagree", key("stt.gigaam.encoder.feat_in", u32, 5),
       "gigaam: encoder.feat_in (5) != frontend.num_mels (4)"},
      {"even conv kernel", key("stt.gigaam.encoder.conv_kernel", u32, 4), "must be odd"},
      {"even subsampling kernel", key("stt.gigaam.encoder.subs_kernel_size", u32, 4), "must be odd"},
      {"odd head width", [](Tiny& t) { t.d = 6; }, "gigaam: head_dim (3) must be even"},
      {"deep predictor", key("stt.gigaam.predictor.n_layers", u32, 2), "gigaam: predictor.n_layers=2 unsupported"},
      {"log clamp stored as double", key("stt.frontend.log_clamp_min", GGUF_TYPE_FLOAT64, 1e-9),
       "gigaam: required KV \"stt.frontend.log_clamp_min\" missing or wrong type"},
      {"missing window", [](Tiny& t) { t.omit_tensor = "frontend.window"; }, "gigaam: missing tensor \"frontend.window\""},
      {"F16 LSTM bias", [](Tiny& t) { t.lstm_bias_type = GGML_TYPE_F16; },
       "gigaam: tensor \"pred.lstm.0.bias\" type mismatch"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    Tiny t;
    c.edit(t);
    const std::string path = gigaam_test::write_model(t);
    testing::LogCapture log;
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << log.all();
  }
}

TEST(GigaamLoad, UnknownHeadKindReadsNoEncoderKey) {
  testkit::GgufBuilder b;
  b.arch("gigaam")
      .str("stt.gigaam.head_kind", "rnn-t")
      .str("tokenizer.ggml.model", "unigram")
      .str_arr("tokenizer.ggml.tokens", gigaam_test::pieces(3));
  testkit::TempDir dir;
  const auto path = b.write(dir / "m.gguf").string();
  testing::LogCapture log;
  transcribe_model* model = nullptr;
  EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "gigaam: unsupported stt.gigaam.head_kind=rnn-t"));
  EXPECT_FALSE(log.contains(TRANSCRIBE_LOG_ERROR, "stt.gigaam.encoder")) << log.all();
}

TEST(GigaamLoad, CtcFileNeedsNoPredictorAndGetsTheFamilyDefaults) {
  Tiny t;
  t.ctc = true;
  t.keys = [](testkit::GgufBuilder& b) { b.kv("stt.capability.translate", GGUF_TYPE_BOOL, 1); };
  gigaam_test::Loaded l(gigaam_test::write_model(t));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  EXPECT_EQ(l.m().variant, "gigaam-v3-e2e-rnnt");
  EXPECT_EQ(l.m().caps.max_audio_ms, 25000);
  EXPECT_EQ(l.m().caps.max_timestamp_kind, 4);
  EXPECT_EQ(l.m().caps.supports_translate, 1);
  EXPECT_EQ(l.m().hp.head_kind, kHeadCtc);
  EXPECT_EQ(l.m().w.transducer.embed, nullptr);
  EXPECT_EQ(l.m().host.ctc_w.size(), static_cast<size_t>(t.d * t.classes));
  EXPECT_TRUE(l.m().host.embed.empty());
}

TEST(GigaamLoad, QuantisedLstmWeightIsDequantisedForTheHost) {
  Tiny t;
  t.lstm_wx_type = GGML_TYPE_Q8_0;
  gigaam_test::Loaded l(gigaam_test::write_steered(t));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  EXPECT_EQ(l.m().w.transducer.layers[0].wx->type, GGML_TYPE_Q8_0);
  const auto& wx = l.m().host.lstm_wx[0];
  const size_t H = static_cast<size_t>(t.pred_hidden);
  ASSERT_EQ(wx.size(), 4 * H * H);
  EXPECT_NEAR(wx[(2 * H + 3) * H + 3], 5.0f, 0.01f);
  EXPECT_EQ(wx[(2 * H + 3) * H + 4], 0.0f);
  EXPECT_TRUE(l.m().host.ctc_w.empty());
}

}  // namespace
}  // namespace transcribe::gigaam

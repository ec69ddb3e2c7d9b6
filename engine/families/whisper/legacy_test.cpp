#include "engine/families/whisper/legacy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/core/capabilities_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/families/whisper/whisper_testutil.h"

namespace transcribe::whisper {
namespace {

using whisper_test::Loaded;
using whisper_test::Tiny;

// Small widths and contexts with a legacy file's required mel count and vocabulary.
Tiny legacy_tiny(int enc_layers, int dec_layers, int n_mels, int n_vocab) {
  Tiny t;
  t.enc_layers = enc_layers;
  t.dec_layers = dec_layers;
  t.n_mels = n_mels;
  t.n_vocab = n_vocab;
  t.frames = 16;  // audio context 8
  t.text_ctx = 8;
  return t;
}

class WhisperLegacyTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const testkit::LegacyWhisperWriter& w) { return w.write(dir_ / "model.bin"); }
  testkit::TempDir dir_;
  testing::LogCapture log_;
};

TEST_F(WhisperLegacyTest, LargeV3LayoutOfSpecialTokensAndLanguages) {
  Loaded l(write(whisper_test::legacy_writer(legacy_tiny(32, 32, 128, 51866))));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  const WhisperModel& m = l.m();
  EXPECT_EQ(m.variant, "whisper-large-v3");
  ASSERT_EQ(m.lang_codes.size(), 100u);
  EXPECT_EQ(m.lang_codes.back(), "yue");
  EXPECT_EQ(m.lang_tokens.front(), 50259);
  EXPECT_EQ(m.lang_tokens.back(), 50358);
  EXPECT_EQ(m.hp.translate_token_id, 50359);
  EXPECT_EQ(m.hp.transcribe_token_id, 50360);
  EXPECT_EQ(m.hp.prev_sot_token_id, 50362);
  EXPECT_EQ(m.vocab.find("<|nospeech|>"), 50363);
  EXPECT_EQ(m.hp.no_timestamps_token_id, 50364);
  EXPECT_EQ(m.vocab.find("<|0.00|>"), 50365);
  EXPECT_EQ(m.vocab.find("<|yue|>"), 50358);
  EXPECT_EQ(m.hp.suppress_tokens.size(), 88u);
  EXPECT_EQ(m.hp.begin_suppress_tokens, (std::vector<int32_t>{220, 50257}));
  EXPECT_EQ(m.hp.fe_n_samples, 480000);
  EXPECT_EQ(m.hp.enc.ffn_dim, 64);
  const transcribe_capabilities caps = testutil::capabilities_of(l.model);
  EXPECT_EQ(caps.n_languages, 100);
  EXPECT_TRUE(caps.supports_translate);
  // Convolution biases stored as [1, d] are one-dimensional.
  EXPECT_EQ(ggml_n_dims(m.w.conv1.b), 1);
  EXPECT_EQ(m.w.conv1.b->ne[0], 16);
  ASSERT_TRUE(m.frontend.has_value());
  EXPECT_EQ(m.frontend->config().window_samples, hann_periodic(400));
}

TEST_F(WhisperLegacyTest, VariantsByLayerCountsAndVocabulary) {
  struct Case {
    int enc, dec, mels, vocab;
    const char* variant;
  };
  for (const Case& c : {Case{32, 4, 80, 51865, "whisper-large-v3-turbo"}, Case{32, 2, 80, 51865, "whisper-large"},
                        Case{6, 1, 80, 51864, "whisper-base.en"}, Case{3, 1, 80, 51865, "whisper"}}) {
    SCOPED_TRACE(c.variant);
    Loaded l(write(whisper_test::legacy_writer(legacy_tiny(c.enc, c.dec, c.mels, c.vocab))));
    ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
    EXPECT_EQ(l.m().variant, c.variant);
  }
}

TEST_F(WhisperLegacyTest, EnglishOnlyAndMultilingualSpecialPieces) {
  {
    Loaded l(write(whisper_test::legacy_writer(legacy_tiny(4, 1, 80, 51864))));
    ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
    const WhisperModel& m = l.m();
    EXPECT_EQ(m.variant, "whisper-tiny.en");
    EXPECT_EQ(m.lang_codes, std::vector<std::string>{"en"});
    EXPECT_TRUE(m.lang_tokens.empty());
    EXPECT_EQ(m.hp.transcribe_token_id, -1);
    EXPECT_EQ(m.hp.translate_token_id, -1);
    EXPECT_EQ(m.vocab.find("<|translate|>"), -1);
    EXPECT_EQ(m.vocab.find("<|endoftext|>"), 50256);
    EXPECT_EQ(m.hp.no_timestamps_token_id, 50362);
    EXPECT_FALSE(m.caps.supports_language_detect);
    EXPECT_FALSE(m.caps.supports_translate);
  }
  Loaded l(write(whisper_test::legacy_writer(legacy_tiny(4, 1, 80, 51865))));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(l.m().lang_codes.size(), 99u);
  EXPECT_EQ(l.m().lang_codes.back(), "su");
  EXPECT_EQ(l.m().vocab.find("<|30.00|>"), 51864);
}

TEST_F(WhisperLegacyTest, RefusesIncompleteExtraDuplicateAndMismatchedFiles) {
  const Tiny t = legacy_tiny(1, 1, 80, 51865);
  Tiny missing = t;
  missing.omit_tensor = "dec.final_norm.bias";
  struct Case {
    const char* what;
    std::function<void(testkit::LegacyWhisperWriter&)> bend;
    transcribe_status want;
    transcribe_log_level level;
    const char* message;
  };
  const Case cases[] = {
      {"an extra tensor", [](auto& w) { w.tensor_f32("decoder.proj_out.weight", {16}, std::vector<float>(16, 0.0f)); },
       TRANSCRIBE_ERR_GGUF, TRANSCRIBE_LOG_INFO, "unconsumed .bin tensor \"decoder.proj_out.weight\""},
      {"a missing tensor", [&](auto& w) { w = whisper_test::legacy_writer(missing); }, TRANSCRIBE_ERR_GGUF,
       TRANSCRIBE_LOG_ERROR, "\"decoder.ln.bias\" (canonical \"dec.final_norm.bias\")"},
      {"a repeated tensor", [](auto& w) { w.tensors.push_back(w.tensors.front()); }, TRANSCRIBE_ERR_GGUF,
       TRANSCRIBE_LOG_ERROR, "duplicate tensor"},
      // Widths that differ would load and then fail inside the first cross-attention.
      {"audio and text widths differ", [](auto& w) { w.n_text_state = 32; }, TRANSCRIBE_ERR_GGUF, TRANSCRIBE_LOG_ERROR,
       "n_audio_state (16) != n_text_state (32)"},
      // A vocabulary that is not Whisper's sends the file to the Parakeet reader, which
      // refuses it too.
      {"not a Whisper vocabulary", [](auto& w) { w.n_vocab = 40000; }, TRANSCRIBE_ERR_UNSUPPORTED_ARCH,
       TRANSCRIBE_LOG_ERROR, "neither a Whisper geometry (n_vocab=40000, expected 51864..51866) nor a Parakeet TDT "
                             "geometry ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    auto w = whisper_test::legacy_writer(t);
    c.bend(w);
    Loaded l(write(w));
    EXPECT_EQ(l.status, c.want);
    EXPECT_EQ(l.model, nullptr);
    EXPECT_TRUE(log_.contains(c.level, c.message)) << log_.all();
  }
}

TEST(WhisperHann, PeriodicWindow) {
  const auto w = hann_periodic(4);
  ASSERT_EQ(w.size(), 4u);
  EXPECT_FLOAT_EQ(w[0], 0.0f);
  EXPECT_FLOAT_EQ(w[1], 0.5f);
  EXPECT_FLOAT_EQ(w[2], 1.0f);
  EXPECT_FLOAT_EQ(w[3], 0.5f);
  EXPECT_TRUE(hann_periodic(0).empty());
}

}  // namespace
}  // namespace transcribe::whisper

// The tiny model of tools/reference/gigaam_reference.py against its reference features,
// encoder rows and greedy tokens of both heads.
#include "engine/core/reference_testutil.h"
#include "engine/families/gigaam/graphs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/families/gigaam/gigaam_testutil.h"

namespace transcribe::gigaam {
namespace {

class GigaamReference : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    transcribe::testutil::read_reference("gigaam", fx_);
    if (HasFatalFailure()) return;
  }

  std::string write(bool ctc) {
    const auto& p = fx_["params"];
    gigaam_test::Tiny t;
    t.ctc = ctc;
    t.d = p["d"];
    t.heads = p["heads"];
    t.layers = p["layers"];
    t.ff = p["ff"];
    t.conv_kernel = p["conv_kernel"];
    t.subs_kernel = p["subs_kernel"];
    t.mels = p["mels"];
    t.n_fft = p["n_fft"];
    t.win = p["win"];
    t.hop = p["hop"];
    t.classes = p["classes"];
    t.pred_hidden = p["pred_hidden"];
    t.joint_hidden = p["joint_hidden"];
    testkit::GgufBuilder b;
    gigaam_test::add_keys(b, t);
    b.str_arr("tokenizer.ggml.tokens", fx_["pieces"].get<std::vector<std::string>>());
    for (const char* group : {"encoder_weights", ctc ? "ctc_weights" : "rnnt_weights"}) {
      transcribe::testutil::add_weights(fx_[group], b);
    }
    return b.write(dir_ / (ctc ? "ctc.gguf" : "rnnt.gguf")).string();
  }

  testkit::TempDir dir_;
  nlohmann::json fx_;
};

TEST_P(GigaamReference, FeaturesEncoderRowsAndTokensMatch) {
  const bool ctc = GetParam();
  gigaam_test::Loaded l(write(ctc));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  ASSERT_EQ(l.run(fx_["audio"].get<std::vector<float>>()), TRANSCRIBE_OK);

  const auto mel = fx_["mel"].get<std::vector<float>>();
  ASSERT_EQ(l.s().mel_host.size(), mel.size());
  for (size_t i = 0; i < mel.size(); ++i) EXPECT_NEAR(l.s().mel_host[i], mel[i], 1e-3) << "mel " << i;
  const auto enc = fx_["rnnt.encoded"].get<std::vector<float>>();
  ASSERT_EQ(l.s().encoded_host.size(), enc.size());
  for (size_t i = 0; i < enc.size(); ++i) EXPECT_NEAR(l.s().encoded_host[i], enc[i], 1e-4) << "encoded " << i;

  const auto& want = fx_[ctc ? "ctc" : "rnnt"];
  const auto ids = want["ids"].get<std::vector<int32_t>>();
  const auto frames = want["frames"].get<std::vector<int64_t>>();
  ASSERT_EQ(transcribe_n_tokens(l.session), static_cast<int32_t>(ids.size()));
  for (int32_t i = 0; i < transcribe_n_tokens(l.session); ++i) {
    transcribe_token t;
    transcribe_token_init(&t);
    ASSERT_EQ(transcribe_get_token(l.session, i, &t), TRANSCRIBE_OK);
    EXPECT_EQ(t.id, ids[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(t.t0_ms, frames[static_cast<size_t>(i)] * 40) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(BothHeads, GigaamReference, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Ctc" : "Rnnt"; });

}  // namespace
}  // namespace transcribe::gigaam

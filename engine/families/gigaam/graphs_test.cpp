// The tiny model of tools/reference/gigaam_reference.py against its reference features,
// encoder rows and greedy tokens of both heads.
#include "engine/core/reference_testutil.h"
#include "engine/families/gigaam/graphs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/families/gigaam/gigaam_testutil.h"

namespace transcribe::gigaam {
namespace {

class GigaamReference : public testutil::ReferenceTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { testutil::read_reference("gigaam", fx_); }

  std::string write(bool ctc) {
    const auto& p = params();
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
      testutil::add_weights(fx_[group], b);
    }
    return b.write(dir_ / (ctc ? "ctc.gguf" : "rnnt.gguf")).string();
  }
};

TEST_P(GigaamReference, FeaturesEncoderRowsAndTokensMatch) {
  const bool ctc = GetParam();
  gigaam_test::Loaded l(write(ctc));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  ASSERT_EQ(l.run(fx_["audio"].get<std::vector<float>>()), TRANSCRIBE_OK);

  testutil::expect_near_all(l.s().mel_host, fx_["mel"].get<std::vector<float>>(), 1e-3f, "mel");
  testutil::expect_near_all(l.s().encoded_host, fx_["rnnt.encoded"].get<std::vector<float>>(), 1e-4f, "encoded");

  const auto& want = fx_[ctc ? "ctc" : "rnnt"];
  const auto ids = want["ids"].get<std::vector<int32_t>>();
  const auto frames = want["frames"].get<std::vector<int64_t>>();
  const auto toks = testutil::tokens_of(l.session);
  ASSERT_EQ(toks.size(), ids.size());
  for (size_t i = 0; i < toks.size(); ++i) {
    EXPECT_EQ(toks[i].id, ids[i]) << i;
    EXPECT_EQ(toks[i].t0, frames[i] * 40) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(BothHeads, GigaamReference, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Ctc" : "Rnnt"; });

}  // namespace
}  // namespace transcribe::gigaam

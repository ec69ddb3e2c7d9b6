// The tiny reference model of tools/reference/moonshine_streaming_reference.py: encoder,
// adapter, first-step logits and greedy tokens against an independent computation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/core/reference_testutil.h"
#include "engine/core/result_views_testutil.h"
#include "engine/families/moonshine/graphs.h"
#include "engine/families/moonshine_streaming/moonshine_streaming_testutil.h"
#include "engine/families/moonshine_streaming/run.h"

namespace {

using namespace transcribe::msst_test;

using transcribe::testutil::expect_near_all;

class MoonshineStreamingReference : public transcribe::testutil::ReferenceTest {
 protected:
  void SetUp() override {
    transcribe::testutil::read_reference("moonshine_streaming", fx_);
    if (HasFatalFailure()) return;
    const auto& p = params();
    Tiny t;
    t.frame_len = p["frame_len"];
    t.e = p["e"];
    t.enc_heads = p["enc_heads"];
    t.enc_head_dim = p["enc_head_dim"];
    t.enc_layers = p["enc_layers"];
    t.enc_ffn = p["enc_ffn"];
    t.windows = p["windows"].get<std::vector<double>>();
    t.d = p["d"];
    t.dec_heads = p["dec_heads"];
    t.dec_layers = p["dec_layers"];
    t.dec_ffn = p["dec_ffn"];
    t.vocab = p["vocab"];
    t.max_pos = p["max_pos"];
    t.start = p["start"];
    t.eos = p["eos"];
    t.adapter_proj = true;
    const auto pieces = fx_["pieces"].get<std::vector<std::string>>();
    t.keys = [pieces](testkit::GgufBuilder& b) { b.str_arr("tokenizer.ggml.tokens", pieces); };
    testkit::GgufBuilder b;
    transcribe::msst_test::add_keys(b, t);
    transcribe::testutil::add_weights(fx_["weights"], b);
    path_ = b.write(dir_ / "reference.gguf").string();
    audio_ = values("audio");
    tokens_ = fx_["tokens"].get<std::vector<int32_t>>();
  }

  std::vector<float> audio_;
  std::vector<int32_t> tokens_;
};

TEST_F(MoonshineStreamingReference, EncoderAdapterLogitsAndTokensMatch) {
  Loaded m(path_);
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  const transcribe_status want = fx_["truncated"].get<bool>() ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash" : "plain");
    auto& s = m.s();
    s.flash_enc = s.flash_dec = flash;
    std::vector<float> enc, adapted;
    int32_t t = 0;
    ASSERT_EQ(mss::encode_window_to_host(s, m.m(), audio_.data(), static_cast<int>(audio_.size()), false, enc, t),
              TRANSCRIBE_OK);
    expect_near_all(enc, fx_["enc_final"].get<std::vector<float>>(), 1e-4f, "enc.final");
    ASSERT_EQ(mss::apply_adapter_window(s, m.m(), enc.data(), t, 0, false, adapted), TRANSCRIBE_OK);
    expect_near_all(adapted, fx_["adapter_out"].get<std::vector<float>>(), 1e-4f, "adapter.out");

    ASSERT_EQ(m.run(audio_), want);
    EXPECT_EQ(transcribe::testutil::ids_of(m.s().tokens), tokens_);

    // The first step's raw logits over the cross cache the run left.
    const auto first = transcribe::moonshine_test::first_step(s, m.m().w.dec, m.m().dec_hp, t, flash);
    ASSERT_EQ(first.logits.size(), static_cast<size_t>(m.m().hp.vocab_size));
    expect_near_all(first.logits, fx_["first_logits"].get<std::vector<float>>(), 1e-4f, "first-step logits");
  }
}

// A stream of the reference clip (whole encoder frames) ends on the same tokens.
TEST_F(MoonshineStreamingReference, StreamEndsOnTheSameTokens) {
  Loaded m(path_);
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  const auto* arch = m.m().arch;
  const auto e = transcribe::msst_test::stream_ext(0);
  transcribe_stream_params p{sizeof p, &e};
  ASSERT_EQ(arch->stream_begin(m.session, nullptr, &p), TRANSCRIBE_OK);
  for (size_t at = 0; at < audio_.size(); at += 50) {
    const int n = static_cast<int>(std::min<size_t>(50, audio_.size() - at));
    ASSERT_EQ(arch->stream_feed(m.session, audio_.data() + at, n, nullptr), TRANSCRIBE_OK);
  }
  ASSERT_EQ(arch->stream_finalize(m.session, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe::testutil::ids_of(m.s().tokens), tokens_);
}

}  // namespace

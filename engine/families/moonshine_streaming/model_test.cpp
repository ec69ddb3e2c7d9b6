#include "engine/families/moonshine_streaming/model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/families/moonshine_streaming/moonshine_streaming_testutil.h"

namespace {

using namespace transcribe::msst_test;
const std::string P = "stt.moonshine_streaming.";

// Reads only the keys of a file written with the standard keys plus `edit`.
transcribe_status read_keys(const std::function<void(testkit::GgufBuilder&)>& edit, mss::MoonshineStreamingHParams& hp,
                            Tiny t = {}) {
  testkit::TempDir dir;
  testkit::GgufBuilder b;
  t.keys = edit;
  transcribe::msst_test::add_keys(b, t);
  const auto path = b.write(dir / "keys.gguf");
  gguf_init_params ip{true, nullptr};
  gguf_context* ctx = gguf_init_from_file(path.c_str(), ip);
  const transcribe_status st = mss::read_moonshine_streaming_hparams(ctx, hp);
  gguf_free(ctx);
  return st;
}

struct KeyCase {
  const char* what;
  std::function<void(testkit::GgufBuilder&)> edit;
  std::optional<std::string> error;  // none: accepted
};

TEST(MoonshineStreamingModel, KeyChecks) {
  const auto u32 = GGUF_TYPE_UINT32;
  auto enc = [&](int d, int heads, int hd) {
    return [=](testkit::GgufBuilder& b) {
      b.kv(P + "encoder.d_model", u32, d).kv(P + "encoder.n_heads", u32, heads).kv(P + "encoder.head_dim", u32, hd);
      b.kv(P + "encoder_hidden_size", u32, d);
    };
  };
  const std::vector<KeyCase> cases = {
      {"8 heads of 32 inside 320", enc(320, 8, 32), std::nullopt},
      {"8 heads of 32 in 256", enc(256, 8, 32), std::nullopt},
      {"8 heads of 32 over 192", enc(192, 8, 32),
       "moonshine_streaming: encoder d_model (192) < n_heads (8) * head_dim (32)"},
      {"decoder 288 as 9 x 32",
       [&](testkit::GgufBuilder& b) {
         b.kv(P + "decoder.d_model", u32, 288).kv(P + "decoder.n_heads", u32, 9).kv(P + "decoder.head_dim", u32, 32);
       },
       std::nullopt},
      {"decoder 288 as 8 x 32",
       [&](testkit::GgufBuilder& b) {
         b.kv(P + "decoder.d_model", u32, 288).kv(P + "decoder.n_heads", u32, 8).kv(P + "decoder.head_dim", u32, 32);
       },
       "moonshine_streaming: decoder d_model (288) != n_heads (8) * head_dim (32)"},
      {"11 windows for 6 layers",
       [&](testkit::GgufBuilder& b) {
         b.kv(P + "encoder.n_layers", u32, 6).arr(P + "encoder.sliding_windows", u32, std::vector<double>(11, 4));
       },
       "moonshine_streaming: encoder.sliding_windows length 11 != 2 * n_layers (6)"},
      {"float windows",
       [&](testkit::GgufBuilder& b) { b.arr(P + "encoder.sliding_windows", GGUF_TYPE_FLOAT32, {3, 2, 2, 2}); },
       "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows array element type is not u32/i32 "
       "(got 6)"},
      {"window below 1", [&](testkit::GgufBuilder& b) { b.arr(P + "encoder.sliding_windows", u32, {3, 0, 2, 2}); },
       "sliding_windows[1]=0 must be at least 1"},
      {"rotary factor 1", [&](testkit::GgufBuilder& b) { b.kv(P + "partial_rotary_factor", GGUF_TYPE_FLOAT32, 1.0); },
       std::nullopt},
      {"rotary factor 0", [&](testkit::GgufBuilder& b) { b.kv(P + "partial_rotary_factor", GGUF_TYPE_FLOAT32, 0.0); },
       "invalid partial_rotary_factor=0 (expected (0, 1])"},
      {"rotary factor 1.01",
       [&](testkit::GgufBuilder& b) { b.kv(P + "partial_rotary_factor", GGUF_TYPE_FLOAT32, 1.01); },
       "invalid partial_rotary_factor=1.01"},
      {"unset token id", [&](testkit::GgufBuilder& b) { b.kv(P + "pad_token_id", u32, 4294967295.0); },
       "moonshine_streaming: special token IDs must be set"},
      {"start token past the vocabulary",
       [&](testkit::GgufBuilder& b) { b.kv(P + "decoder_start_token_id", u32, 16); },
       "decoder_start_token_id (16) and eos_token_id (2) must be below vocab_size (16)"},
      {"end token past the vocabulary", [&](testkit::GgufBuilder& b) { b.kv(P + "eos_token_id", u32, 40); },
       "must be below vocab_size"},
      {"tied head", [&](testkit::GgufBuilder& b) { b.kv(P + "decoder.tie_word_embeddings", GGUF_TYPE_BOOL, 1); },
       "tie_word_embeddings=true is not supported"},
      {"hidden size disagrees", [&](testkit::GgufBuilder& b) { b.kv(P + "encoder_hidden_size", u32, 8); },
       "encoder_hidden_size (8) disagrees with encoder.d_model (16)"},
      {"mistyped kv heads", [&](testkit::GgufBuilder& b) { b.kv(P + "encoder.n_kv_heads", GGUF_TYPE_FLOAT32, 2); },
       "moonshine_streaming: KV stt.moonshine_streaming.encoder.n_kv_heads has wrong type"},
      {"frame_len 0", [&](testkit::GgufBuilder& b) { b.kv(P + "encoder.frame_len", u32, 0); },
       "invalid encoder frame_len=0"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    mss::MoonshineStreamingHParams hp;
    const transcribe_status st = read_keys(c.edit, hp);
    if (!c.error) {
      EXPECT_EQ(st, TRANSCRIBE_OK) << log.all();
    } else {
      EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF);
      EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, *c.error)) << log.all();
    }
  }
}

TEST(MoonshineStreamingModel, DefaultsOfTheOptionalKeys) {
  mss::MoonshineStreamingHParams hp;
  ASSERT_EQ(read_keys({}, hp), TRANSCRIBE_OK);
  EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 0.8f);
  EXPECT_FLOAT_EQ(hp.cmvn_eps, 1e-6f);
  EXPECT_EQ(hp.encoder_hidden_size, hp.enc.d_model);
  EXPECT_EQ(hp.enc.n_kv_heads, hp.enc.n_heads);
  EXPECT_FALSE(hp.adapter_has_proj);
  EXPECT_TRUE(hp.cap_streaming);
  EXPECT_EQ(hp.sliding_windows, (std::vector<int32_t>{3, 2, 2, 2}));
}

TEST(MoonshineStreamingModel, LoadsTinyFilesWithAndWithoutProjection) {
  Tiny plain;
  Tiny proj;
  proj.e = 8;
  proj.enc_heads = 2;
  proj.enc_head_dim = 4;
  proj.adapter_proj = true;
  proj.keys = [](testkit::GgufBuilder& b) { b.str("stt.variant", "tiny-proj"); };
  {
    Loaded m(transcribe::msst_test::write_model(plain));
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    EXPECT_EQ(m.m().variant, "moonshine-streaming");
    EXPECT_EQ(m.m().w.adapter_proj, nullptr);
    EXPECT_NE(m.m().w.dec.lm_head, m.m().w.dec.token_embd);
    EXPECT_EQ(m.m().caps.max_audio_ms, 64 * 4 * 8 * 1000 / 16000);  // 64 positions of four 8-sample frames
    EXPECT_EQ(m.m().caps.supports_streaming, 1);
    EXPECT_EQ(m.m().arch->run_validate, nullptr);
    EXPECT_NE(m.m().arch->stream_feed, nullptr);
  }
  {
    Loaded m(transcribe::msst_test::write_model(proj));
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    EXPECT_EQ(m.m().variant, "tiny-proj");
    EXPECT_NE(m.m().w.adapter_proj, nullptr);
  }
  {
    proj.omit_tensor = "adapter.proj.weight";
    LogCapture log;
    Loaded m(transcribe::msst_test::write_model(proj));
    EXPECT_EQ(m.status, TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(m.model, nullptr);
  }
  {
    // Without the flag the widths may differ at load; the adapter refuses them at run time.
    Tiny wide = plain;
    wide.e = 8;
    wide.enc_head_dim = 4;
    Loaded m(transcribe::msst_test::write_model(wide));
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    LogCapture log;
    EXPECT_EQ(m.run(transcribe::msst_test::audio(320)), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "enc_h (8) != dec_h (16) but adapter_has_proj=false"));
  }
  {
    Tiny off = plain;
    off.keys = [](testkit::GgufBuilder& b) { b.kv("stt.capability.streaming", GGUF_TYPE_BOOL, 0); };
    Loaded m(transcribe::msst_test::write_model(off));
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    EXPECT_EQ(m.m().caps.supports_streaming, 0);
  }
}

}  // namespace

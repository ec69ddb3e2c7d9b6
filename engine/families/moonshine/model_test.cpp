#include "engine/families/moonshine/model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/capabilities_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/core/scratch_file_testutil.h"
#include "engine/families/moonshine/moonshine_testutil.h"

namespace {

using namespace transcribe::moonshine_test;
using transcribe::testing::LogCapture;

struct LoadFault {
  const char* what;
  std::function<void(Tiny&)> change;
  std::string message;
  bool tensors = true;  // false: a file of keys only (the checks fail before any tensor)
};

TEST(MoonshineLoad, MalformedFilesAreRefusedWithTheirReason) {
  const std::vector<LoadFault> cases = {
      {"layer count stored as INT32",
       [](Tiny& t) { t.keys = [](auto& b) { b.kv("stt.moonshine.encoder.n_layers", GGUF_TYPE_INT32, 2); }; },
       "moonshine: required KV \"stt.moonshine.encoder.n_layers\" missing or wrong type"},
      {"encoder heads that do not split the width",
       [](Tiny& t) { t.enc_heads = 3; },
       "moonshine: encoder d_model (16) not divisible by n_heads (3)", false},
      {"empty vocabulary",
       [](Tiny& t) { t.keys = [](auto& b) { b.kv("stt.moonshine.decoder.vocab_size", GGUF_TYPE_UINT32, 0); }; },
       "moonshine: decoder hparams must be positive", false},
      {"decoder narrower than the encoder",
       [](Tiny& t) { t.keys = [](auto& b) { b.kv("stt.moonshine.decoder.d_model", GGUF_TYPE_UINT32, 8); }; },
       "moonshine: encoder d_model (16) != decoder d_model (8); cross-attention would mismatch", false},
      {"last stem channel count differs from the width",
       [](Tiny& t) {
         t.d = 320;
         t.channels = {320, 640, 256};
       },
       "moonshine: conv stem channels [320, 640, 256] disagree with enc_d_model=320", false},
      {"unset token id",
       [](Tiny& t) { t.keys = [](auto& b) { b.kv("stt.moonshine.pad_token_id", GGUF_TYPE_UINT32, 4294967295.0); }; },
       "moonshine: special token IDs must be set"},
      {"start token outside the vocabulary",
       [](Tiny& t) { t.start = t.vocab; },
       "moonshine: decoder_start_token_id (24) and eos_token_id (2) must be below vocab_size (24)"},
      {"end-of-stream token outside the vocabulary",
       [](Tiny& t) { t.eos = 1000; },
       "moonshine: decoder_start_token_id (1) and eos_token_id (1000) must be below vocab_size (24)"},
      {"zero kernel",
       [](Tiny& t) { t.kernels = {10, 0, 3}; },
       "moonshine: conv stem kernel sizes and strides must be positive (kernel_sizes=[10, 0, 3], strides=[5, 2, 2])",
       false},
      {"zero stride",
       [](Tiny& t) { t.strides = {5, 2, 0}; },
       "moonshine: conv stem kernel sizes and strides must be positive (kernel_sizes=[10, 3, 3], strides=[5, 2, 0])",
       false},
      {"two stem entries",
       [](Tiny& t) { t.kernels = {10, 3}; },
       "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=2, strides=3)", false},
      {"stem array of floats",
       [](Tiny& t) { t.stem_array_type = GGUF_TYPE_FLOAT32; },
       "moonshine: KV stt.moonshine.conv_stem.channels array element type is not u32/i32 (got 6)", false},
      {"rotary factor above one",
       [](Tiny& t) { t.partial_rotary_factor = 1.01f; },
       "moonshine: invalid partial_rotary_factor=1.01 (expected (0, 1])"},
      {"rotary factor zero",
       [](Tiny& t) { t.partial_rotary_factor = 0.0f; },
       "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
      {"optional key of the wrong type",
       [](Tiny& t) {
         t.keys = [](auto& b) { b.kv("stt.moonshine.pad_head_dim_to_multiple_of", GGUF_TYPE_INT32, 64); };
       },
       "moonshine: KV stt.moonshine.pad_head_dim_to_multiple_of has wrong type"},
      {"two-group norm",
       [](Tiny& t) {
         t.keys = [](auto& b) { b.kv("stt.moonshine.conv_stem.groupnorm_num_groups", GGUF_TYPE_UINT32, 2); };
       },
       "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
      {"decoder activation",
       [](Tiny& t) { t.keys = [](auto& b) { b.str("stt.moonshine.decoder.activation", "gelu"); }; },
       "moonshine: only \"silu\" decoder activation is supported (got \"gelu\")"},
      {"fewer key/value heads (stored, never used)",
       [](Tiny& t) { t.keys = [](auto& b) { b.kv("stt.moonshine.decoder.n_kv_heads", GGUF_TYPE_UINT32, 1); }; },
       ""},
  };
  for (const LoadFault& c : cases) {
    SCOPED_TRACE(c.what);
    Tiny t;
    c.change(t);
    std::string path;
    if (c.tensors) {
      path = transcribe::moonshine_test::write_model(t);
    } else {
      testkit::GgufBuilder b;
      transcribe::moonshine_test::add_keys(b, t, transcribe::moonshine_test::pieces(t.vocab));
      path = b.write(transcribe::testutil::scratch_path()).string();
    }
    LogCapture log;
    transcribe_model* model = nullptr;
    const transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &model);
    if (c.message.empty()) {
      EXPECT_EQ(st, TRANSCRIBE_OK) << log.all();
    } else {
      EXPECT_EQ(st, TRANSCRIBE_ERR_GGUF);
      EXPECT_EQ(model, nullptr);
      EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << log.all();
    }
    transcribe_model_free(model);
  }
}

TEST(MoonshineLoad, MissingTensorIsNamed) {
  Tiny t;
  t.omit_tensor = "enc.conv.1.bias";
  const std::string path = transcribe::moonshine_test::write_model(t);
  LogCapture log;
  Loaded m(path);
  EXPECT_EQ(m.status, TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "moonshine: missing tensor \"enc.conv.1.bias\"")) << log.all();
}

// The stem arrays may be stored as UINT32 or INT32; both load and transcribe.
class StemArrayType : public ::testing::TestWithParam<gguf_type> {};

TEST_P(StemArrayType, LoadsAndRuns) {
  Tiny t;
  t.stem_array_type = GetParam();
  t.max_pos = 200;
  Loaded m(transcribe::moonshine_test::write_model(t));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_model_arch_string(m.model), "moonshine");
  EXPECT_EQ(m.m().hp.conv_kernel_sizes, (std::vector<int32_t>{10, 3, 3}));
  const transcribe_capabilities caps = transcribe::testutil::capabilities_of(m.model);
  EXPECT_EQ(caps.max_audio_ms, 50000);
  EXPECT_EQ(caps.native_sample_rate, 16000);
  EXPECT_EQ(caps.max_timestamp_kind, 0);
  EXPECT_EQ(m.m().features & 8, 8);
  m.s().kv_type = transcribe::KvCacheType::FamilyDefault;
  const transcribe_status st = m.run(transcribe::moonshine_test::audio(800));
  EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
}

INSTANTIATE_TEST_SUITE_P(Moonshine, StemArrayType, ::testing::Values(GGUF_TYPE_UINT32, GGUF_TYPE_INT32));

// Typed as a converter writes real models: F16 stem, Q8_0 projections and token table,
// F32 norms and biases.
TEST(MoonshineLoad, ConverterTypedModelLoadsAndDecodes) {
  Tiny t;
  t.d = 32;
  t.enc_ffn = 64;
  t.dec_ffn = 32;
  t.channels = {32, 48, 32};
  t.conv_type = GGML_TYPE_F16;
  t.linear_type = GGML_TYPE_Q8_0;
  Loaded m(transcribe::moonshine_test::write_model(t));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  EXPECT_EQ(m.m().w.token_embd->type, GGML_TYPE_Q8_0);
  EXPECT_EQ(m.m().w.conv0_w->type, GGML_TYPE_F16);
  const transcribe_status st = m.run(transcribe::moonshine_test::audio(1200));
  EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
  const std::string per_token = m.text();
  m.s().gpu_paths = true;
  EXPECT_EQ(m.run(transcribe::moonshine_test::audio(1200)), st);
  EXPECT_EQ(m.text(), per_token);
}

TEST(MoonshineDims, PartialRotaryAndHeadPadding) {
  struct Case {
    int d, heads, pad;
    float factor;
    int head_dim, padded, rot;
  };
  for (const Case& c : {Case{288, 8, 0, 0.9f, 36, 36, 32}, Case{37, 1, 0, 0.9f, 37, 37, 32},
                        Case{144, 2, 64, 0.9f, 72, 128, 64}, Case{16, 2, 0, 1.0f, 8, 8, 8},
                        Case{16, 2, 8, 0.5f, 8, 8, 4}}) {
    const auto h = transcribe::moonshine::head_dims(c.d, c.heads, c.pad, c.factor);
    EXPECT_EQ(h.head_dim, c.head_dim) << c.d;
    EXPECT_EQ(h.padded_head_dim, c.padded) << c.d;
    EXPECT_EQ(h.rot_dims, c.rot) << c.d;
  }
}

}  // namespace

#include "engine/core/reference_testutil.h"
#include "engine/families/moonshine/graphs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/blocks_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/families/moonshine/moonshine_testutil.h"
#include "ggml-backend.h"

namespace {

using namespace transcribe::moonshine_test;
using transcribe::testing::LogCapture;
namespace ms = transcribe::moonshine;

using transcribe::blocks_test::expect_near_all;

TEST(MoonshineEncoder, FrameCountsOfTheStem) {
  ms::MoonshineHParams hp;
  hp.conv_kernel_sizes = {100, 5, 3};
  hp.conv_strides = {50, 2, 2};
  EXPECT_EQ(ms::encoder_frames(hp, 16000), 78);  // 319, then 158, then 78
  EXPECT_LE(ms::encoder_frames(hp, 99), 0);
  EXPECT_EQ(ms::encoder_frames(hp, 500), 1);  // 9, then 3, then 1
  EXPECT_LE(ms::encoder_frames(hp, 499), 0);   // 7, then 2: shorter than the last kernel
  hp.conv_strides = {50, 2};
  EXPECT_LE(ms::encoder_frames(hp, 16000), 0);
}

TEST(MoonshineEncoder, RunsWithTheStemOfTheFileAndRefusesShortInput) {
  Tiny t;
  t.kernels = {100, 5, 3};
  t.strides = {50, 2, 2};
  t.enc_layers = t.dec_layers = 1;
  t.max_pos = 4;
  Loaded m(transcribe::moonshine_test::write_model(t));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  const transcribe_status st = m.run(transcribe::moonshine_test::audio(16000));
  EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
  EXPECT_EQ(m.s().enc_t, 78);
  EXPECT_EQ(m.s().enc_out.size(), size_t{16} * 78);

  LogCapture log;
  EXPECT_EQ(m.run(transcribe::moonshine_test::audio(99)), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                           "moonshine encoder: input too short (n_samples=99 produces T_enc<=0)"))
      << log.all();
  EXPECT_STREQ(transcribe_full_text(m.session), "");
}

// Heads of 72 padded to 128 compute what unpadded heads compute, on both attention forms.
TEST(MoonshineAttention, HeadPaddingChangesNothing) {
  Tiny t;
  t.d = 144;
  t.channels = {144, 20, 144};
  t.enc_layers = t.dec_layers = 1;
  t.max_pos = 6;
  const std::string plain = transcribe::moonshine_test::write_model(t);
  t.pad_multiple = 64;
  const std::string padded = transcribe::moonshine_test::write_model(t);
  Loaded a(plain), b(padded);
  ASSERT_EQ(a.status, TRANSCRIBE_OK);
  ASSERT_EQ(b.status, TRANSCRIBE_OK);
  EXPECT_EQ(b.m().hp.pad_head_dim_to_multiple_of, 64);
  const auto pcm = transcribe::moonshine_test::audio(900);
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash" : "plain");
    for (Loaded* l : {&a, &b}) l->s().flash_enc = l->s().flash_dec = flash;
    const transcribe_status st = a.run(pcm);
    EXPECT_EQ(b.run(pcm), st);
    expect_near_all(b.s().enc_out, a.s().enc_out, 1e-4f, "enc.final (padded)");
    EXPECT_EQ(b.text(), a.text());
  }
}

// The tiny reference model of tools/reference/moonshine_reference.py.
class MoonshineReference : public transcribe::testutil::ReferenceTest {
 protected:
  void SetUp() override {
    transcribe::testutil::read_reference("moonshine", fx_);
    if (HasFatalFailure()) return;
    const auto& p = params();
    Tiny t;
    t.d = p["d"];
    t.enc_heads = t.dec_heads = p["heads"];
    t.enc_layers = p["enc_layers"];
    t.dec_layers = p["dec_layers"];
    t.enc_ffn = p["enc_ffn"];
    t.dec_ffn = p["dec_ffn"];
    t.vocab = p["vocab"];
    t.max_pos = p["max_pos"];
    t.start = p["start"];
    t.eos = p["eos"];
    t.channels = p["channels"].get<std::vector<double>>();
    t.kernels = p["kernels"].get<std::vector<double>>();
    t.strides = p["strides"].get<std::vector<double>>();
    t.partial_rotary_factor = p["partial_rotary_factor"];
    testkit::GgufBuilder b;
    transcribe::moonshine_test::add_keys(b, t, fx_["pieces"].get<std::vector<std::string>>());
    transcribe::testutil::add_weights(fx_["weights"], b);
    path_ = b.write(dir_ / "reference.gguf").string();
    audio_ = values("audio");
  }

  std::vector<float> audio_;
};

TEST_F(MoonshineReference, EncoderLogitsAndGreedyTokensMatch) {
  Loaded m(path_);
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  const auto want_enc = fx_["enc_final"]["data"].get<std::vector<float>>();
  const transcribe_status want_status =
      fx_["truncated"].get<bool>() ? TRANSCRIBE_ERR_OUTPUT_TRUNCATED : TRANSCRIBE_OK;
  struct Path {
    const char* name;
    bool flash, step_graph;
  };
  for (const Path& p : {Path{"flash, per token", true, false}, Path{"plain, per token", false, false},
                        Path{"flash, step graph", true, true}, Path{"plain, step graph", false, true}}) {
    SCOPED_TRACE(p.name);
    m.s().flash_enc = m.s().flash_dec = p.flash;
    m.s().gpu_paths = p.step_graph;
    EXPECT_EQ(m.run(audio_), want_status);
    expect_near_all(m.s().enc_out, want_enc, 1e-4f, "enc.final");
    EXPECT_EQ(m.text(), fx_["text"].get<std::string>());
  }

  // The first decoder step's raw logits, over the cross cache the last run left.
  auto& s = m.s();
  ASSERT_TRUE(s.cache.cross_ready);
  const FirstStep first = first_step(s, m.m().w, m.m().hp, s.enc_t, true);
  ASSERT_FALSE(first.logits.empty());
  expect_near_all(first.logits, fx_["first_logits_raw"].get<std::vector<float>>(), 1e-4f, "dec.logits_raw");
  EXPECT_EQ(first.token, fx_["tokens"][0].get<int32_t>());
}

TEST_F(MoonshineReference, HalfPrecisionCacheKeepsTheTokens) {
  Loaded m(path_, /*kv_type=*/2);
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  m.run(audio_);
  EXPECT_EQ(m.s().cache.k_self->type, GGML_TYPE_F16);
  EXPECT_EQ(m.s().cache.v_cross->type, GGML_TYPE_F16);
  EXPECT_EQ(m.text(), fx_["text"].get<std::string>());
}

}  // namespace

namespace {

TEST_F(MoonshineReference, LockstepBatchDecodesTheReferenceTokens) {
  Loaded m(path_);
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  m.s().gpu_paths = true;
  const float* ptrs[2] = {audio_.data(), audio_.data()};
  const int lens[2] = {static_cast<int>(audio_.size()), static_cast<int>(audio_.size())};
  ASSERT_EQ(ms::arch.run_batch(m.session, ptrs, lens, 2, nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(m.s().batch_results.size(), size_t{2});
  for (const auto& r : m.s().batch_results) EXPECT_EQ(r.text, fx_["text"].get<std::string>());
}

}  // namespace

namespace {

using transcribe::testutil::read_f32;

// Dumps are switched on once per process, so a child process of this test program runs
// the reference model with them on and the test reads what it wrote.
TEST_F(MoonshineReference, DumpsOfARunMatchTheReference) {
  if (std::getenv("MOONSHINE_DUMP_CHILD") != nullptr) {
    Loaded m(path_);
    ASSERT_EQ(m.status, TRANSCRIBE_OK);
    m.run(audio_);
    EXPECT_EQ(m.text(), fx_["text"].get<std::string>());
    return;
  }
  testkit::TempDir dumps;
  const auto r = transcribe::testutil::rerun_with_dumps(dumps.path(), "MOONSHINE_DUMP_CHILD");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const char* name : {"enc.audio.in", "enc.conv1.out", "enc.groupnorm.out", "enc.conv2.out", "enc.conv3.out",
                           "enc.block.0.out", "enc.block.1.out", "dec.token_emb", "dec.embed_sum", "dec.block.0.out",
                           "dec.block.1.out", "dec.out_before_head", "dec.logits"}) {
    EXPECT_TRUE(std::filesystem::exists(dumps / (std::string(name) + ".f32"))) << name;
  }
  expect_near_all(read_f32(dumps / "enc.final.f32"), fx_["enc_final"]["data"].get<std::vector<float>>(), 1e-4f,
                  "enc.final dump");
  expect_near_all(read_f32(dumps / "dec.logits_raw.f32"), fx_["first_logits_raw"].get<std::vector<float>>(), 1e-4f,
                  "dec.logits_raw dump");
  const auto meta = nlohmann::json::parse(testkit::read_text(dumps / "enc.final.json"));
  EXPECT_EQ(meta["stage"], "encoder.final");
  EXPECT_EQ(read_f32(dumps / "enc.audio.in.f32"), audio_);
}

// The stem's columns for ggml's product: its im2col of the transposed frames, bit for bit,
// at every thread count, over the published convolutions' shapes, a last frame that
// leaves samples over, a single output frame and a stride of one.
TEST(MoonshineStem, ColumnsAreGgmlsIm2colOfTheTransposedFrames) {
  struct Case {
    const char* name;
    int64_t channels, frames, taps;
    int stride;
  };
  for (const Case c : {Case{"second_convolution", 288, 2750, 7, 3}, Case{"third_convolution", 576, 916, 3, 2},
                       Case{"frames_left_over", 16, 41, 5, 4}, Case{"one_output_frame", 8, 7, 7, 3},
                       Case{"stride_one", 3, 12, 3, 1}}) {
    transcribe::blocks_test::HostGraph g(size_t{256} << 20);
    std::vector<float> frames(static_cast<size_t>(c.channels * c.frames));
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<float>(i % 1000) * 0.001f - 0.3f;
    ggml_tensor* x = g.tensor({c.channels, c.frames}, frames);
    ggml_tensor* kernel = g.filled({c.taps, c.channels, 4}, 0.1f);
    ggml_tensor* got = ms::stem_columns(g.ctx(), x, kernel, c.stride);
    ASSERT_EQ(got->op, GGML_OP_CUSTOM) << c.name;
    ggml_tensor* want = ggml_im2col(g.ctx(), kernel, ggml_cont(g.ctx(), ggml_transpose(g.ctx(), x)), c.stride, 0, 0,
                                    0, 1, 0, false, GGML_TYPE_F32);
    ASSERT_EQ(got->ne[0], want->ne[0]) << c.name;
    ASSERT_EQ(got->ne[1], want->ne[1]) << c.name;
    transcribe::moonshine_test::expect_same_bits(g, want, got, {1, 2, 3, 5}, c.name);
  }
  // An F16 kernel, or frames that are not one contiguous matrix, take ggml's operation.
  transcribe::blocks_test::HostGraph g;
  ggml_tensor* x = g.filled({8, 20}, 0.5f);
  EXPECT_NE(ms::stem_columns(g.ctx(), x, g.filled({3, 8, 4}, 0.1f, GGML_TYPE_F16), 2)->op, GGML_OP_CUSTOM);
  ggml_tensor* strided = ggml_transpose(g.ctx(), g.filled({20, 8}, 0.5f));
  EXPECT_NE(ms::stem_columns(g.ctx(), strided, g.filled({3, 8, 4}, 0.1f), 2)->op, GGML_OP_CUSTOM);
}

// The decoder's SwiGLU over the two halves of fc1's output as they lie gives the floats of
// the copied halves' SiLU and product, at every thread count, for widths with and
// without a tail after whole SIMD steps and for one and several tokens.
TEST(MoonshineDecoder, SwigluOverTheHalvesGivesTheSeparateOperationsFloats) {
  for (const int64_t width : {1152, 24, 13, 7, 1}) {
    for (const int64_t tokens : {1, 3}) {
      transcribe::blocks_test::HostGraph g;
      std::vector<float> data(static_cast<size_t>(2 * width * tokens));
      for (size_t i = 0; i < data.size(); ++i) data[i] = std::sin(static_cast<float>(i) * 0.37f) * 6.0f;
      ggml_tensor* h = g.tensor({2 * width, tokens}, data);
      const size_t half = static_cast<size_t>(width) * sizeof(float);
      ggml_tensor* value = ggml_view_2d(g.ctx(), h, width, tokens, h->nb[1], 0);
      ggml_tensor* gate = ggml_view_2d(g.ctx(), h, width, tokens, h->nb[1], half);
      ggml_tensor* want = ggml_mul(g.ctx(), ggml_silu(g.ctx(), ggml_cont(g.ctx(), gate)), ggml_cont(g.ctx(), value));
      ggml_tensor* got = ggml_swiglu_split(g.ctx(), gate, value);
      transcribe::moonshine_test::expect_same_bits(g, want, got, {1, 2, 4}, std::to_string(width) + " wide, " + std::to_string(tokens) + " tokens");
    }
  }
}

// The cross-attention cache's products read the encoder's frames quantised once: a Q8_0
// product of frames quantised beforehand gives the floats of the product that quantises
// its F32 frames itself, at every thread count, for the published width over a clip's
// frames and for narrower and shorter ones.
TEST(MoonshineDecoder, ProductsOfFramesQuantisedOnceGiveTheProductsFloats) {
  struct Case {
    int64_t width, rows, frames;
  };
  for (const Case c : {Case{288, 288, 458}, Case{64, 40, 5}, Case{32, 8, 1}, Case{96, 12, 7}}) {
    transcribe::blocks_test::HostGraph g(size_t{64} << 20);
    std::vector<float> weights(static_cast<size_t>(c.width * c.rows));
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = std::sin(static_cast<float>(i) * 0.11f) * 0.2f;
    std::vector<float> frames(static_cast<size_t>(c.width * c.frames));
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = std::cos(static_cast<float>(i) * 0.37f) * 3.0f;
    ggml_tensor* w = g.tensor({c.width, c.rows}, weights, GGML_TYPE_Q8_0);
    ggml_tensor* x = g.tensor({c.width, c.frames}, frames);
    ggml_tensor* want = ggml_mul_mat(g.ctx(), w, x);
    ggml_tensor* quantised = ggml_cpy(g.ctx(), x, ggml_new_tensor_2d(g.ctx(), GGML_TYPE_Q8_0, c.width, c.frames));
    ggml_tensor* got = ggml_mul_mat(g.ctx(), w, quantised);
    transcribe::moonshine_test::expect_same_bits(g, want, got, {1, 2, 3},
                     std::to_string(c.width) + " x " + std::to_string(c.rows) + " over " + std::to_string(c.frames));
  }
}

}  // namespace

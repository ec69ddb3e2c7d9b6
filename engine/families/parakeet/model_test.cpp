#include "engine/families/parakeet/model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/core/capabilities_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/families/parakeet/load_testutil.h"
#include "engine/families/parakeet/tiny_model_for_tests.h"
#include "tests/testkit/testkit.h"

namespace transcribe::parakeet {
namespace {

using parakeet_test::TinyModel;
using parakeet_test::TinyOptions;

using ParakeetLoad = parakeet_test::LoadFixture;

TEST_F(ParakeetLoad, TinyTdtModelLoadsWithItsCapabilitiesAndDefaults) {
  Model m;
  ASSERT_EQ(load(TinyModel(), m), TRANSCRIBE_OK) << log_.all();
  EXPECT_STREQ(transcribe_model_arch_string(m.get()), "parakeet");
  const ParakeetModel& model = pk(m);
  EXPECT_EQ(model.variant, "tdt-0.6b-v2");
  EXPECT_FALSE(model.backend_name.empty());
  EXPECT_GT(model.load_time_us, 0);

  const transcribe_capabilities caps = testutil::capabilities_of(m.get());
  EXPECT_EQ(caps.native_sample_rate, 16000);
  EXPECT_EQ(caps.max_timestamp_kind, 4);
  EXPECT_EQ(caps.supports_translate, 0);
  EXPECT_EQ(caps.supports_streaming, 0);
  EXPECT_EQ(caps.n_languages, 0);
  EXPECT_EQ(model.features & (kFeaturePnc | kFeatureItn), 0);

  const ParakeetHParams& hp = model.hparams;
  EXPECT_EQ(hp.head_kind, head_tdt);
  EXPECT_EQ(hp.tdt_max_symbols, 10);
  EXPECT_EQ(hp.att_context_left, -1);
  EXPECT_EQ(hp.att_context_right, -1);
  ASSERT_EQ(hp.att_context_size_choices.size(), 1u);
  EXPECT_EQ(hp.att_context_size_choices[0], std::make_pair(-1, -1));
  EXPECT_EQ(hp.conv_context_left, -1);
  EXPECT_EQ(hp.prompt_auto_id, -1);
  EXPECT_FALSE(hp.prompt_enabled);
  EXPECT_EQ(hp.fe_win_length, 400);
  EXPECT_EQ(hp.fe_n_fft, 512);
  ASSERT_TRUE(model.frontend.has_value());
  EXPECT_EQ(model.frontend->config().pad_mode, "constant");
  EXPECT_EQ(model.frontend->config().window, "hann_symmetric");

  // The blank, the last row, has no tokenizer piece and the file still loads.
  const HostDecoderWeights& hd = model.host_decoder;
  EXPECT_EQ(hd.blank_id, 5);
  EXPECT_EQ(model.vocab.size(), 5u);
  EXPECT_TRUE(hd.predictor.ready);
  EXPECT_TRUE(hd.joint.ready);
  EXPECT_EQ(hd.joint.n_out, 6 + 5);
  EXPECT_EQ(hd.durations, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(model.tokenizer(), &model.vocab);
}

TEST_F(ParakeetLoad, VariantLanguagesAndCapabilityKeysComeFromTheFile) {
  TinyModel t;
  t.str("stt.variant", "tdt-tiny");
  t.str_arr("general.languages", {"en", "de"});
  t.boolean("stt.capability.streaming", true);
  Model m;
  ASSERT_EQ(load(t, m), TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(pk(m).variant, "tdt-tiny");
  EXPECT_EQ(pk(m).caps.n_languages, 2);
  EXPECT_EQ(pk(m).caps.supports_streaming, 1);

  TinyModel wrong;
  wrong.str("stt.capability.streaming", "yes");
  EXPECT_EQ(load(wrong, m), TRANSCRIBE_ERR_GGUF);
  EXPECT_EQ(m, nullptr);
}

TEST_F(ParakeetLoad, MaxSymbolsAndHeadKinds) {
  Model m;
  TinyModel zero;
  zero.u32("stt.parakeet.tdt.max_symbols", 0);
  ASSERT_EQ(load(zero, m), TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(pk(m).hparams.tdt_max_symbols, 0);
  EXPECT_EQ(pk(m).host_decoder.max_symbols, 0);

  TinyOptions rnnt;
  rnnt.head = "rnnt";
  rnnt.durations = {};
  ASSERT_EQ(load(TinyModel(rnnt), m), TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(pk(m).hparams.tdt_max_symbols, 10);
  EXPECT_TRUE(pk(m).hparams.tdt_durations.empty());

  // A CTC file carries no predictor or joint keys at all.
  TinyOptions ctc;
  ctc.head = "ctc";
  ASSERT_EQ(load(TinyModel(ctc), m), TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(pk(m).hparams.tdt_max_symbols, 0);
  EXPECT_EQ(pk(m).hparams.ctc_n_classes, 6);
  EXPECT_EQ(pk(m).host_decoder.blank_id, 5);
  EXPECT_EQ(pk(m).host_decoder.max_symbols, 0);

  // Without a head kind the file is TDT, so it needs the durations.
  TinyModel no_head;
  no_head.keys.erase("stt.parakeet.head_kind");
  no_head.keys.erase("stt.parakeet.tdt.durations");
  EXPECT_EQ(load(no_head, m), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR,
                            "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type "
                            "(head_kind=tdt)"));
}

// Each case changes one thing in an otherwise valid file and expects status 4 with
// this exact message.
struct BadFile {
  const char* what;
  std::function<void(TinyModel&)> change;
  const char* message;
};

class ParakeetBadFile : public ParakeetLoad, public ::testing::WithParamInterface<BadFile> {};

TEST_P(ParakeetBadFile, IsRefusedWithItsMessage) {
  TinyModel t;
  GetParam().change(t);
  Model m;
  EXPECT_EQ(load(t, m), TRANSCRIBE_ERR_GGUF);
  EXPECT_EQ(m, nullptr);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, GetParam().message)) << log_.all();
}

const std::string P = "stt.parakeet.";

INSTANTIATE_TEST_SUITE_P(
    Keys, ParakeetBadFile,
    ::testing::Values(
        BadFile{"n_fft not a power of two", [](TinyModel& t) { t.u32("stt.frontend.n_fft", 400); },
                "parakeet: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"},
        BadFile{"window longer than the FFT", [](TinyModel& t) { t.u32("stt.frontend.win_length", 600); },
                "parakeet: frontend win_length (600) > n_fft (512)"},
        BadFile{"missing encoder key", [](TinyModel& t) { t.keys.erase(P + "encoder.d_ff"); },
                "parakeet: required KV \"stt.parakeet.encoder.d_ff\" missing or wrong type"},
        BadFile{"mistyped optional key", [](TinyModel& t) { t.str(P + "encoder.use_bias", "no"); },
                "parakeet: optional KV \"stt.parakeet.encoder.use_bias\" has wrong type"},
        BadFile{"mistyped max_symbols", [](TinyModel& t) { t.i32(P + "tdt.max_symbols", 3); },
                "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type"},
        BadFile{"odd context choices",
                [](TinyModel& t) { t.i32_arr(P + "encoder.att_context_size_choices", {-1, -1, 5}); },
                "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 3 (expected pairs)"},
        BadFile{"first choice differs",
                [](TinyModel& t) { t.i32_arr(P + "encoder.att_context_size_choices", {70, 13}); },
                "parakeet: att_context_size_choices[0] = (70, 13) but att_context_left/right = (-1, -1); GGUF is "
                "inconsistent"},
        BadFile{"chunk choices mistyped",
                [](TinyModel& t) { t.str_arr(P + "encoder.att_chunk_left_choices", {"1"}); },
                "parakeet: stt.parakeet.encoder.att_chunk_left_choices has wrong type (expected int32 array)"},
        BadFile{"with_rc without choices",
                [](TinyModel& t) { t.str(P + "encoder.att_context_style", "chunked_limited_with_rc"); },
                "parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
                "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got 0/0/0 entries"},
        BadFile{"unknown style", [](TinyModel& t) { t.str(P + "encoder.att_context_style", "full"); },
                "parakeet: unsupported att_context_style \"full\""},
        BadFile{"unknown norm", [](TinyModel& t) { t.str(P + "encoder.conv_norm_type", "group_norm"); },
                "parakeet: unsupported conv_norm_type \"group_norm\" (allowed: batch_norm, layer_norm)"},
        BadFile{"unknown head", [](TinyModel& t) { t.str(P + "head_kind", "las"); },
                "parakeet: unsupported head_kind \"las\" (allowed: tdt, rnnt, ctc)"},
        BadFile{"heads do not divide", [](TinyModel& t) { t.u32(P + "encoder.n_heads", 3); },
                "parakeet: encoder d_model (8) not divisible by n_heads (3)"},
        BadFile{"zero layers", [](TinyModel& t) { t.u32(P + "encoder.n_layers", 0); },
                "parakeet: encoder hparams must be positive"},
        BadFile{"vocab of one", [](TinyModel& t) { t.u32(P + "predictor.vocab", 1); },
                "parakeet: predictor hparams must be positive"},
        BadFile{"gelu joint", [](TinyModel& t) { t.str(P + "joint.activation", "gelu"); },
                "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are implemented)"},
        BadFile{"rnnt with durations", [](TinyModel& t) { t.str(P + "head_kind", "rnnt"); },
                "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 5)"},
        BadFile{"durations count", [](TinyModel& t) { t.i32_arr(P + "tdt.durations", {0, 1, 2}); },
                "parakeet: stt.parakeet.tdt.durations length (3) must equal joint.num_extra_outputs (5)"},
        BadFile{"empty durations", [](TinyModel& t) { t.i32_arr(P + "tdt.durations", {}); },
                "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)"},
        BadFile{"negative duration", [](TinyModel& t) { t.i32_arr(P + "tdt.durations", {0, 1, -2, 3, 4}); },
                "parakeet: stt.parakeet.tdt.durations contains negative value -2"},
        BadFile{"max_symbols past 2^31", [](TinyModel& t) { t.u32(P + "tdt.max_symbols", 4294967295.0); },
                "parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got -1)"},
        BadFile{"mel band", [](TinyModel& t) { t.f32k("stt.frontend.f_max", 0.0); },
                "parakeet: frontend mel band invalid: f_min=0.000000 f_max=0.000000"},
        BadFile{"negative dither", [](TinyModel& t) { t.f32k("stt.frontend.dither", -1.0); },
                "parakeet: frontend dither must be >= 0 (got -1.000000)"},
        BadFile{"zero hop", [](TinyModel& t) { t.u32("stt.frontend.hop_length", 0); },
                "parakeet: frontend dimensions must be positive"},
        BadFile{"frontend type", [](TinyModel& t) { t.str("stt.frontend.type", "fbank"); },
                "parakeet: unsupported frontend type \"fbank\" (only \"mel\")"},
        BadFile{"window kind", [](TinyModel& t) { t.str("stt.frontend.window", "hamming"); },
                "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
        BadFile{"normalisation", [](TinyModel& t) { t.str("stt.frontend.normalize", "all_features"); },
                "parakeet: unsupported frontend normalize \"all_features\" (only \"per_feature\" and \"none\" are "
                "implemented)"},
        BadFile{"eos id past the vocabulary",
                [](TinyModel& t) { t.u32("tokenizer.ggml.eos_token_id", 6); },
                "parakeet: tokenizer.ggml.eos_token_id (6) out of range [0, 6) of the vocabulary"},
        BadFile{"missing tensor", [](TinyModel& t) { t.tensors.erase("joint.pred.bias"); },
                "parakeet: missing tensor \"joint.pred.bias\""},
        BadFile{"misshapen tensor", [](TinyModel& t) { t.f32("enc.blocks.0.norm_out.weight", {9}); },
                "parakeet: tensor \"enc.blocks.0.norm_out.weight\" shape mismatch: expected ne[0]=8, got 9"}),
    [](const auto& info) {
      std::string s = info.param.what;
      for (char& c : s) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return s;
    });

// A prompt model adds the prompt keys and the two prompt projections.
TinyModel prompt_model(int num_prompts, std::vector<double> indices) {
  TinyModel t;
  t.u32(P + "prompt.num_prompts", num_prompts);
  t.u32(P + "prompt.hidden", 6);
  t.str(P + "prompt.field", "target_lang");
  t.str(P + "prompt.activation", "relu");
  t.str_arr(P + "prompt.dictionary.locales", {"en", "de"});
  t.i32_arr(P + "prompt.dictionary.indices", indices);
  t.f32("prompt.mlp.0.weight", {8 + num_prompts, 6});
  t.f32("prompt.mlp.0.bias", {6});
  t.f32("prompt.mlp.2.weight", {6, 8});
  t.f32("prompt.mlp.2.bias", {8});
  return t;
}

TEST_F(ParakeetLoad, PromptDictionaryIsCheckedAgainstThePromptCount) {
  Model m;
  ASSERT_EQ(load(prompt_model(3, {0, 2}), m), TRANSCRIBE_OK) << log_.all();
  const ParakeetHParams& hp = pk(m).hparams;
  EXPECT_TRUE(hp.prompt_enabled);
  EXPECT_EQ(hp.prompt_auto_id, -1);
  EXPECT_EQ(hp.prompt_indices, (std::vector<int32_t>{0, 2}));
  EXPECT_NE(pk(m).weights.prompt_mlp0.w, nullptr);

  EXPECT_EQ(load(prompt_model(3, {0, 3}), m), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "parakeet: prompt dictionary index 3 out of range [0, 3)"));

  TinyModel auto_id = prompt_model(3, {0, 1});
  auto_id.u32(P + "prompt.auto_id", 3);
  EXPECT_EQ(load(auto_id, m), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "parakeet: prompt.auto_id 3 out of range [0, 3)"));

  TinyModel short_list = prompt_model(3, {0});
  EXPECT_EQ(load(short_list, m), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "parakeet: prompt dictionary locales/indices length mismatch (2 vs 1)"));

  TinyModel no_locales = prompt_model(3, {0, 1});
  no_locales.keys.erase(P + "prompt.dictionary.locales");
  EXPECT_EQ(load(no_locales, m), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR,
                            "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0"));

  // Zero prompts switches the prompt path off and needs none of its keys.
  TinyModel none;
  none.u32(P + "prompt.num_prompts", 0);
  ASSERT_EQ(load(none, m), TRANSCRIBE_OK) << log_.all();
  EXPECT_FALSE(pk(m).hparams.prompt_enabled);
}

TEST_F(ParakeetLoad, SpecialIdsAreBoundedByTheDecoderRows) {
  Model m;
  // The blank's own row is a valid special id even though it has no piece.
  TinyModel blank;
  blank.u32("tokenizer.ggml.blank_token_id", 5);
  blank.u32("tokenizer.ggml.unknown_token_id", 0);
  ASSERT_EQ(load(blank, m), TRANSCRIBE_OK) << log_.all();

  TinyOptions ctc;
  ctc.head = "ctc";
  TinyModel bad_ctc(ctc);
  bad_ctc.u32("tokenizer.ggml.bos_token_id", 9);
  EXPECT_EQ(load(bad_ctc, m), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR,
                            "parakeet: tokenizer.ggml.bos_token_id (9) out of range [0, 6) of the vocabulary"));
}

TEST_F(ParakeetLoad, StreamingCapabilityAndStreamExtensionKinds) {
  struct Case {
    const char* style;
    double left, right;
    bool with_choices;
    bool streaming;
    bool pkst;
    bool pkbs;
  };
  const Case cases[] = {
      {"regular", 70, 13, false, false, false, false},
      {"chunked_limited", 70, 13, false, true, true, false},
      {"chunked_limited", -1, 13, false, false, true, false},
      {"chunked_limited_with_rc", 70, 13, true, true, false, true},
  };
  for (const Case& c : cases) {
    TinyOptions o;
    o.style = c.style;
    TinyModel t(o);
    t.i32(P + "encoder.att_context_left", c.left);
    t.i32(P + "encoder.att_context_right", c.right);
    if (c.with_choices) {
      for (const char* k : {"left", "chunk", "right"}) {
        t.i32_arr(P + "encoder.att_chunk_" + k + "_choices", {2});
      }
    }
    Model m;
    ASSERT_EQ(load(t, m), TRANSCRIBE_OK) << c.style << "\n" << log_.all();
    SCOPED_TRACE(std::string(c.style) + " " + std::to_string(c.left));
    EXPECT_EQ(pk(m).caps.supports_streaming, c.streaming ? 1 : 0);
    EXPECT_EQ(accepts_ext_kind(m.get(), TRANSCRIBE_EXT_SLOT_STREAM, kExtKindPkst), c.pkst);
    EXPECT_EQ(accepts_ext_kind(m.get(), TRANSCRIBE_EXT_SLOT_STREAM, kExtKindPkbs), c.pkbs);
    // Run extensions are never accepted.
    EXPECT_FALSE(accepts_ext_kind(m.get(), TRANSCRIBE_EXT_SLOT_RUN, kExtKindPkst));
    EXPECT_FALSE(accepts_ext_kind(m.get(), TRANSCRIBE_EXT_SLOT_RUN, kExtKindPkbs));
  }
  EXPECT_FALSE(accepts_ext_kind(nullptr, TRANSCRIBE_EXT_SLOT_STREAM, kExtKindPkst));
}

TEST_F(ParakeetLoad, SessionsBelongToParakeetModelsOnly) {
  Model m;
  ASSERT_EQ(load(TinyModel(), m), TRANSCRIBE_OK) << log_.all();
  transcribe_session_params sp{};
  transcribe_session_params_init(&sp);
  sp.n_threads = 3;
  sp.kv_type = 2;
  transcribe_session* s = nullptr;
  ASSERT_EQ(transcribe_session_init(m.get(), &sp, &s), TRANSCRIBE_OK);
  auto* ps = static_cast<ParakeetSession*>(s);
  EXPECT_EQ(ps->n_threads, 3);
  EXPECT_EQ(ps->kv_type, transcribe::KvCacheType::F16);
  EXPECT_EQ(ps->pk_model(), m.get());
  EXPECT_EQ(ps->sched, nullptr);
  EXPECT_TRUE(ps->tokens.empty());
  transcribe_session_free(s);

  transcribe_model foreign;
  transcribe_session* out = nullptr;
  EXPECT_EQ(init_context(&foreign, &sp, &out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
}

TEST(ParakeetHParams, NullContextIsAnInvalidArgument) {
  ParakeetHParams hp;
  EXPECT_EQ(read_parakeet_hparams(nullptr, hp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(ParakeetLstmState, ResetSizesAndZeroes) {
  LstmState s;
  s.reset(2, 3);
  s.h[1][2] = 5.0f;
  s.reset(2, 3);
  ASSERT_EQ(s.h.size(), 2u);
  ASSERT_EQ(s.c[1].size(), 3u);
  EXPECT_EQ(s.h[1][2], 0.0f);
}

}  // namespace
}  // namespace transcribe::parakeet

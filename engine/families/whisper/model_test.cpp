#include "engine/families/whisper/model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "engine/core/capabilities_testutil.h"
#include "engine/core/fixture_testutil.h"
#include "engine/core/host_pages_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/families/whisper/whisper_testutil.h"

namespace transcribe::whisper {
namespace {

using whisper_test::Loaded;
using whisper_test::Tiny;

using WhisperModelTest = testutil::TinyModelTest<Tiny, &whisper_test::write_gguf>;

TEST_F(WhisperModelTest, GgufModelLoadsWithItsHyperParametersLanguagesAndFrontEnd) {
  Tiny t;
  t.keys = [](testkit::GgufBuilder& b) {
    b.str("tokenizer.ggml.pre", "qwen2");  // replaced: the vocabulary splits like GPT-2
  };
  Loaded l(write(t));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  const WhisperModel& m = l.m();
  EXPECT_STREQ(transcribe_model_arch_string(l.model), "whisper");
  EXPECT_EQ(m.variant, "whisper-test");
  EXPECT_EQ(m.hp.sot_token_id, whisper_test::kSot);  // absent: the decoder start id
  EXPECT_EQ(m.hp.vocab_size, 51865);
  EXPECT_EQ(m.hp.suppress_tokens.size(), 88u);
  EXPECT_EQ(m.vocab.pre_name(), "gpt2");
  ASSERT_EQ(m.lang_codes.size(), 99u);
  EXPECT_EQ(m.lang_codes[0], "en");
  EXPECT_EQ(m.lang_tokens[0], whisper_test::kEn);
  EXPECT_EQ(m.lang_tokens[98], whisper_test::kEn + 98);
  const transcribe_capabilities caps = testutil::capabilities_of(l.model);
  EXPECT_EQ(caps.native_sample_rate, 16000);
  EXPECT_EQ(caps.max_timestamp_kind, 2);
  EXPECT_TRUE(caps.supports_language_detect);
  EXPECT_EQ(caps.n_languages, 99);
  EXPECT_EQ(m.features & 0x3F, 0x0F);
  ASSERT_TRUE(m.frontend.has_value());
  EXPECT_EQ(m.frontend->config().normalize, "per_utterance");
  EXPECT_EQ(m.frontend->config().num_mels, 16);
  // The prompt text encodes with the file's merges into the word pieces.
  std::vector<int32_t> ids;
  ASSERT_EQ(m.vocab.encode(" hello world", ids), TRANSCRIBE_OK);
  EXPECT_EQ(ids, (std::vector<int32_t>{whisper_test::word_id(" hello"), whisper_test::word_id(" world")}));
}

TEST_F(WhisperModelTest, EnglishOnlyModelHasNoLanguageTokensEvenForListedCodes) {
  Tiny t;
  t.multilingual = false;
  t.keys = [](testkit::GgufBuilder& b) { b.str_arr("general.languages", {"en", "xx"}); };
  Loaded l(write(t));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  EXPECT_TRUE(l.m().lang_tokens.empty());
  EXPECT_EQ(l.m().lang_codes.size(), 2u);
}

TEST_F(WhisperModelTest, RefusesFilesItCannotRunWithTheirMessages) {
  using Bend = std::function<void(Tiny&)>;
  struct Case {
    const char* what;
    Bend bend;
    const char* message;
  };
  auto key = [](std::function<void(testkit::GgufBuilder&)> f) { return [f](Tiny& t) { t.keys = f; }; };
  const auto u32 = GGUF_TYPE_UINT32;
  const Case cases[] = {
      {"window shorter than the FFT", key([=](auto& b) { b.kv("stt.frontend.win_length", u32, 300); }),
       "whisper: frontend win_length (300) != n_fft (400); only full-length window is supported"},
      {"dither", key([](auto& b) { b.kv("stt.frontend.dither", GGUF_TYPE_FLOAT32, 0.1); }),
       "whisper: stt.frontend.dither=0.1 is not supported (frontend is deterministic; expected 0.0)"},
      {"activation", key([](auto& b) { b.str("stt.whisper.decoder.activation", "relu"); }),
       "whisper: only \"gelu\" activation is supported (enc=\"gelu\", dec=\"relu\")"},
      {"widths differ", key([=](auto& b) { b.kv("stt.whisper.decoder.d_model", u32, 32); }),
       "whisper: encoder d_model (16) != decoder d_model (32); cross-attention would mismatch"},
      {"missing required key", key([](auto& b) { b.str("stt.whisper.decoder_start_token_id", "x"); }),
       "whisper: required KV \"stt.whisper.decoder_start_token_id\" missing or wrong type"},
      {"suppress list of another type", key([](auto& b) { b.arr("stt.whisper.suppress_tokens", GGUF_TYPE_FLOAT32, {1}); }),
       "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)"},
      {"normalisation", key([](auto& b) { b.str("stt.frontend.normalize", "per_feature"); }),
       "whisper: unsupported frontend normalize \"per_feature\" (only \"whisper_logmel\" is supported)"},
      {"language without its token", key([](auto& b) { b.str_arr("general.languages", {"en", "xx"}); }),
       "whisper: language 'xx' has no '<|xx|>' token in tokenizer vocab"},
      {"quantised convolution", [](Tiny& t) { t.conv_type = GGML_TYPE_Q8_0; },
       "tensor \"enc.conv.0.weight\" type mismatch"},
      {"missing tensor", [](Tiny& t) { t.omit_tensor = "dec.blocks.0.cross_attn.v.bias"; },
       "whisper: missing tensor \"dec.blocks.0.cross_attn.v.bias\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.clear();
    Tiny t;
    c.bend(t);
    Loaded l(write(t));
    EXPECT_EQ(l.status, TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(l.model, nullptr);
    EXPECT_NE(log_.all().find(c.message), std::string::npos) << log_.all();
  }
}

TEST_F(WhisperModelTest, QuantisedMatricesAndTokenTableLoad) {
  Tiny t;
  t.d = 32;  // a Q8_0 row holds 32 values
  t.token_type = GGML_TYPE_Q8_0;
  t.matrix_type = GGML_TYPE_Q8_0;
  t.conv_type = GGML_TYPE_F16;
  Loaded l(write(t));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(l.m().w.token_embd->type, GGML_TYPE_Q8_0);
}

// A decoder step streams the token table and every matrix: the loader asks for large pages
// for the weights before it reads the file into them.
TEST_F(WhisperModelTest, WeightsSitOnMemoryAdvisedForLargePages) {
  if (!host_pages_test::kernel_has_them()) GTEST_SKIP() << "this kernel has no transparent huge pages";
  Tiny t;
  t.d = 32;  // a 6.6 MB token table: whole large pages lie inside the weights
  Loaded l(write(t));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  const auto* base = static_cast<const char*>(ggml_backend_buffer_get_base(l.m().weights_buffer));
  const size_t size = ggml_backend_buffer_get_size(l.m().weights_buffer);
  ASSERT_GT(size, size_t{6} << 20);
  EXPECT_TRUE(host_pages_test::advised_at(base + size / 2));
}

TEST_F(WhisperModelTest, RunExtensionKindAndRecords) {
  EXPECT_TRUE(whisper_accepts_ext_kind(nullptr, TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_WHISPER_RUN_EXT_KIND));
  EXPECT_FALSE(whisper_accepts_ext_kind(nullptr, TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_WHISPER_RUN_EXT_KIND));
  EXPECT_FALSE(whisper_accepts_ext_kind(nullptr, TRANSCRIBE_EXT_SLOT_RUN, 0x4E524858));
  const uint32_t kind = TRANSCRIBE_WHISPER_RUN_EXT_KIND;
  EXPECT_EQ(std::memcmp("WHRN", &kind, 4), 0);

  transcribe_whisper_run_ext ext;
  std::memset(&ext, 0x5A, sizeof ext);
  EXPECT_EQ(transcribe_whisper_run_ext_init(&ext), &ext);
  EXPECT_EQ(ext.struct_size, 80u);
  EXPECT_EQ(ext.kind, TRANSCRIBE_WHISPER_RUN_EXT_KIND);
  EXPECT_EQ(ext.initial_prompt, nullptr);
  EXPECT_EQ(ext.n_prompt_tokens, 0);
  EXPECT_EQ(ext.max_prompt_tokens, 223);
  EXPECT_EQ(ext.temperature_increment, 0.2f);
  EXPECT_EQ(ext.compression_ratio_threshold, 2.4f);
  EXPECT_EQ(ext.logprob_threshold, -1.0f);
  EXPECT_EQ(ext.no_speech_threshold, 0.6f);
  EXPECT_EQ(ext.max_initial_timestamp, 1.0f);
  EXPECT_EQ(ext.reserved1[0], 0);
  EXPECT_EQ(transcribe_whisper_run_ext_init(nullptr), nullptr);
  transcribe_whisper_chunk_trace trace;
  std::memset(&trace, 0x5A, sizeof trace);
  EXPECT_EQ(transcribe_whisper_chunk_trace_init(&trace), &trace);
  EXPECT_EQ(trace.struct_size, 48u);
  EXPECT_EQ(trace.attempt, 0);
  EXPECT_EQ(transcribe_whisper_chunk_trace_init(nullptr), nullptr);

  transcribe_run_params p;
  transcribe_run_params_init(&p);
  EXPECT_EQ(whisper_run_validate(nullptr, &p), TRANSCRIBE_OK);
  p.ext = &ext;
  EXPECT_EQ(whisper_run_validate(nullptr, &p), TRANSCRIBE_OK);
  ext.struct_size = 79;
  EXPECT_EQ(whisper_run_validate(nullptr, &p), TRANSCRIBE_ERR_STRUCT_SIZE);
  ext.struct_size = 8;
  EXPECT_EQ(whisper_run_validate(nullptr, &p), TRANSCRIBE_ERR_STRUCT_SIZE);
  ext.struct_size = 80;
  ext.kind = 0x4E524858;
  EXPECT_EQ(whisper_run_validate(nullptr, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace transcribe::whisper

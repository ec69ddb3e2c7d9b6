#include "engine/families/sensevoice/model.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/core/fixture_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/core/registry.h"
#include "engine/families/sensevoice/sensevoice_testutil.h"

namespace transcribe::sensevoice {
namespace {

using sensevoice_test::Loaded;
using sensevoice_test::Tiny;

using SenseZuzezLoad = testutil::TinyModelTest<Tiny, &sensevoice_test::write_gguf>;

TEST_F(SenseZuzezLoad, LoadsWithTheFamilyCapabilities) {
  Loaded l(write(Tiny{}));
  ASSERT_EQ(l.status, TRANSCRIBE_OK) << log_.all();
  EXPECT_STREQ(transcribe_model_arch_string(l.model), "sensevoice");
  EXPECT_EQ(l.m().variant, "sensevoice-small");
  EXPECT_EQ(l.m().caps.max_audio_ms, 30000);
  EXPECT_EQ(l.m().caps.native_sample_rate, 16000);
  EXPECT_EQ(l.m().caps.max_timestamp_kind, 0);
  EXPECT_EQ(l.m().features & 0x28, 0x28);
  EXPECT_EQ(l.m().hp.vocab_size, static_cast<int32_t>(sensevoice_test::pieces().size()));
  EXPECT_EQ(l.m().w.blocks.size(), 1u);
  EXPECT_EQ(l.m().w.tp_blocks.size(), 1u);
  // The frontend carries the file's CMVN vectors and the stacked width.
  EXPECT_EQ(l.m().frontend->params().feature_dim, 16);
  EXPECT_EQ(l.m().frontend->params().cmvn_shift.size(), 16u);
  EXPECT_TRUE(l.m().frontend->params().upscale_samples);
}

TEST_F(SenseZuzezLoad, AcceptsTheShapesTheFormatAllows) {
  struct Case {
    const char* what;
    Tiny t;
  };
  Tiny no_tp;
  no_tp.tp_blocks = 0;
  Tiny wide;  // 80 mels stacked by 7
  wide.num_mels = 80;
  wide.lfr_m = 7;
  Tiny snip;
  snip.keys = [](testkit::GgufBuilder& b) { b.kv("stt.frontend.snip_edges", GGUF_TYPE_BOOL, 0); };
  for (const Case& c : {Case{"no second stack", no_tp}, Case{"d_input 560", wide}, Case{"snip_edges off", snip}}) {
    Loaded l(write(c.t));
    EXPECT_EQ(l.status, TRANSCRIBE_OK) << c.what << "\n" << log_.all();
  }
}

TEST_F(SenseZuzezLoad, RefusesBadFilesWithTheReason) {
  using Case = testutil::Refusal<Tiny>;
  auto key = [](const char* k, int v) {
    return [=](Tiny& t) { t.keys = [=](testkit::GgufBuilder& b) { b.kv(k, GGUF_TYPE_UINT32, v); }; };
  };
  auto text = [](const char* k, const char* v) {
    return [=](Tiny& t) { t.keys = [=](testkit::GgufBuilder& b) { b.str(k, v); }; };
  };
  const std::vector<Case> cases = {
      {"one main layer", [](Tiny& t) { t.n_blocks = 1; }, "kernel must be positive and odd"},
      {"even kernel", [](Tiny& t) { t.kernel = 10; }, "kernel must be positive and odd"},
      {"heads", [](Tiny& t) { t.heads = 3; }, "encoder d_model (8) not divisible by n_heads (3)"},
      {"stacked width",
       [](Tiny& t) {
         t.num_mels = 80;
         t.lfr_m = 6;
         t.d_input = 560;
       },
       "sensevoice: encoder d_input (560) must equal num_mels (80) × lfr_m (6) = 480"},
      {"window", text("stt.frontend.window", "hann"), "unsupported frontend window \"hann\""},
      {"attention", text("stt.sensevoice.encoder.attention_type", "full"), "unsupported attention type \"full\""},
      {"fbank style", text("stt.frontend.fbank_style", "slaney"), "unsupported fbank_style \"slaney\""},
      {"zero hop", key("stt.frontend.hop_length", 0), "frontend dimensions must be positive"},
      // A prefix row outside the 16-row table would make the row gather read past it.
      {"prefix row", key("stt.sensevoice.special.lang_en", 16), "special lang_en (16) is not a row"},
      {"missing key", [](Tiny& t) { t.drop_keys.insert("stt.frontend.lfr_n"); }, "stt.frontend.lfr_n"},
  };
  expect_refused(cases);
}

TEST_F(SenseZuzezLoad, SessionsServeOnlyThisFamily) {
  transcribe_model other;
  other.arch = &medasr::arch;
  transcribe_session* s = nullptr;
  EXPECT_EQ(init_context(&other, nullptr, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
}

}  // namespace
}  // namespace transcribe::sensevoice

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/dump_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/voxtral_realtime/model.h"
#include "engine/families/voxtral_realtime/voxtral_realtime_testutil.h"
#include "tests/testkit/testkit.h"

namespace {

using namespace transcribe::voxtral_realtime_test;
using transcribe::testing::LogCapture;
namespace vr = transcribe::voxtral_realtime;

transcribe_run_params depth(int32_t v, uint64_t size = sizeof(transcribe_run_params)) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.struct_size = size;
  p.spec_tokens = v;
  return p;
}

class VoxtralRealtimeRun : public transcribe::testutil::SteeredModelTest<TinyModel, &steer_hello_world> {};

TEST_F(VoxtralRealtimeRun, SpeculationDepthFromTheRunParameters) {
  EXPECT_EQ(vr::speculation_depth(nullptr), 1);
  struct Case {
    int32_t v;
    uint64_t size;
    int32_t want;
  };
  for (const Case& c : {Case{0, 64, 0}, Case{5, 64, 5}, Case{100, 64, 8}, Case{-7, 64, 1}, Case{-1, 64, 1},
                        Case{0, 56, 1}, Case{8, 60, 8}}) {
    const transcribe_run_params p = depth(c.v, c.size);
    EXPECT_EQ(vr::speculation_depth(&p), c.want) << c.v << " size " << c.size;
  }
}

TEST_F(VoxtralRealtimeRun, DraftsCopyWhatFollowedTheTokenBefore) {
  const std::vector<int32_t> history{1, 7, 8, 9, 7};
  EXPECT_EQ(vr::prompt_lookup_draft(history, -1, 3), (std::vector<int32_t>{32, 32, 32}));
  EXPECT_EQ(vr::prompt_lookup_draft(history, 1, 2), (std::vector<int32_t>{8, 9}));
  EXPECT_EQ(vr::prompt_lookup_draft(history, 1, 5), (std::vector<int32_t>{8, 9, 7, 32, 32}));
}

TEST_F(VoxtralRealtimeRun, SteeredModelSaysHelloWorldPlainAndSpeculative) {
  Loaded l(steered());
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  for (int32_t d : {0, 1, 3, 8}) {
    SCOPED_TRACE(d);
    const transcribe_run_params p = depth(d);
    ASSERT_EQ(l.run(audio(8000), &p), TRANSCRIBE_OK);
    EXPECT_EQ(l.text(), "Hello world");
    ASSERT_EQ(transcribe_n_segments(l.session), 1);
    transcribe_segment seg;
    transcribe_segment_init(&seg);  // the getter checks struct_size before it writes
    ASSERT_EQ(transcribe_get_segment(l.session, 0, &seg), TRANSCRIBE_OK);
    EXPECT_EQ(seg.t1_ms, 500);
  }
  EXPECT_EQ(l.run(audio(8000)), TRANSCRIBE_OK);
  EXPECT_EQ(l.text(), "Hello world");
}

// Speculation commits only what the model itself would pick, so every depth gives the
// plain steps' text.
TEST_F(VoxtralRealtimeRun, EveryDepthGivesThePlainText) {
  testkit::TempDir dir;
  Loaded l(TinyModel().write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<float> pcm = audio(12000);
  const transcribe_run_params plain = depth(0);
  ASSERT_EQ(l.run(pcm, &plain), TRANSCRIBE_OK);
  const std::string want = l.text();
  ASSERT_GE(want.size(), 4u);  // enough tokens for drafts to be tried
  for (int32_t d = 1; d <= 8; ++d) {
    const transcribe_run_params p = depth(d);
    ASSERT_EQ(l.run(pcm, &p), TRANSCRIBE_OK);
    EXPECT_EQ(l.text(), want) << "depth " << d;
  }
}

TEST_F(VoxtralRealtimeRun, ClipLengthLimits) {
  testkit::TempDir dir;
  {
    // Two hop lengths per token give half an audio embedding per token: the prompt
    // outgrows the audio.
    Tiny t;
    t.per_tok = 2;
    Loaded l(TinyModel(t).write(dir / "short.gguf"));
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    LogCapture logs;
    EXPECT_EQ(l.run(audio(1)), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(logs.contains(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: prompt 35 >= n_audio 23 (clip too short)"))
        << logs.all();
    EXPECT_EQ(transcribe_n_segments(l.session), 0);
  }
  // One sample: 32 + 1 + 2 + 11 = 46 audio embeddings.
  for (const auto& [max_pos, want] : {std::pair{46, TRANSCRIBE_ERR_AUDIO_TOO_LONG}, std::pair{47, TRANSCRIBE_OK}}) {
    SCOPED_TRACE(max_pos);
    Tiny t;
    t.max_pos = max_pos;
    Loaded l(TinyModel(t).write(dir / ("limit" + std::to_string(max_pos) + ".gguf")));
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    EXPECT_EQ(l.run(audio(1)), want);
    EXPECT_EQ(transcribe_n_segments(l.session), want == TRANSCRIBE_OK ? 1 : 0);
  }
  {
    Tiny t;
    t.delay = 6;  // prompt of 39
    Loaded l(TinyModel(t).write(dir / "delay6.gguf"));
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    EXPECT_EQ(l.run(audio(1)), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_n_segments(l.session), 1);
  }
}

TEST_F(VoxtralRealtimeRun, EosFirstGivesOneEmptySegment) {
  testkit::TempDir dir;
  TinyModel tm;
  tm.steer({{vocab().pad, vocab().eos}});
  Loaded l(tm.write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  for (int32_t d : {0, 1}) {
    const transcribe_run_params p = depth(d);
    ASSERT_EQ(l.run(audio(4000), &p), TRANSCRIBE_OK);
    EXPECT_EQ(l.text(), "");
    EXPECT_EQ(transcribe_n_segments(l.session), 1);
  }
}

TEST_F(VoxtralRealtimeRun, RefusesExtensionsBadInputAndStopsOnAbort) {
  testkit::TempDir dir;
  Loaded l(TinyModel().write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  transcribe_ext_header ext{};
  ext.struct_size = sizeof ext;
  std::memcpy(&ext.kind, "VRST", 4);
  transcribe_run_params p = depth(1);
  p.ext = &ext;
  EXPECT_EQ(l.run(audio(4000), &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_run(l.session, nullptr, 10, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  const std::vector<float> one(1, 0.0f);
  EXPECT_EQ(transcribe_run(l.session, one.data(), 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);

  // Abort in the middle of decoding, for both decoders.
  for (int32_t d : {0, 2}) {
    int calls = 0;
    transcribe_set_abort_callback(
        l.session, [](void* u) { return ++*static_cast<int*>(u) >= 3; }, &calls);
    const transcribe_run_params q = depth(d);
    EXPECT_EQ(l.run(audio(16000), &q), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(l.s().aborted);
    EXPECT_EQ(transcribe_n_segments(l.session), 0);
    EXPECT_GE(calls, 3);
  }
}

using transcribe::testutil::read_f32;

// Dumps are switched on once per process, so a child process of this test program runs
// the model with them on and the test reads what it wrote.
TEST_F(VoxtralRealtimeRun, DumpingForcesTheTextThroughOnePassAndWritesTheEighthStepLogits) {
  if (const char* model = std::getenv("VOXTRAL_REALTIME_DUMP_CHILD")) {
    transcribe::debug::init();
    Loaded l(model);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    ASSERT_EQ(l.run(audio(8000)), TRANSCRIBE_OK);
    EXPECT_EQ(l.text(), "Hello world");
    return;
  }
  testkit::TempDir dir;
  TinyModel tm;
  steer_hello_world(tm);
  const std::filesystem::path model = tm.write(dir / "m.gguf");
  const std::filesystem::path dumps = dir / "dumps";
  std::filesystem::create_directories(dumps);
  const auto r = transcribe::testutil::rerun_with_dumps(dumps, "VOXTRAL_REALTIME_DUMP_CHILD", model.string());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  for (const char* name : {"dec.token_emb", "dec.audio_injected", "dec.block.0.out", "dec.out_before_head"}) {
    EXPECT_TRUE(std::filesystem::exists(dumps / (std::string(name) + ".f32"))) << name;
  }
  const size_t V = vocab().pieces.size();
  const auto argmax = [](const std::vector<float>& v) {
    return static_cast<int32_t>(std::max_element(v.begin(), v.end()) - v.begin());
  };
  // The row before the first generated token is what the prefill picked it from.
  const std::vector<float> first = read_f32(dumps / "dec.logits_raw.f32");
  ASSERT_EQ(first.size(), V);
  EXPECT_EQ(argmax(first), vocab().id(" Hello"));
  const std::vector<float> gen8 = read_f32(dumps / "dec.logits_raw.gen8.f32");
  ASSERT_EQ(gen8.size(), V);
  EXPECT_NE(gen8, first);
}

}  // namespace

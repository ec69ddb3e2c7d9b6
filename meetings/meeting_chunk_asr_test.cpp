#include "meetings/meeting_chunk_asr.h"

#include <gtest/gtest.h>

#include "transcription/transcription_rig.h"

namespace meetings {
namespace {

using namespace transcription::testing;
using meeting_asr::WarmEngineChunkAsr;

class WarmEngineChunkAsrTest : public ManagerTest {
 protected:
  WarmEngineChunkAsr chunk_asr_for_a() { return WarmEngineChunkAsr(m(), "a", model_a(), "en", std::nullopt); }
  const std::vector<float> samples = std::vector<float>(1600, 0.25f);
};

TEST_F(WarmEngineChunkAsrTest, BringsTheMeetingModelIntoTheSlotOnlyWhenAnotherOrNoneSitsThere) {
  struct Case {
    const char* what;
    std::optional<std::string> resident;  // loaded before the window
    std::size_t loads;                    // loads in all, the resident one's included
  };
  const Case cases[] = {
      {"empty slot", std::nullopt, 1},
      {"another model resident", "b", 2},
      {"the meeting's model resident", "a", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_manager({});
    const auto before = script->loads_started();
    if (c.resident) {
      ASSERT_TRUE(m().load(*c.resident, *c.resident == "a" ? model_a() : model_b()));
    }
    auto asr = chunk_asr_for_a();
    auto t = asr.transcribe_timed(samples);
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->text, "fake transcript");
    EXPECT_EQ(script->loads_started() - before, c.loads);
    EXPECT_EQ(m().status().model_id, "a");
    const auto last = script->call_log().back();
    EXPECT_EQ(last.op, transcription::FakeCall::Op::Timed);
    EXPECT_EQ(last.samples, samples.size());
    EXPECT_EQ(last.first_sample, 0.25f);
    EXPECT_EQ(last.language, "en");
    EXPECT_EQ(last.prompt, std::nullopt);
  }
}

TEST_F(WarmEngineChunkAsrTest, ALoadFailureIsTheWindowsError) {
  std::filesystem::remove(model_a());
  auto t = chunk_asr_for_a().transcribe_timed(samples);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().starts_with("model 'a' is not downloaded")) << t.error();
  EXPECT_EQ(script->calls(), 0u);

  testkit::write_text(model_a(), "model a");
  script->fail_next_load("bad tensor layout");
  t = chunk_asr_for_a().transcribe_timed(samples);
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().find("bad tensor layout"), std::string::npos) << t.error();
}

TEST_F(WarmEngineChunkAsrTest, AnEngineLentOutIsWaitedForNotReloaded) {
  load_a();
  script->push(transcription::FakeReply::hang());
  auto other = chunk_async("a");  // another decode holds the engine; the slot reads empty
  ASSERT_TRUE(script->wait_for_calls(1));
  ASSERT_FALSE(m().status().model_id.has_value());
  auto window = std::async(std::launch::async, [&] { return chunk_asr_for_a().transcribe_timed(samples); });
  std::this_thread::sleep_for(50ms);
  script->release_hangs();
  EXPECT_TRUE(other.get().has_value());
  auto t = window.get();
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(script->loads_started(), 1u);
}

// The meeting's windows fit its model: a model that decodes 20 s whole gets windows of
// 15 s with their lead-in; one that states no limit keeps the configured ones.
TEST_F(WarmEngineChunkAsrTest, WindowsAreNarrowedToWhatTheMeetingModelDecodesWhole) {
  const transcription::long_audio::ChunkConfig app{};
  auto asr = chunk_asr_for_a();
  EXPECT_EQ(asr.fitted(app).max_seconds, app.max_seconds);
  script->set_max_audio_seconds(20.0);
  make_manager({});
  auto narrowed = chunk_asr_for_a();
  const auto fitted = narrowed.fitted(app);
  EXPECT_LE(fitted.max_seconds + fitted.overlap_seconds, 20.0 * transcription::kLimitShare + 1e-9);
  EXPECT_TRUE(fitted.validate().has_value());
}

}  // namespace
}  // namespace meetings

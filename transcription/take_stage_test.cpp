#include "transcription/take_stage.h"

#include <gtest/gtest.h>

#include "base/logging.h"
#include "tests/testkit/recording_emitter.h"

namespace transcription::take_stage {
namespace {

// Forwards to the emitter, or fails every send when told to.
class TestSink : public StageSink {
 public:
  TestSink(testkit::events::RecordingEmitter& emitter, bool fail) : app_(emitter), fail_(fail) {}
  std::expected<void, std::string> send(const TakeStagePayload& p) override {
    if (fail_) return std::unexpected(std::string("page gone"));
    return app_.send(p);
  }

 private:
  AppStageSink app_;
  bool fail_;
};

struct Rig {
  explicit Rig(bool fail = false) : stages(std::make_unique<TestSink>(emitter, fail)) {}
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& p : emitter.named("take_stage")) out.push_back(p["stage"]);
    return out;
  }
  testkit::events::RecordingEmitter emitter;
  TakeStages stages;
};

TEST(TakeStages, EachStageOnceAndNothingAfterAFinalOne) {
  Rig rig;
  rig.stages.set_take_id("take-1");
  base::logging::ScopedCapture log;
  EXPECT_TRUE(rig.stages.emit(TakeStage::Decoding));
  EXPECT_TRUE(rig.stages.emit(TakeStage::Pasting));
  EXPECT_TRUE(rig.stages.emit(TakeStage::PasteConfirmed));
  EXPECT_TRUE(rig.stages.emit(TakeStage::Done, 12));
  EXPECT_FALSE(rig.stages.emit(TakeStage::Done));
  EXPECT_FALSE(rig.stages.emit(TakeStage::Error));
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"decoding", "pasting", "paste_confirmed", "done"}));
  EXPECT_TRUE(log.contains("take_stage refused stage=done reason=already_reported prior=4"));
  EXPECT_TRUE(log.contains("take_stage refused stage=error reason=already_reported prior=4"));
  EXPECT_TRUE(log.contains("take_stage emit stage=decoding take=take-1 since_prev_ms="));
}

TEST(TakeStages, RepeatsAndLateStagesAreRefused) {
  Rig rig;
  EXPECT_TRUE(rig.stages.emit(TakeStage::Decoding));
  EXPECT_FALSE(rig.stages.emit(TakeStage::Decoding));
  EXPECT_TRUE(rig.stages.emit(TakeStage::Cancelled));
  EXPECT_FALSE(rig.stages.emit(TakeStage::Polishing));
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"decoding", "cancelled"}));
}

TEST(TakeStages, PayloadCarriesTakeIdAndWordsOnlyWhenKnown) {
  Rig rig;
  base::logging::ScopedCapture log;
  rig.stages.emit(TakeStage::Decoding);
  rig.stages.set_take_id("t-9");
  rig.stages.emit(TakeStage::Polishing, 0);
  const auto events = rig.emitter.named("take_stage");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].dump(), R"({"stage":"decoding","takeId":null})");
  EXPECT_EQ(events[1].dump(), R"({"stage":"polishing","takeId":"t-9","words":0})");
  EXPECT_TRUE(log.contains("take_stage emit stage=decoding take=- "));
}

TEST(TakeStages, SinkFailureIsLoggedAndTheStageStillCounts) {
  Rig rig(/*fail=*/true);
  base::logging::ScopedCapture log;
  EXPECT_TRUE(rig.stages.emit(TakeStage::Error));
  EXPECT_TRUE(log.contains("take_stage emit_failed stage=error error=page gone"));
  EXPECT_FALSE(rig.stages.emit(TakeStage::Error));
}

TEST(TakeStages, AroundPasteReportsTheOutcome) {
  struct Outcome {
    bool pasted;
  };
  Rig rig;
  EXPECT_TRUE(rig.stages.around_paste(true, [] { return Outcome{true}; }).pasted);
  EXPECT_EQ(rig.names(), (std::vector<std::string>{"pasting", "paste_confirmed"}));

  Rig copied;
  EXPECT_FALSE(copied.stages.around_paste(true, [] { return Outcome{false}; }).pasted);
  EXPECT_EQ(copied.names(), (std::vector<std::string>{"pasting", "paste_not_confirmed"}));

  Rig quiet;
  int pastes = 0;
  quiet.stages.around_paste(false, [&] { ++pastes; return Outcome{true}; });
  EXPECT_EQ(pastes, 1);
  EXPECT_TRUE(quiet.names().empty());
}

}  // namespace
}  // namespace transcription::take_stage

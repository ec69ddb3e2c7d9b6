#include "meetings/tap_watchdog.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "meetings/syscapture.h"
#include "meetings/tap_pump.h"

namespace {

using namespace std::chrono_literals;
using meetings::RebuildKind;
using meetings::RebuildOutcome;
using meetings::TapAction;
using meetings::TapVerdict;
using std::chrono::nanoseconds;

// A tap fed by hand, pumped and checked once a second of meeting time, as the
// watchdog would.
struct Rig {
  std::shared_ptr<audio::record::RtCapture> ring = meetings::syscapture::capture_for_format(48000, 1);
  std::atomic<std::uint64_t> first{0};
  std::shared_ptr<meetings::MeetingTap> tap =
      meetings::MeetingTap::create(ring, 48000, 1, nullptr, [](auto, auto) {});
  meetings::GhostStep step = meetings::make_ghost_step();
  meetings::TapRebuildLog log;

  void feed(float value) {
    std::vector<float> block(480, value);
    meetings::syscapture::tap_deliver(*ring, first, block.data(), block.size() * sizeof(float), 0);
  }
  // One second: `blocks` deliveries of `value` (none: the callback does not fire).
  void second(nanoseconds now, std::optional<float> value) {
    if (value) feed(*value);
    tap->pump(now);
    step(now, tap->liveness(), log);
  }
};

TEST(GhostWatchdog, ZerosFromTheStartRebuildThreeTimesThenGiveUp) {
  base::logging::ScopedCapture logs;
  Rig rig;
  for (int s = 1; s <= 400; ++s) rig.second(std::chrono::seconds(s), 0.0f);
  ASSERT_EQ(rig.log.attempts.size(), 3u);
  const auto& a = rig.log.attempts;
  EXPECT_EQ(a[0].at_ms, 30'000u);
  EXPECT_EQ(a[0].attempt, 1u);
  EXPECT_EQ(a[0].kind, RebuildKind::AllZeroBuffers);
  EXPECT_EQ(a[0].causes.bits, 0);
  EXPECT_EQ(a[0].silent_ms, 30'000u);
  EXPECT_EQ(a[0].outcome.kind, RebuildOutcome::Kind::TimedOut);
  EXPECT_EQ(a[1].at_ms, 150'000u);
  EXPECT_EQ(a[1].kind, RebuildKind::PreviousRebuildTimedOut);
  EXPECT_EQ(a[1].outcome.kind, RebuildOutcome::Kind::TimedOut);
  EXPECT_EQ(a[2].at_ms, 270'000u);
  EXPECT_EQ(a[2].attempt, 3u);
  EXPECT_EQ(a[2].outcome.kind, RebuildOutcome::Kind::TimedOut);
  EXPECT_EQ(rig.log.verdict, TapVerdict::NoSystemAudioObserved);

  auto j = meetings::to_json(rig.log);
  EXPECT_EQ(j["count"], 3);
  EXPECT_EQ(j["verdict"], "no_system_audio_observed");
  EXPECT_EQ(j["attempts"][0].dump(),
            R"({"at_ms":30000,"attempt":1,"causes":[],"host_ns":0,"kind":"all_zero_buffers","outcome":"timed_out",)"
            R"("silent_ms":30000})");
  EXPECT_TRUE(logs.contains(
      "meeting system-audio tap silent (all_zero_buffers) — full rebuild 1/3 (other possible causes: none)"));
  EXPECT_TRUE(logs.contains("full rebuild 2/3"));
  EXPECT_TRUE(logs.contains("meeting system-audio track lost after 3 rebuilds (no_system_audio_observed) — the mic "
                            "track keeps recording (other possible causes: none)"));
  EXPECT_EQ(logs.count("meeting system-audio track lost"), 1);  // nothing more after giving up
}

TEST(GhostWatchdog, ACallbackThatStopsFiringIsIoprocSilent) {
  Rig rig;
  for (int s = 1; s <= 31; ++s) rig.second(std::chrono::seconds(s), std::nullopt);
  ASSERT_EQ(rig.log.attempts.size(), 1u);
  EXPECT_EQ(rig.log.attempts[0].kind, RebuildKind::IoprocSilent);
  EXPECT_EQ(meetings::causes_log_string(rig.log.attempts[0].causes), "ioproc_not_firing");
  EXPECT_EQ(meetings::to_json(rig.log.attempts[0])["causes"], nlohmann::json::array({"ioproc_not_firing"}));
}

TEST(GhostWatchdog, SoundReturningClosesTheAttemptThenCoolsDown) {
  base::logging::ScopedCapture logs;
  Rig rig;
  for (int s = 1; s <= 30; ++s) rig.second(std::chrono::seconds(s), 0.0f);
  ASSERT_EQ(rig.log.attempts.size(), 1u);
  rig.second(31s, 0.2f);
  EXPECT_EQ(rig.log.attempts[0].outcome.kind, RebuildOutcome::Kind::Succeeded);
  EXPECT_TRUE(logs.contains(
      "meeting system-audio tap rebuild closed (succeeded) — the tap is delivering again, nothing was torn down"));
  // Silent again from 31 s: another 30 s of silence is needed before attempt 2.
  for (int s = 32; s <= 60; ++s) rig.second(std::chrono::seconds(s), 0.0f);
  EXPECT_EQ(rig.log.attempts.size(), 1u);
  rig.second(61s, 0.0f);
  ASSERT_EQ(rig.log.attempts.size(), 2u);
  EXPECT_EQ(rig.log.attempts[1].attempt, 2u);
  EXPECT_EQ(rig.log.attempts[1].kind, RebuildKind::AllZeroBuffers);

  // A tap that heard sound earlier and then stays silent gives up as a ghost.
  for (int s = 62; s <= 700; ++s) rig.second(std::chrono::seconds(s), 0.0f);
  EXPECT_EQ(rig.log.verdict, TapVerdict::GhostTapUnrecovered);
}

TEST(GhostWatchdog, DecisionTable) {
  using K = TapAction::Kind;
  auto inputs = [](nanoseconds silent, std::uint8_t activity) {
    meetings::TapInputs in;
    in.now = 1000s;
    in.liveness.silent_for = silent;
    in.liveness.output_activity = activity;
    return in;
  };
  struct Case {
    const char* name;
    meetings::TapInputs in;
    K kind;
  };
  std::vector<Case> cases;
  cases.push_back({"not silent long enough", inputs(29s, 2), K::None});
  cases.push_back({"silent, output unknown", inputs(30s, 2), K::Rebuild});
  cases.push_back({"silent, nobody playing", inputs(40s, 0), K::None});
  auto pending = inputs(40s, 0);
  pending.pending_since = 900s;
  cases.push_back({"suspicion ended, not expired", pending, K::None});
  pending.pending_since = 880s;
  cases.push_back({"suspicion ended, expired", pending, K::Close});
  auto cooling = inputs(40s, 2);
  cooling.cooldown_until = 1001s;
  cases.push_back({"in cooldown", cooling, K::None});
  auto gave_up = inputs(400s, 2);
  gave_up.gave_up = true;
  cases.push_back({"gave up", gave_up, K::None});
  auto heard_back = inputs(0s, 2);
  heard_back.pending_since = 990s;
  cases.push_back({"sound back while pending", heard_back, K::Close});
  for (const auto& c : cases) EXPECT_EQ(meetings::ghost_tick(c.in).kind, c.kind) << c.name;

  auto closed = meetings::ghost_tick(pending);
  EXPECT_EQ(closed.outcome, RebuildOutcome::Kind::Unknown);

  auto denied = inputs(400s, 1);
  denied.count = 3;
  auto give_up = meetings::ghost_tick(denied);
  EXPECT_EQ(give_up.kind, K::GiveUp);
  EXPECT_EQ(give_up.verdict, TapVerdict::PermissionLikelyDenied);
  auto all_causes = inputs(400s, 0);
  all_causes.liveness.routed_output = false;
  all_causes.liveness.exclusive_inverted = true;
  all_causes.liveness.dispatch_queue = false;
  all_causes.liveness.no_data_for = 31s;
  EXPECT_EQ(meetings::causes_log_string(meetings::silence_causes(all_causes.liveness)),
            "output_routed_elsewhere|everyone_muted|exclusive_flag_inverted|nil_dispatch_queue|ioproc_not_firing");
}

TEST(TapRebuildLog, JsonOfAnEmptyRecordAndOfPendingAndFailedAttempts) {
  meetings::TapRebuildLog empty;
  EXPECT_EQ(meetings::to_json_text(empty), R"({"attempts":[],"budget":3,"count":0,"verdict":null,"version":1})");

  meetings::TapRebuildAttempt pending;
  pending.at_ms = 30000;
  pending.attempt = 1;
  pending.host_ns = 12;
  pending.silent_ms = 30000;
  EXPECT_EQ(meetings::to_json(pending).dump(),
            R"({"at_ms":30000,"attempt":1,"causes":[],"host_ns":12,"kind":"all_zero_buffers","outcome":null,)"
            R"("silent_ms":30000})");
  auto failed = pending;
  failed.outcome = RebuildOutcome{RebuildOutcome::Kind::Failed, 6, -1};
  auto j = meetings::to_json(failed);
  EXPECT_EQ(j["failed_at"], "AudioDeviceCreateIOProcIDWithBlock+AudioDeviceStart");
  EXPECT_EQ(j["os_status"], -1);
  EXPECT_EQ(j["outcome"], "failed");
}

}  // namespace

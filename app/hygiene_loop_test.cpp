#include "app/hygiene_loop.h"

#include <gtest/gtest.h>

#include "base/logging.h"
#include "storage/failed_takes.h"
#include "storage/store_testutil.h"
#include "tests/testkit/testkit.h"
#include "ui/float_pill.h"

namespace {

namespace fs = std::filesystem;
using support::hygiene::Clock;
using namespace std::chrono_literals;

fs::path put(const fs::path& path, Clock::duration age) {
  fs::create_directories(path.parent_path());
  testkit::write_text(path, "12345678");
  fs::last_write_time(path, std::chrono::file_clock::from_sys(Clock::now() - age));
  return path;
}

class HygieneLoop : public ::testing::Test {
 protected:
  HygieneLoop() {
    loop_.db = storage::db::testing::open_ok(dir_ / "tamrel_zuzez.db");
    loop_.root = dir_.path();
    loop_.purge_failed_takes = [this](storage::db::Database&, Clock::time_point) { ++purges_; };
    loop_.sweep_idle_sidecar = [this] { ++idle_checks_; };
    loop_.energy_line = [] { return std::string("energy polls=1 pill_shown=false polish_sidecar=unloaded"); };
  }
  testkit::TempDir dir_;
  app::hygiene::Loop loop_;
  int purges_ = 0, idle_checks_ = 0;
};

TEST_F(HygieneLoop, SweepsThirtySecondsAfterStartThenEvery144thTick) {
  std::vector<std::chrono::seconds> slept;
  loop_.sleep = [&](std::chrono::seconds d) {
    slept.push_back(d);
    return slept.size() < 146;  // the 146th sleep ends the loop
  };
  base::logging::ScopedCapture cap;
  app::hygiene::run_loop(loop_);
  ASSERT_EQ(slept.size(), 146u);
  EXPECT_EQ(slept[0], 30s);
  for (std::size_t i = 1; i < slept.size(); ++i) ASSERT_EQ(slept[i], 600s) << i;
  // At start, and after the 144th ten-minute tick.
  EXPECT_EQ(purges_, 2);
  EXPECT_EQ(idle_checks_, 145);
  EXPECT_EQ(cap.count("energy polls=1 pill_shown=false polish_sidecar=unloaded"), 145);
  EXPECT_EQ(cap.count("memory rss_mb="), 146);
}

TEST_F(HygieneLoop, DiskSweepReportsRetentionAndRemovalsAndGoesOnPastFailures) {
  const auto named = put(dir_ / "recovery" / "named.wav", 9 * 24h);
  const auto orphan = put(dir_ / "recovery" / "orphan.wav", 9 * 24h);
  ASSERT_TRUE(
      storage::db::record_failed_dictation_for_take(*loop_.db, named, "failed", std::nullopt, std::nullopt, 1.0));
  struct Case {
    std::string what;
    std::expected<app::hygiene::MeetingAudioPurged, std::string> meetings;
    std::string want;  // a line the sweep logs; empty: neither retention line
  } cases[] = {
      {"meetings purged", app::hygiene::MeetingAudioPurged{2, 1},
       "MV94 retention: purged audio for 2 transcribed meeting(s) older than 7 days and 1 untranscribed meeting(s) "
       "(older than 30 days or over the 5120 MB ceiling)"},
      {"nothing purged", app::hygiene::MeetingAudioPurged{}, ""},
      {"retention failed", std::unexpected(std::string("database is locked")),
       "meeting audio purge skipped: database is locked"},
  };
  // The retention stand-in stays in the loop after each case, so what it writes and
  // answers lives as long as the loop does.
  Clock::time_point asked_at{};
  std::expected<app::hygiene::MeetingAudioPurged, std::string> answer;
  loop_.sweep_meeting_audio = [&](storage::db::Database&, Clock::time_point now) {
    asked_at = now;
    return answer;
  };
  for (const auto& c : cases) {
    const auto stale = put(dir_ / "models" / "m.partial", 8 * 24h);
    asked_at = {};
    answer = c.meetings;
    base::logging::ScopedCapture cap;
    app::hygiene::run_disk_sweep(loop_);
    EXPECT_NE(asked_at, Clock::time_point{}) << c.what;
    if (!c.want.empty()) { EXPECT_TRUE(cap.contains(c.want)) << c.what; }
    EXPECT_EQ(cap.count("MV94 retention"), c.want.starts_with("MV94") ? 1 : 0) << c.what;
    // The module's own removals run whatever the retention did.
    EXPECT_FALSE(fs::exists(stale)) << c.what;
    EXPECT_TRUE(cap.contains("MV73 hygiene: removed ")) << c.what;
  }
  EXPECT_TRUE(fs::exists(named));
  EXPECT_FALSE(fs::exists(orphan));

  // A sweep that removes nothing says nothing.
  answer = app::hygiene::MeetingAudioPurged{};
  base::logging::ScopedCapture quiet;
  app::hygiene::run_disk_sweep(loop_);
  EXPECT_FALSE(quiet.contains("MV73"));
}

TEST_F(HygieneLoop, UnreadableFailedTakeRowsKeepEveryRecoveryClip) {
  const auto clip = put(dir_ / "recovery" / "old.wav", 9 * 24h);
  ASSERT_TRUE(storage::db::testing::exec_on(*loop_.db, "DROP TABLE failed_dictations"));
  base::logging::ScopedCapture cap;
  app::hygiene::run_disk_sweep(loop_);
  EXPECT_TRUE(cap.contains("hygiene: recovery sweep skipped, row list unreadable ("));
  EXPECT_TRUE(fs::exists(clip));
}

TEST(HygieneEnergy, CountsThePollersRunningAndThePillsOnlyWhileItShows) {
  struct Case {
    bool shown, keeper, hover;
    std::string line;
  } cases[] = {
      {false, true, true, "energy polls=1 pill_shown=false polish_sidecar=unloaded"},
      {true, true, true, "energy polls=3 pill_shown=true polish_sidecar=unloaded"},
      {true, false, true, "energy polls=2 pill_shown=true polish_sidecar=unloaded"},
  };
  for (const auto& c : cases) {
    ui::float_pill::PILL_SHOWN = c.shown;
    ui::float_pill::KEEPER_ON = c.keeper;
    ui::float_pill::HOVER_ON = c.hover;
    EXPECT_EQ(app::hygiene::energy_line(), c.line);
  }
  ui::float_pill::PILL_SHOWN = ui::float_pill::KEEPER_ON = ui::float_pill::HOVER_ON = false;
}

TEST(HygieneEnergy, TheFirstSweepWaitCanBeShortenedForTestRuns) {
  EXPECT_EQ(app::hygiene::app_loop(nullptr, "/nowhere").first_sweep_after, 30s);
  for (const auto& [text, want] : std::vector<std::pair<const char*, std::chrono::seconds>>{
           {"2", 2s}, {"0", 0s}, {"abc", 30s}, {"-1", 30s}, {"5s", 30s}}) {
    testkit::ScopedEnv env(app::hygiene::kFirstSweepVariable, text);
    EXPECT_EQ(app::hygiene::app_loop(nullptr, "/nowhere").first_sweep_after, want) << text;
  }
}

}  // namespace

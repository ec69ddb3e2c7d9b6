// A virtual call from recording to transcript: a recorder in its own process records
// both tracks at real-time pace and is killed mid-meeting; the next launch recovers the
// journal into the meeting's row, queues it, and the pipeline transcribes it, the far
// side's words heard again on the microphone marked as echo, and exports it.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <tuple>

#include "audio/wav.h"
#include "base/logging.h"
#include "meetings/launch_recovery.h"
#include "meetings/meeting_job.h"
#include "meetings/meeting_pipeline.h"
#include "meetings/pipeline_rig.h"
#include "meetings/virtual_call_testutil.h"

namespace meetings::meeting_pipeline {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using test::Rig;
using test::ScriptedAsr;
using test::words_at;

// The last "fed {seconds}" line the recorder printed, or -1.
double last_fed(const fs::path& out_dir) {
  double fed = -1;
  for (const auto& entry : fs::directory_iterator(out_dir)) {
    if (entry.path().extension() != ".out") continue;
    std::istringstream lines(testkit::read_text(entry.path()));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("fed ") && lines.good()) fed = std::strtod(line.c_str() + 4, nullptr);
  }
  return fed;
}

// How closely the track's samples [from, to) follow what was fed: 1 for the same shape,
// about 0.95 after the capture's filtering and 16-bit storage, near 0 for silence or
// audio from elsewhere in the call.
double likeness(const std::vector<float>& track, const std::function<float(std::size_t)>& fed, std::size_t from,
                std::size_t to) {
  if (to > track.size() || from >= to) return 0.0;
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double a = track[i], b = fed(i);
    ab += a * b;
    aa += a * a;
    bb += b * b;
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

TEST(MeetingPipelineEndToEnd, AKilledCallIsRecoveredTranscribedWithoutEchoAndExported) {
  Rig rig;
  const std::string far_words = "thanks for joining the call today", near_words = "I can hear you fine";
  // The decoder hears the far side on the system track, and on the echo-cancelled
  // microphone what the canceller left of it (40 ms late) before the near side speaks.
  auto heard_far = words_at(0.5, {"thanks", "for", "joining", "the", "call", "today"});
  auto heard_mic = words_at(0.54, {"thanks", "for", "joining", "the", "call", "today"});
  for (const auto& w : words_at(4.0, {"I", "can", "hear", "you", "fine"})) heard_mic.push_back(w);
  rig.asr = std::make_shared<ScriptedAsr>(std::vector<ScriptedAsr::Words>{heard_mic, heard_far});

  auto row = storage::db::create_meeting_with_kind(*rig.database, "Weekly call", "manual",
                                                   storage::meetings::MeetingKind::virtual_);
  ASSERT_TRUE(row.has_value());
  const auto id = row->id;

  meetings::test::VirtualCall voices;
  voices.far = audio::record::read_wav_16k_mono(testkit::fixture("echo/far.wav")).value();
  voices.near = audio::record::read_wav_16k_mono(testkit::fixture("echo/local.wav")).value();
  const auto out_dir = rig.dir / "recorder";
  fs::create_directories(out_dir);
  double fed = -1;
  {
    testkit::Child recorder({MURMEL_MEETING_TEST_RECORDER, rig.meetings.string(), id, "--call",
                             testkit::fixture("echo/far.wav").string(), testkit::fixture("echo/local.wav").string()},
                            {}, out_dir);
    ASSERT_TRUE(testkit::eventually([&] { return last_fed(out_dir) >= 9.0; }, 180)) << recorder.err();
    fed = last_fed(out_dir);
    recorder.send(SIGKILL);
    const auto ended = recorder.wait(60);
    ASSERT_EQ(ended.signal, SIGKILL);
  }

  // The next launch: the journal becomes the meeting's audio, and the meeting is queued.
  base::logging::ScopedCapture logs;
  const auto adopted = meeting_control::recover_crashed_meetings_at_launch(*rig.database, rig.meetings);
  ASSERT_EQ(adopted, (std::vector<meeting_control::AdoptedMeeting>{{id, "partial"}}));
  const auto recovered = rig.row(id);
  ASSERT_TRUE(recovered.mic_wav_path && recovered.sys_wav_path);
  EXPECT_EQ(recovered.error.value_or("").rfind(meeting_control::kRecoveredError, 0), 0u);
  // Each track holds everything fed until a second before the kill.
  const auto mic = audio::record::read_wav_16k_mono(*recovered.mic_wav_path).value();
  const auto sys = audio::record::read_wav_16k_mono(*recovered.sys_wav_path).value();
  const auto must_hold = static_cast<std::size_t>((fed - 1.0) * meetings::test::VirtualCall::kRate);
  const std::size_t second = meetings::test::VirtualCall::kRate;
  ASSERT_GT(must_hold, 4 * second);
  for (const auto& [name, track, fed_at] :
       {std::tuple{"microphone", &mic, std::function<float(std::size_t)>([&](std::size_t i) { return voices.mic(i); })},
        std::tuple{"system audio", &sys,
                   std::function<float(std::size_t)>([&](std::size_t i) { return voices.sys(i); })}}) {
    SCOPED_TRACE(name);
    ASSERT_GE(track->size(), must_hold);
    EXPECT_GT(likeness(*track, fed_at, 0, must_hold), 0.9);
    EXPECT_GT(likeness(*track, fed_at, must_hold - second, must_hold), 0.9);  // to the end, not padding
  }

  auto deps = rig.deps();
  auto pipeline = spawn(std::move(deps));
  const auto reconciled = meeting_control::reconcile_stranded_meetings(
      *rig.database, rig.meetings, {[&](const std::string& m) { pipeline.enqueue(m); }, ledger_records_failed_window});
  ASSERT_EQ(reconciled.size(), 1u);
  ASSERT_TRUE(pipeline.wait_idle(600s));

  // The microphone side was transcribed from its echo-cancelled copy.
  EXPECT_TRUE(logs.contains("meeting_aec source meeting=" + id + " track=0"));
  EXPECT_TRUE(logs.contains("reason=aec"));
  EXPECT_EQ(rig.asr->calls.load(), 2);
  const auto done = rig.row(id);
  EXPECT_EQ(done.state, "partial");  // cut short by the crash
  EXPECT_EQ(done.error, recovered.error);
  EXPECT_EQ(rig.seen().back().state, "partial");
  EXPECT_EQ(rig.seen().back().percent, 100);
  EXPECT_EQ(rig.finished, std::vector<std::string>{id});

  std::vector<std::pair<std::int64_t, std::string>> kept, echo;
  for (const auto& s : rig.segments(id)) kept.emplace_back(s.track, s.text);
  for (const auto& s : rig.segments(id, true)) echo.emplace_back(s.track, s.text);
  EXPECT_EQ(kept, (std::vector<std::pair<std::int64_t, std::string>>{{1, far_words}, {0, near_words}}));
  EXPECT_EQ(echo, (std::vector<std::pair<std::int64_t, std::string>>{{0, far_words}}));

  const auto markdown = storage::db::meeting_markdown(*rig.database, id);
  ASSERT_TRUE(markdown.has_value()) << markdown.error();
  const auto& text = markdown->second;
  const auto far_lines = lines_with(text, far_words), near_lines = lines_with(text, near_words);
  ASSERT_EQ(far_lines.size(), 1u) << text;
  ASSERT_EQ(near_lines.size(), 1u) << text;
  EXPECT_NE(far_lines[0].find("Call"), std::string::npos) << text;
  EXPECT_NE(near_lines[0].find("You"), std::string::npos) << text;
}

}  // namespace
}  // namespace meetings::meeting_pipeline

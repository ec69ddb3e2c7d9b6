#include "audio/journal.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "audio/audio_testutil.h"
#include "audio/stream_dsp.h"
#include "audio/wav.h"
#include "base/logging.h"
#include "tests/testkit/testkit.h"

namespace audio::record {
namespace {

namespace fs = std::filesystem;
using testing_helpers::sine;
using testing_helpers::wait_until;

struct JournalFiles {
  testkit::TempDir dir;
  fs::path recovery = dir / "recovery";
  fs::path raw = recovery / "j1.spill.pcm";
  fs::path marker = recovery / "j1.in_progress.json";
  fs::path markers = recovery / "j1.spill.markers.jsonl";
  CaptureJournal open() {
    auto j = CaptureJournal::open(recovery, raw, marker);
    EXPECT_TRUE(j);
    return std::move(*j);
  }
};

TEST(JournalMarker, ExactObjectWithAsFewFractionDigitsAsNeeded) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2025} / 3 / 1} + hours{9} + minutes{14} + seconds{7};
  struct Case {
    system_clock::duration extra;
    const char* text;
  } cases[] = {
      {nanoseconds{0}, "2025-03-01T09:14:07+00:00"},
      {milliseconds{120}, "2025-03-01T09:14:07.120+00:00"},
      {microseconds{123456}, "2025-03-01T09:14:07.123456+00:00"},
      {nanoseconds{1}, "2025-03-01T09:14:07.000000001+00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(journal_marker_json("/r/a.spill.pcm", base + c.extra),
              std::string(R"({"sample_rate":16000,"spill":"/r/a.spill.pcm","started_at":")") + c.text +
                  R"(","version":1})");
  EXPECT_EQ(markers_path_for("/r/a.spill.pcm"), fs::path("/r/a.spill.markers.jsonl"));
}

TEST(CaptureJournal, OneSecondTakeLeaves32000BytesAndItsMarker) {
  JournalFiles f;
  StreamDsp dsp(16000, 1);
  dsp.install(f.open(), std::nullopt);
  // Blocks arrive at the pace of the writer, as they would from a device, so none is
  // dropped for a full queue.
  auto written = [&](std::uint64_t samples) {
    return wait_until([&] { return fs::exists(f.raw) && fs::file_size(f.raw) >= samples * 2; });
  };
  for (int b = 0; b < 100; ++b) {
    dsp.push(sine(16000, 1, 160, 440, 0.5, static_cast<std::size_t>(b) * 160));
    ASSERT_TRUE(written(dsp.produced()));
  }
  auto audio = dsp.take();
  ASSERT_TRUE(audio.journal);
  audio.journal->send(JournalMarker{R"({"kind":"device"})"});
  EXPECT_EQ(audio.journal->dropped(), 0u);
  audio.journal->keep_files();
  audio.journal.reset();  // joins the writer

  EXPECT_EQ(fs::file_size(f.raw), 32000u);
  std::string raw = testkit::read_text(f.raw);
  ASSERT_EQ(audio.samples.size(), 16000u);
  for (std::size_t i = 0; i < 16000; i += 997) {
    auto lo = static_cast<unsigned char>(raw[2 * i]), hi = static_cast<unsigned char>(raw[2 * i + 1]);
    EXPECT_EQ(static_cast<std::int16_t>(lo | (hi << 8)), journal_sample(audio.samples[i])) << i;
  }
  const std::string marker = testkit::read_text(f.marker);
  const std::regex shape(R"re(\{"sample_rate":16000,"spill":"([^"]+)","started_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00","version":1\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(marker, m, shape)) << marker;
  EXPECT_EQ(m[1].str(), f.raw.string());
  EXPECT_EQ(testkit::read_text(f.markers), "{\"kind\":\"device\"}\n");
  EXPECT_FALSE(fs::exists(f.marker.string() + ".tmp"));
}

TEST(CaptureJournal, DroppingDeletesAllThreeFiles) {
  JournalFiles f;
  {
    auto j = f.open();
    j.send(JournalSamples{{1, 2, 3}});
    j.send(JournalMarker{"{}"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(f.markers); }));
  }
  EXPECT_FALSE(fs::exists(f.raw));
  EXPECT_FALSE(fs::exists(f.marker));
  EXPECT_FALSE(fs::exists(f.markers));
}

TEST(CaptureJournal, UncreatableRecoveryFolderTurnsTheJournalOffAndCountsEverySend) {
  testkit::TempDir dir;
  testkit::write_text(dir / "file", "x");
  base::logging::ScopedCapture logs;
  auto recovery = dir / "file" / "recovery";
  {
    auto j = CaptureJournal::open(recovery, recovery / "a.spill.pcm", recovery / "a.in_progress.json");
    ASSERT_TRUE(j);
    ASSERT_TRUE(wait_until([&] { return logs.contains("MV63 journal off for this take (recovery dir): "); }));
    // Once the writer has ended nothing more is queued.
    ASSERT_TRUE(wait_until([&] {
      j->send(JournalSamples{{1}});
      return j->dropped() > 0;
    }));
    for (int i = 0; i < 5; ++i) j->send(JournalSamples{{1}});
    auto n = j->dropped();
    EXPECT_GE(n, 6u);
    j = std::unexpected("closed");  // drop
    EXPECT_TRUE(logs.contains(fmt::format("MV63 journal fell behind: {} spill write(s) dropped (audio intact)", n)));
  }
  EXPECT_FALSE(fs::exists(dir / "file" / "recovery"));
}

TEST(CaptureJournal, AMarkersFileThatCannotBeOpenedLosesOnlyTheMarker) {
  JournalFiles f;
  fs::create_directories(f.markers);  // a folder where the markers file would go
  base::logging::ScopedCapture logs;
  auto j = f.open();
  j.send(JournalSamples{{1, 2}});
  j.send(JournalMarker{"{}"});
  j.send(JournalSamples{{3, 4}});
  ASSERT_TRUE(wait_until([&] { return fs::exists(f.raw) && fs::file_size(f.raw) == 8; }));
  EXPECT_TRUE(logs.contains("MV92 device-change marker not written to " + f.markers.string() + ": "));
  EXPECT_EQ(j.dropped(), 0u);
}

TEST(SpillWriter, AbandonedWriterKeepsWhatItHoldsInTheRecoveryFolder) {
  testkit::TempDir dir;
  base::logging::ScopedCapture logs;
  {
    auto empty = SpillWriter::open(dir / "rec" / "t0.wav", dir / "recovery");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->path(), dir / "rec" / "t0.capture.wav");
    EXPECT_TRUE(fs::exists(empty->path()));
  }
  EXPECT_FALSE(fs::exists(dir / "rec" / "t0.capture.wav"));
  EXPECT_FALSE(fs::exists(dir / "recovery" / "t0.capture.wav"));

  {
    auto w = SpillWriter::open(dir / "rec" / "t1.wav", dir / "recovery");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write(std::vector<float>(16000, 0.25f)));
  }
  auto kept = dir / "recovery" / "t1.capture.wav";
  EXPECT_FALSE(fs::exists(dir / "rec" / "t1.capture.wav"));
  auto back = read_wav_16k_mono(kept);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->size(), 16000u);
  EXPECT_TRUE(logs.contains("M3 take aborted mid-spill — 16000 samples kept at " + kept.string()));
}

// The writer is killed mid-take (SIGKILL, no clean-up of any kind): every block it had
// handed to the file before the kill must be there, and the marker must be whole.
TEST(CaptureJournal, SurvivesTheProcessBeingKilledMidTake) {
  JournalFiles f;
  constexpr std::size_t kBlock = 480;  // 10 ms at 48 kHz
  auto block = [](std::size_t b) { return sine(48000, 2, kBlock, 300, 0.8, b * kBlock); };

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto j = CaptureJournal::open(f.recovery, f.raw, f.marker);
    if (!j) _exit(2);
    StreamDsp dsp(48000, 2);
    dsp.install(std::move(*j), std::nullopt);
    for (std::size_t b = 0;; ++b) {
      dsp.push(block(b));
      std::uint64_t produced = dsp.produced();
      // Report a block only once the writer has put it in the file.
      while (!fs::exists(f.raw) || fs::file_size(f.raw) < produced * 2) usleep(200);
      if (::write(fds[1], &produced, sizeof produced) != sizeof produced) _exit(3);
    }
  }
  ::close(fds[1]);
  std::uint64_t reported = 0, got = 0;
  for (int i = 0; i < 50; ++i) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 20'000) != 1 || ::read(fds[0], &got, sizeof got) != sizeof got) break;
    reported = got;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GT(reported, 0u);

  // Every reported block is in the raw file, sample for sample.
  std::string raw = testkit::read_text(f.raw);
  ASSERT_GE(raw.size(), reported * 2);
  StreamDsp ref(48000, 2);
  std::vector<float> expect;
  for (std::size_t b = 0; expect.size() < reported; ++b) {
    ref.push(block(b));
    expect = ref.output();
  }
  for (std::size_t i = 0; i < reported; ++i) {
    auto lo = static_cast<unsigned char>(raw[2 * i]), hi = static_cast<unsigned char>(raw[2 * i + 1]);
    ASSERT_EQ(static_cast<std::int16_t>(lo | (hi << 8)), journal_sample(expect[i])) << i;
  }
  auto marker = nlohmann::json::parse(testkit::read_text(f.marker));
  EXPECT_EQ(marker["sample_rate"], 16000);
  EXPECT_EQ(marker["spill"], f.raw.string());
  EXPECT_EQ(marker["version"], 1);
}

}  // namespace
}  // namespace audio::record

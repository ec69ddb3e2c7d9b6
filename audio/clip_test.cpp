#include "audio/clip.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/audio_testutil.h"
#include "audio/wav.h"
#include "base/logging.h"
#include "tests/testkit/testkit.h"

namespace audio::record {
namespace {

namespace fs = std::filesystem;
using testing_helpers::inode_of;
using testing_helpers::wait_until;

// A folder on another file system than `near`, where hard links from it fail; empty
// when the machine has none.
struct OtherVolumeDir {
  fs::path path;
  explicit OtherVolumeDir(const fs::path& near) {
    std::string tmpl = "/dev/shm/murmel-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) return;
    path = tmpl;
    struct stat a{}, b{};
    if (::stat(near.c_str(), &a) != 0 || ::stat(path.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
      fs::remove_all(path);
      path.clear();
    }
  }
  ~OtherVolumeDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

TEST(LinkInFlight, HardLinksOnTheSameVolume) {
  testkit::TempDir dir;
  auto clip = dir / "t.wav";
  testkit::write_text(clip, "clip");
  auto link = dir.path() / "recovery" / "t.decoding.wav";
  ASSERT_TRUE(link_in_flight(clip, link));
  EXPECT_EQ(inode_of(link), inode_of(clip));
}

TEST(LinkInFlight, FallsBackToACopyThroughAPartialFile) {
  testkit::TempDir dir;
  OtherVolumeDir other(dir.path());
  if (other.path.empty()) GTEST_SKIP() << "no second volume to link across";
  auto clip = dir / "t.wav";
  ASSERT_TRUE(write_wav_i16(clip, 16000, std::vector<float>(1000, 0.25f)));
  auto link = other.path / "t.decoding.wav";
  testkit::write_text(link, "an older link");

  ASSERT_TRUE(link_in_flight(clip, link));
  EXPECT_NE(inode_of(link), inode_of(clip));
  EXPECT_EQ(testkit::read_text(link), testkit::read_text(clip));
  EXPECT_FALSE(fs::exists(other.path / "t.decoding.wav.partial"));

  // The copy is made under the partial name: when that name is taken the fallback
  // fails and no half-written link appears.
  fs::remove(link);
  fs::create_directories(other.path / "t.decoding.wav.partial" / "occupied");
  auto r = link_in_flight(clip, link);
  EXPECT_FALSE(r);
  EXPECT_FALSE(fs::exists(link));
}

TEST(LinkInFlight, AFailedRenameRemovesThePartialCopy) {
  testkit::TempDir dir;
  OtherVolumeDir other(dir.path());
  if (other.path.empty()) GTEST_SKIP() << "no second volume to link across";
  auto clip = dir / "t.wav";
  testkit::write_text(clip, "clip");
  auto link = other.path / "t.decoding.wav";
  fs::create_directories(link / "busy");  // a non-empty folder cannot be replaced
  EXPECT_FALSE(link_in_flight(clip, link));
  EXPECT_FALSE(fs::exists(other.path / "t.decoding.wav.partial"));
}

struct Journaled {
  testkit::TempDir dir;
  fs::path recovery = dir / "recovery";
  std::optional<CaptureJournal> journal;
  Journaled() {
    auto j = CaptureJournal::open(recovery, recovery / "j.spill.pcm", recovery / "j.in_progress.json");
    EXPECT_TRUE(j);
    journal = std::move(*j);
    EXPECT_TRUE(wait_until([&] { return fs::exists(recovery / "j.in_progress.json"); }));
  }
  bool journal_on_disk() const { return fs::exists(recovery / "j.in_progress.json") && fs::exists(recovery / "j.spill.pcm"); }
};

TEST(ClipWav, WritesTheClipThenLinksItAndOnlyThenDropsTheJournal) {
  Journaled t;
  base::logging::ScopedCapture logs;
  auto clip_path = t.dir / "recordings" / "take-1.wav";
  fs::create_directories(clip_path.parent_path());
  std::vector<float> samples(16000, 0.5f);
  {
    auto clip = ClipWav::spawn(clip_path, samples, t.recovery, std::move(t.journal));
    EXPECT_EQ(clip.take_id(), "take-1");
    ASSERT_EQ(clip.in_flight(), t.recovery / "take-1.decoding.wav");
    ASSERT_TRUE(wait_until([&] { return !t.journal_on_disk(); }));
    // By the time the journal is gone the clip is complete and linked.
    EXPECT_TRUE(fs::exists(*clip.in_flight()));
    EXPECT_EQ(inode_of(*clip.in_flight()), inode_of(clip_path));
    EXPECT_EQ(fs::status(clip_path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    auto back = read_wav_16k_mono(clip_path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 16000u);
    EXPECT_TRUE(logs.contains("wrote 16000 samples → " + clip_path.string()));
  }
  EXPECT_FALSE(fs::exists(clip_path));
  EXPECT_FALSE(fs::exists(t.recovery / "take-1.decoding.wav"));
}

TEST(ClipWav, WithoutALinkTheJournalStaysUntilTheClipIsDropped) {
  Journaled t;
  base::logging::ScopedCapture logs;
  testkit::write_text(t.dir / "not-a-folder", "x");
  auto clip_path = t.dir / "take-2.wav";
  {
    auto clip = ClipWav::spawn(clip_path, std::vector<float>(480, 0.1f), t.dir / "not-a-folder" / "recovery",
                               std::move(t.journal));
    ASSERT_TRUE(wait_until([&] { return logs.contains("DB-B in-flight recovery link failed: "); }));
    EXPECT_TRUE(t.journal_on_disk());
  }
  EXPECT_FALSE(t.journal_on_disk());
  EXPECT_FALSE(fs::exists(clip_path));
}

TEST(ClipWav, AFailedWriteIsLoggedAndMakesNoLink) {
  Journaled t;
  base::logging::ScopedCapture logs;
  {
    auto clip = ClipWav::spawn(t.dir / "missing" / "take-3.wav", std::vector<float>(480), t.recovery,
                               std::move(t.journal));
    ASSERT_TRUE(wait_until([&] { return logs.contains("history wav write failed (transcript unaffected): "); }));
    EXPECT_FALSE(fs::exists(t.recovery / "take-3.decoding.wav"));
    EXPECT_TRUE(t.journal_on_disk());
  }
}

TEST(ClipWav, DroppingRightAfterSpawnWaitsForTheWriteThenDeletesBoth) {
  testkit::TempDir dir;
  base::logging::ScopedCapture logs;
  auto clip_path = dir / "take-4.wav";
  { auto clip = ClipWav::spawn(clip_path, std::vector<float>(160000, 0.2f), dir / "recovery"); }
  EXPECT_TRUE(logs.contains("wrote 160000 samples"));
  EXPECT_FALSE(fs::exists(clip_path));
  EXPECT_FALSE(fs::exists(dir / "recovery" / "take-4.decoding.wav"));
}

TEST(ClipWav, KeepForRecoveryMovesTheClipOverAnOlderOne) {
  testkit::TempDir dir;
  auto recovery = dir / "recovery";
  fs::create_directories(recovery);
  testkit::write_text(recovery / "take-5.wav", "older");
  auto clip_path = dir / "take-5.wav";
  std::optional<fs::path> kept;
  {
    auto clip = ClipWav::spawn(clip_path, std::vector<float>(800, 0.3f), recovery);
    auto r = clip.keep_for_recovery(recovery);
    ASSERT_TRUE(r) << r.error();
    kept = *r;
    EXPECT_TRUE(clip.kept());
    EXPECT_FALSE(clip.in_flight());
    EXPECT_FALSE(fs::exists(recovery / "take-5.decoding.wav"));
  }
  EXPECT_EQ(*kept, recovery / "take-5.wav");
  auto back = read_wav_16k_mono(*kept);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 800u);
  EXPECT_FALSE(fs::exists(clip_path));
}

TEST(ClipWav, KeepForRecoveryReportsAFolderItCannotMake) {
  testkit::TempDir dir;
  testkit::write_text(dir / "file", "x");
  auto clip = ClipWav::spawn(dir / "take-6.wav", std::vector<float>(10), std::nullopt);
  EXPECT_FALSE(clip.in_flight());
  EXPECT_FALSE(clip.keep_for_recovery(dir / "file" / "recovery"));
  EXPECT_FALSE(clip.kept());
}

}  // namespace
}  // namespace audio::record

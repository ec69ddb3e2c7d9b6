#include "support/hygiene.h"

#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "tests/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using support::hygiene::Clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A file of `size` bytes (sparse) last written `age` before `now`.
fs::path put(const fs::path& path, std::uint64_t size, Clock::time_point now, Clock::duration age) {
  fs::create_directories(path.parent_path());
  testkit::write_text(path, "");
  fs::resize_file(path, size);
  fs::last_write_time(path, std::chrono::file_clock::from_sys(now - age));
  return path;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

class HygieneSweep : public ::testing::Test {
 protected:
  testkit::TempDir dir_;
  fs::path root_ = dir_ / "root";
  Clock::time_point now_ = Clock::now();
};

TEST_F(HygieneSweep, RemovesStalePartialsClipsAndTempFilesOnlyDirectlyInTheirFolders) {
  const auto d8 = 8 * 24h, d6 = 6 * 24h;
  put(root_ / "models" / "big.gguf.partial", 1000, now_, d8);
  put(root_ / "models" / "UPPER.PART", 10, now_, d8);
  put(root_ / "models" / "recent.partial", 7, now_, d6);
  put(root_ / "models" / "done.gguf", 5, now_, d8);
  put(root_ / "models" / "nested" / "deep.partial", 5, now_, d8);
  fs::create_directories(root_ / "models" / "folder.part");
  fs::last_write_time(root_ / "models" / "folder.part", std::chrono::file_clock::from_sys(now_ - d8));
  // A link is never followed or removed, whatever it points at.
  const auto outside = put(dir_ / "outside.partial", 3, now_, d8);
  fs::create_symlink(outside, root_ / "models" / "link.partial");

  const auto kept_clip = put(root_ / "recovery" / "kept.wav", 100, now_, d8);
  put(root_ / "recovery" / "orphan.WAV", 200, now_, d8);
  put(root_ / "recovery" / "fresh.wav", 300, now_, d6);
  put(root_ / "recovery" / "notes.txt", 1, now_, d8);

  put(root_ / "old.tmp", 40, now_, d8);
  put(root_ / "new.tmp", 40, now_, d6);
  put(root_ / "sub" / "old.tmp", 40, now_, d8);

  const auto report = support::hygiene::sweep(root_, std::vector<fs::path>{kept_clip}, now_);
  EXPECT_EQ(report.models, 2u);
  EXPECT_EQ(report.recovery, 1u);
  EXPECT_EQ(report.temp, 1u);
  EXPECT_EQ(report.logs, 0u);
  EXPECT_EQ(report.bytes_freed, 1000u + 10 + 200 + 40);
  EXPECT_EQ(names_in(root_ / "models"),
            (std::set<std::string>{"recent.partial", "done.gguf", "nested", "folder.part", "link.partial"}));
  EXPECT_EQ(names_in(root_ / "recovery"), (std::set<std::string>{"kept.wav", "fresh.wav", "notes.txt"}));
  EXPECT_TRUE(fs::exists(root_ / "new.tmp"));
  EXPECT_FALSE(fs::exists(root_ / "old.tmp"));
  EXPECT_TRUE(fs::exists(root_ / "sub" / "old.tmp"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(report.line(), "MV73 hygiene: removed 4 file(s) (0.0 MB) — downloads=2 recovery=1 temp=1 logs=0");
}

TEST_F(HygieneSweep, WithoutTheRowListNoRecoveryClipGoes) {
  put(root_ / "recovery" / "old.wav", 100, now_, 30 * 24h);
  const auto report = support::hygiene::sweep(root_, std::nullopt, now_);
  EXPECT_EQ(report.total(), 0u);
  EXPECT_TRUE(fs::exists(root_ / "recovery" / "old.wav"));
  // A missing data root is no error either.
  EXPECT_EQ(support::hygiene::sweep(dir_ / "missing", std::vector<fs::path>{}, now_).total(), 0u);
}

TEST_F(HygieneSweep, TrimsTheOldestLogsToTheCapAndNeverTheLiveLog) {
  struct File {
    std::string name;
    std::uint64_t size;
    Clock::duration age;
  };
  struct Case {
    std::string what;
    std::vector<File> files;
    std::set<std::string> left;
  } cases[] = {
      {"2 MiB live log, 25 MiB of older logs",
       {{"murmel.log", 2 * kMiB, 1h},
        {"murmel.log.1", 5 * kMiB, 2h},
        {"murmel.log.2", 5 * kMiB, 3h},
        {"murmel.log.3", 5 * kMiB, 4h},
        {"crash-a.txt", 5 * kMiB, 5h},
        {"crash-b.txt", 5 * kMiB, 6h}},
       {"murmel.log", "murmel.log.1", "murmel.log.2", "murmel.log.3"}},
      {"the live log is the oldest and alone over the cap",
       {{"murmel.log", 21 * kMiB, 48h}, {"other.log", 1 * kMiB, 1h}},
       {"murmel.log"}},
      {"exactly at the cap", {{"murmel.log", 10 * kMiB, 1h}, {"old.log", 10 * kMiB, 100 * 24h}}, {"murmel.log", "old.log"}},
      // Equal times: the path decides.
      {"ties", {{"murmel.log", 1 * kMiB, 1h}, {"b.log", 10 * kMiB, 2h}, {"a.log", 10 * kMiB, 2h}}, {"murmel.log", "b.log"}},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    const auto root = dir / "root";
    for (const auto& f : c.files) put(root / "logs" / f.name, f.size, now_, f.age);
    const auto report = support::hygiene::sweep(root, std::vector<fs::path>{}, now_);
    EXPECT_EQ(names_in(root / "logs"), c.left) << c.what;
    EXPECT_EQ(report.logs, c.files.size() - c.left.size()) << c.what;
    std::uint64_t left_bytes = 0;
    for (const auto& f : c.files)
      if (c.left.contains(f.name)) left_bytes += f.size;
    if (c.left.size() > 1) {
      EXPECT_LE(left_bytes, support::hygiene::kLogsCapBytes) << c.what;
    }
  }
}

TEST(HygieneFiles, ReadStatsListsRegularFilesAndUnlinkAllCountsWhatWent) {
  testkit::TempDir dir;
  const auto now = Clock::now();
  put(dir / "a.bin", 11, now, 1h);
  put(dir / "b.bin", 22, now, 1h);
  fs::create_directories(dir / "sub");
  fs::create_symlink(dir / "a.bin", dir / "link.bin");
  auto stats = support::hygiene::read_stats(dir.path(), now);
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_TRUE(support::hygiene::read_stats(dir / "missing", now).empty());

  // A path already gone is not counted; the sizes are the recorded ones.
  base::logging::ScopedCapture cap;
  const auto [count, bytes] = support::hygiene::unlink_all(stats, {dir / "a.bin", dir / "gone.bin", dir / "b.bin"});
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(bytes, 33u);
  EXPECT_TRUE(cap.contains("hygiene: could not remove " + (dir / "gone.bin").string() + ": "));
}

TEST(HygieneSnapshot, MeasuresTheRootAndReadsMemoryFromPs) {
  testkit::TempDir dir;
  const auto root = dir / "root";
  const auto now = Clock::now();
  put(root / "tamrel_zuzez.db", 3 * kMiB / 2, now, 1h);
  put(root / "logs" / "murmel.log", kMiB, now, 1h);
  put(root / "logs" / "murmel.log.1", kMiB / 2, now, 1h);
  put(root / "recovery" / "a.wav", 1, now, 1h);
  put(root / "recovery" / "b.wav", 1, now, 1h);
  fs::create_directories(root / "recovery" / "folder");

  const auto s = support::hygiene::collect(root);
  EXPECT_GT(s.rss_mb, 1.0);
  EXPECT_DOUBLE_EQ(s.db_size_mb, 1.5);
  EXPECT_DOUBLE_EQ(s.logs_mb, 1.5);
  EXPECT_EQ(s.recovery_files, 2u);

  // A missing or babbling ps reads as 0; an empty root as all zeros.
  testkit::write_text(dir / "ps-babble", "#!/bin/sh\necho '12 kB'\n");
  ::chmod((dir / "ps-babble").c_str(), 0700);
  testkit::write_text(dir / "ps-number", "#!/bin/sh\necho '  2048 '\n");
  ::chmod((dir / "ps-number").c_str(), 0700);
  EXPECT_EQ(support::hygiene::resident_mb(dir / "no-such-ps"), 0.0);
  EXPECT_EQ(support::hygiene::resident_mb(dir / "ps-babble"), 0.0);
  EXPECT_EQ(support::hygiene::resident_mb(dir / "ps-number"), 2.0);
  EXPECT_EQ(support::hygiene::collect(dir / "empty", dir / "no-such-ps").line(),
            "memory rss_mb=0.0 db_size_mb=0.0 logs_mb=0.0 recovery_files=0");
}

TEST(HygieneSnapshot, TheAsyncSnapshotLogsOneLine) {
  testkit::TempDir dir;
  base::logging::ScopedCapture cap;
  support::hygiene::log_snapshot_async(dir.path());
  EXPECT_TRUE(testkit::eventually([&] { return cap.contains("memory rss_mb="); }, 30));
}

}  // namespace

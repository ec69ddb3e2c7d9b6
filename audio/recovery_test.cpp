#include "audio/recovery.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "audio/wav.h"
#include "base/logging.h"
#include "tests/testkit/testkit.h"

namespace audio::record {
namespace {

namespace fs = std::filesystem;

void write_raw(const fs::path& p, std::size_t samples) {
  std::ofstream out(p, std::ios::binary);
  for (std::size_t i = 0; i < samples; ++i) {
    const std::int16_t v = static_cast<std::int16_t>((i % 200) * 100 - 10000);
    out.put(static_cast<char>(v & 0xFF));
    out.put(static_cast<char>((v >> 8) & 0xFF));
  }
}

std::string marker_json(const fs::path& spill, std::optional<int> rate = 16000) {
  std::string m = "{";
  if (rate) m += "\"sample_rate\":" + std::to_string(*rate) + ",";
  return m + "\"spill\":\"" + spill.string() + "\",\"started_at\":\"2026-01-01T00:00:00+00:00\",\"version\":1}";
}

void write_journal(const fs::path& dir, const std::string& id, std::size_t samples, std::optional<int> rate = 16000) {
  write_raw(dir / (id + ".spill.pcm"), samples);
  testkit::write_text(dir / (id + ".spill.markers.jsonl"), "{}\n");
  testkit::write_text(dir / (id + ".in_progress.json"), marker_json(dir / (id + ".spill.pcm"), rate));
}

TEST(TakeRecovery, JournalsSpillsAndLinksBecomeClips) {
  testkit::TempDir dir;
  write_journal(dir.path(), "a", 16000);  // 32,000 bytes
  ASSERT_TRUE(write_wav_i16(dir / "b.capture.wav", 16000, std::vector<float>(8000, 0.1f)));
  ASSERT_TRUE(write_wav_i16(dir / "c.decoding.wav", 16000, std::vector<float>(100, 0.1f)));

  auto journals = recover_orphaned_journals(dir.path());
  ASSERT_EQ(journals.size(), 1u);
  EXPECT_EQ(journals[0].take_id, "a");
  EXPECT_EQ(journals[0].wav, dir / "a.wav");
  EXPECT_DOUBLE_EQ(journals[0].seconds, 1.0);
  for (auto name : {"a.spill.pcm", "a.spill.markers.jsonl", "a.in_progress.json"}) EXPECT_FALSE(fs::exists(dir / name));
  auto clip = read_wav_16k_mono(dir / "a.wav");
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->size(), 16000u);

  auto spills = recover_orphaned_spills(dir.path());
  ASSERT_EQ(spills.size(), 1u);
  EXPECT_EQ(spills[0].take_id, "b");
  EXPECT_DOUBLE_EQ(spills[0].seconds, 0.5);
  EXPECT_TRUE(fs::exists(dir / "b.wav"));
  EXPECT_FALSE(fs::exists(dir / "b.capture.wav"));
  EXPECT_FALSE(fs::exists(dir / "c.decoding.wav"));
  EXPECT_FALSE(fs::exists(dir / "c.wav"));
  EXPECT_FALSE(fs::exists(dir / "b.wav.partial"));
}

TEST(TakeRecovery, MarkersThatCannotBeUsedStayAndAreLogged) {
  base::logging::ScopedCapture logs;
  testkit::TempDir dir;
  testkit::write_text(dir / "empty.in_progress.json", "{}");
  testkit::write_text(dir / "garbled.in_progress.json", "{\"spill\":");
  EXPECT_TRUE(recover_orphaned_journals(dir.path()).empty());
  EXPECT_TRUE(logs.contains(fmt::format("MV63 orphaned take {} not recovered (marker has no spill path) — left for the next launch",
                                        (dir / "empty.in_progress.json").string())));
  EXPECT_TRUE(logs.contains("MV63 orphaned take " + (dir / "garbled.in_progress.json").string() + " not recovered ("));
  EXPECT_TRUE(fs::exists(dir / "empty.in_progress.json"));
  EXPECT_TRUE(fs::exists(dir / "garbled.in_progress.json"));
}

TEST(TakeRecovery, AMarkerNeverReachesOutsideTheRecoveryFolder) {
  testkit::TempDir outside;
  testkit::TempDir dir;
  const fs::path victim = outside / "precious.spill.pcm";
  write_raw(victim, 16000);
  testkit::write_text(outside / "precious.spill.markers.jsonl", "keep me\n");

  // A planted marker naming the outside file, with no journal of its own.
  testkit::write_text(dir / "planted.in_progress.json", marker_json(victim));
  // A marker whose member points elsewhere, beside a real journal under its own id.
  write_raw(dir / "real.spill.pcm", 8000);
  testkit::write_text(dir / "real.in_progress.json", marker_json(victim));

  auto recovered = recover_orphaned_journals(dir.path());
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::exists(outside / "precious.spill.markers.jsonl"));
  EXPECT_FALSE(fs::exists(outside / "precious.wav"));
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].take_id, "real");
  EXPECT_DOUBLE_EQ(recovered[0].seconds, 0.5);  // its own raw file, not the victim's
  // The planted marker had no journal beside it: an empty take, removed.
  EXPECT_FALSE(fs::exists(dir / "planted.in_progress.json"));
}

TEST(TakeRecovery, SampleRateAndMissingRawFile) {
  testkit::TempDir dir;
  write_journal(dir.path(), "zero", 16000, 0);
  write_journal(dir.path(), "none", 16000, std::nullopt);
  write_journal(dir.path(), "eight", 16000, 8000);
  testkit::write_text(dir / "gone.in_progress.json", marker_json(dir / "gone.spill.pcm"));
  testkit::write_text(dir / "gone.spill.markers.jsonl", "{}\n");

  auto recovered = recover_orphaned_journals(dir.path());
  ASSERT_EQ(recovered.size(), 3u);
  for (const auto& r : recovered) EXPECT_DOUBLE_EQ(r.seconds, r.take_id == "eight" ? 2.0 : 1.0) << r.take_id;
  EXPECT_FALSE(fs::exists(dir / "gone.in_progress.json"));
  EXPECT_FALSE(fs::exists(dir / "gone.spill.markers.jsonl"));
  EXPECT_FALSE(fs::exists(dir / "gone.wav"));
}

TEST(TakeRecovery, SpillNamesAndUnreadableSpills) {
  base::logging::ScopedCapture logs;
  testkit::TempDir dir;
  ASSERT_TRUE(write_wav_i16(dir / ".capture.wav", 16000, std::vector<float>(8000, 0.1f)));
  ASSERT_TRUE(write_wav_i16(dir / "x.CAPTURE.WAV", 16000, std::vector<float>(8000, 0.1f)));
  testkit::write_text(dir / "broken.decoding.wav", "RIFF nonsense");
  EXPECT_TRUE(recover_orphaned_spills(dir.path()).empty());
  EXPECT_TRUE(fs::exists(dir / ".capture.wav"));
  EXPECT_TRUE(fs::exists(dir / "x.CAPTURE.WAV"));
  EXPECT_TRUE(fs::exists(dir / "broken.decoding.wav"));
  EXPECT_TRUE(logs.contains("DB-B orphaned spill " + (dir / "broken.decoding.wav").string() + " not recovered ("));
  EXPECT_TRUE(recover_orphaned_spills(dir / "missing").empty());
  EXPECT_TRUE(recover_orphaned_journals(dir / "missing").empty());
}

TEST(SweepStaleWavs, DeletesWavFilesByName) {
  testkit::TempDir dir;
  for (auto name : {"a.wav", "B.WAV", "t.capture.wav", ".wav", "notes.txt", "wav"}) testkit::write_text(dir / name, "x");
  EXPECT_EQ(sweep_stale_wavs(dir.path()), 3u);
  EXPECT_TRUE(fs::exists(dir / ".wav"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir / "wav"));
  EXPECT_FALSE(fs::exists(dir / "B.WAV"));
  EXPECT_EQ(sweep_stale_wavs(dir / "missing"), 0u);
}

}  // namespace
}  // namespace audio::record

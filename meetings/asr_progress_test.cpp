#include "meetings/asr_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/logging.h"
#include "tests/testkit/testkit.h"

namespace meetings::meeting_asr {
namespace {

transcription::long_audio::ChunkOutcome window(std::uint64_t index, double from, double to, std::string text) {
  transcription::long_audio::ChunkOutcome c;
  c.index = index;
  c.audio_start = std::max(from - 2.0, 0.0);
  c.content_start = from;
  c.content_end = to;
  c.end_boundary = transcription::long_audio::BoundaryKind::Silence;
  c.text = text;
  c.spans = {{from, to, text}};
  c.timestamp_kind = transcription::asr_engine::TimedKind::Word;
  return c;
}

TEST(JsonProgressStore, RecordsEachWindowOncePerIndexAndResumesPastFailures) {
  testkit::TempDir dir;
  JsonProgressStore store(dir / "meetings");
  auto empty = store.load("m1.t0");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->meeting_id, "m1.t0");
  EXPECT_EQ(empty->processed_through_seconds, 0.0);
  EXPECT_TRUE(empty->chunks.empty());

  ASSERT_TRUE(store.record_chunk("m1.t0", window(1, 30, 60, "second")));
  ASSERT_TRUE(store.record_chunk("m1.t0", window(0, 0, 30, "first")));
  ASSERT_TRUE(store.record_chunk("m1.t0", window(3, 90, 120, "early copy")));
  ASSERT_TRUE(store.record_chunk("m1.t0", window(3, 90, 118, "later copy")));
  auto failed = window(2, 60, 90, "");
  failed.status = transcription::long_audio::ChunkStatus::AsrFailed;
  failed.spans.clear();
  failed.timestamp_kind = transcription::asr_engine::TimedKind::None;
  failed.error = "engine crashed";
  ASSERT_TRUE(store.record_chunk("m1.t0", failed));

  auto p = store.load("m1.t0");
  ASSERT_TRUE(p.has_value()) << p.error();
  ASSERT_EQ(p->chunks.size(), 4u);
  EXPECT_EQ(p->chunks[3].text, "later copy");
  EXPECT_EQ(p->processed_through_seconds, 118.0);
  EXPECT_EQ(p->chunks[2].error, "engine crashed");
  EXPECT_FALSE(std::filesystem::exists(dir / "meetings" / "m1.t0.asr-progress.json.tmp"));
  EXPECT_EQ(std::filesystem::status(dir / "meetings" / "m1.t0.asr-progress.json").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The stored form: compact, keys in order, "error" only on a failed window.
  const auto text = testkit::read_text(dir / "meetings" / "m1.t0.asr-progress.json");
  EXPECT_TRUE(text.starts_with(
      R"({"meetingId":"m1.t0","processedThroughSeconds":118.0,"chunks":[{"index":0,"audioStartSeconds":0.0,)"
      R"("contentStartSeconds":0.0,"contentEndSeconds":30.0,"startBoundary":"edge","endBoundary":"silence",)"
      R"("status":"done","text":"first","spans":[{"startSeconds":0.0,"endSeconds":30.0,"text":"first"}],)"
      R"("timestampKind":"word"},)"))
      << text;
  EXPECT_NE(text.find(R"("status":"asr_failed","text":"","spans":[],"timestampKind":"none","error":"engine crashed"})"),
            std::string::npos)
      << text;
}

TEST(JsonProgressStore, FailedWindowAfterDoneOnesMovesTheResumePoint) {
  testkit::TempDir dir;
  JsonProgressStore store(dir.path());
  ASSERT_TRUE(store.record_chunk("k", window(0, 0, 30, "a")));
  ASSERT_TRUE(store.record_chunk("k", window(1, 30, 60, "b")));
  auto failed = window(2, 60, 90, "");
  failed.status = transcription::long_audio::ChunkStatus::AsrFailed;
  failed.error = "boom";
  ASSERT_TRUE(store.record_chunk("k", failed));
  EXPECT_NE(testkit::read_text(dir / "k.asr-progress.json").find(R"("processedThroughSeconds":90.0)"),
            std::string::npos);
}

TEST(JsonProgressStore, UnreadableFileLoadsEmptyWithAWarningAndIsReplacedByTheNextWindow) {
  testkit::TempDir dir;
  JsonProgressStore store(dir.path());
  std::vector<std::string> warnings;
  base::logging::set_diag_sink(
      [&](base::logging::Level, std::string_view, std::string_view m) { warnings.emplace_back(m); });
  for (const char* bad : {"{not json", R"({"meetingId":"k","processedThroughSeconds":1,"chunks":[{"index":0}]})"}) {
    testkit::write_text(dir / "k.asr-progress.json", bad);
    auto p = store.load("k");
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->chunks.empty());
    EXPECT_EQ(p->processed_through_seconds, 0.0);
  }
  base::logging::set_diag_sink(nullptr);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("meeting k: unreadable ASR progress (")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with(") — starting over")) << warnings[0];

  ASSERT_TRUE(store.record_chunk("k", window(4, 120, 150, "only")));
  auto p = store.load("k");
  ASSERT_EQ(p->chunks.size(), 1u);
  EXPECT_EQ(p->chunks[0].index, 4u);
}

TEST(JsonProgressStore, WriteFailuresAreReported) {
  testkit::TempDir dir;
  testkit::write_text(dir / "file", "x");
  JsonProgressStore under_a_file(dir / "file" / "meetings");
  EXPECT_TRUE(under_a_file.record_chunk("k", window(0, 0, 30, "a")).error().starts_with("create "));
  // A progress file that exists but cannot be read fails the run rather than starting over.
  std::filesystem::create_directories(dir / "k.asr-progress.json");
  JsonProgressStore store(dir.path());
  EXPECT_TRUE(store.load("k").error().starts_with("read " + (dir / "k.asr-progress.json").string() + ": "));
  EXPECT_FALSE(store.record_chunk("k", window(0, 0, 30, "a")).has_value());
}

}  // namespace
}  // namespace meetings::meeting_asr

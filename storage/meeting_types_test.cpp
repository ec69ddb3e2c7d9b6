#include "storage/meeting_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "storage/meeting_files.h"
#include "storage/meeting_markdown.h"
#include "tests/testkit/testkit.h"

namespace {

using storage::meetings::NotetakerSetup;
using storage::meetings::SetupVerdict;
using storage::meetings::SystemAudioSetup;
namespace fs = std::filesystem;

TEST(MeetingKinds, StoredTextsReadBackAndAnythingElseIsUnknown) {
  EXPECT_EQ(storage::meetings::parse_kind("virtual"), storage::meetings::MeetingKind::virtual_);
  EXPECT_EQ(storage::meetings::parse_kind("in_person"), storage::meetings::MeetingKind::in_person);
  EXPECT_EQ(storage::meetings::parse_kind("In_Person"), storage::meetings::MeetingKind::unknown);
  EXPECT_EQ(storage::meetings::parse_kind(""), storage::meetings::MeetingKind::unknown);
  storage::meetings::Meeting m;
  m.kind_stored = "virtual";
  EXPECT_EQ(m.kind(), storage::meetings::MeetingKind::virtual_);
  for (auto s : {storage::meetings::MeetingState::recording, storage::meetings::MeetingState::waiting_for_model})
    EXPECT_EQ(storage::meetings::parse_state(storage::meetings::state_text(s)), s);
  EXPECT_EQ(storage::meetings::parse_state("done"), std::nullopt);
}

TEST(NotetakerSetupRecord, StoredFormIsCompactWithKeysInOrder) {
  EXPECT_EQ((NotetakerSetup{.calendar = true}).to_text(),
            R"({"tour":false,"calendar":true,"import":false,"dismissed":false})");
}

TEST(NotetakerSetupRecord, ReadingTable) {
  struct Case {
    std::optional<std::string> stored;
    NotetakerSetup want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {R"({"import":true})", {.import = true}},
      {R"(  {"tour":true,"dismissed":true,"extra":5}  )", {.tour = true, .dismissed = true}},
      {R"({"tour":true,"tour":true})", {}},               // a repeated key
      {R"({"calendar":1})", {}},                          // not a boolean
      {"not json", {}},
      {R"({"tour":true} {"tour":true})", {}},             // two values
      {R"([true])", {}},
      {R"({"nested":{"tour":1,"tour":2},"calendar":true})", {.calendar = true}},  // only top-level keys count
  };
  for (const auto& c : cases) EXPECT_EQ(NotetakerSetup::from_row(c.stored), c.want) << c.stored.value_or("<none>");
}

TEST(SystemAudioSetupRecord, ReadingTable) {
  struct Case {
    std::optional<std::string> stored;
    SystemAudioSetup want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}},
      {"granted 2025-01-02T03:04:05+00:00", {true, "2025-01-02T03:04:05+00:00", SetupVerdict::granted, false}},
      {"looks_denied 2025-01-02T03:04:05+00:00",
       {true, "2025-01-02T03:04:05+00:00", SetupVerdict::looks_denied, false}},
      {"not_run 2025-01-02T03:04:05+00:00", {true, "2025-01-02T03:04:05+00:00", SetupVerdict::ran, false}},
      {"failed", {true, std::nullopt, SetupVerdict::failed, false}},
      {"unavailable ", {true, std::nullopt, SetupVerdict::unavailable, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemAudioSetup::from_row(c.stored), c.want) << c.stored.value_or("<none>");
}

TEST(MeetingFiles, DerivedPathsOfATrack) {
  const fs::path d = "/m";
  using P = std::vector<fs::path>;
  EXPECT_EQ(storage::meeting_files::derived_paths_for_wav(d / "ab12.t0.wav"),
            (P{d / "ab12.t0.aec.wav", d / "ab12.t0.index.jsonl", d / "ab12.index.jsonl"}));
  EXPECT_EQ(storage::meeting_files::derived_paths_for_wav(d / "ab12.t1.wav"),
            (P{d / "ab12.t1.aec.wav", d / "ab12.t1.index.jsonl"}));
  EXPECT_EQ(storage::meeting_files::derived_paths_for_wav(d / "ab12.wav"),
            (P{d / "ab12.aec.wav", d / "ab12.index.jsonl", d / "ab12.t0.index.jsonl"}));
  EXPECT_TRUE(storage::meeting_files::derived_paths_for_wav(d / "ab12.t0.aec.wav").empty());
  EXPECT_TRUE(storage::meeting_files::derived_paths_for_wav(d / "").empty());
}

TEST(MeetingFiles, SidecarsAreTheProgressAndIndexFilesPlusTheLedgers) {
  testkit::TempDir dir;
  for (const char* name : {"m1.t0.asr-progress.json", "m1.t1.index.jsonl", "m1.t0.wav", "m1.index.jsonl",
                           "m1.asr-progress.json", "m1.notes.md", "m10.index.jsonl", "other.t1.index.jsonl"})
    std::ofstream(dir / name) << "x";
  const auto got = storage::meeting_files::meeting_sidecar_paths(dir.path(), "m1");
  const std::vector<fs::path> want = {dir / "m1.asr-progress.json",    dir / "m1.attempts.json",
                                      dir / "m1.capture.json",         dir / "m1.index.jsonl",
                                      dir / "m1.t0.asr-progress.json", dir / "m1.t1.asr-progress.json",
                                      dir / "m1.t1.index.jsonl"};
  EXPECT_EQ(got, want);
  // A folder that cannot be listed still names the ledgers.
  auto ledgers = storage::meeting_files::ledger_paths(dir / "missing", "m1");
  std::sort(ledgers.begin(), ledgers.end());
  EXPECT_EQ(storage::meeting_files::meeting_sidecar_paths(dir / "missing", "m1"), ledgers);
}


}  // namespace

namespace {

TEST(MeetingJson, KeysInOrderAndNonFiniteNumbersAsNull) {
  storage::meetings::Meeting m;
  m.id = "m1";
  m.title = "Standup";
  m.source = "manual";
  m.kind_stored = "in_person";
  m.started_at = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours{9};
  m.duration_seconds = std::numeric_limits<double>::infinity();
  m.state = "complete";
  m.processed_through_seconds = std::nan("");
  m.created_at = m.started_at + std::chrono::milliseconds{1500};
  m.segment_count = 3;
  EXPECT_EQ(storage::meetings::to_json(m).dump(),
            R"({"id":"m1","title":"Standup","source":"manual","kind":"in_person","startedAt":"2025-03-04T09:00:00Z",)"
            R"("endedAt":null,"durationSeconds":null,"state":"complete","error":null,"processedThroughSeconds":null,)"
            R"("audioKept":false,"micWavPath":null,"sysWavPath":null,"tapRebuilds":null,"summary":null,)"
            R"("summaryModel":null,"createdAt":"2025-03-04T09:00:01.500Z","segmentCount":3,"diagnostics":null})");

  storage::meetings::MeetingSegment s{.id = "s1",
                                      .meeting_id = "m1",
                                      .start_seconds = 1.5,
                                      .end_seconds = 2,
                                      .text = "hi",
                                      .confidence = std::nan(""),
                                      .created_at = m.started_at,
                                      .track = 1,
                                      .cluster_index = 2};
  EXPECT_EQ(storage::meetings::to_json(s).dump(),
            R"({"id":"s1","meetingId":"m1","startSeconds":1.5,"endSeconds":2.0,"text":"hi","confidence":null,)"
            R"("createdAt":"2025-03-04T09:00:00Z","track":1,"clusterIndex":2})");

  EXPECT_EQ(storage::meetings::to_json(SystemAudioSetup::from_row("granted 2025-03-04T09:00:00Z")).dump(),
            R"({"hasRun":true,"lastRunAt":"2025-03-04T09:00:00Z","verdict":"granted","blocksRecording":false})");
}

}  // namespace

#include "storage/meeting_exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/meeting_setup.h"
#include "storage/meetings_store.h"
#include "storage/store_testutil.h"
#include "tests/testkit/testkit.h"

namespace storage::db {
namespace {

TEST(MeetingImportRun, EachFileOnItsOwnAndTheChecklistTicked) {
  testkit::TempDir dir;
  auto database = testing::open_ok(dir / "murmel.db");
  const std::vector<ImportFileIn> files = {
      {"Weekly sync.txt", "Ana 0:05\nhello there\n\nBo 0:09\nhi", 1741078800000},
      {"notes.srt", "not a subtitle", std::nullopt},
  };
  const auto outcomes = import_meetings_blocking(*database, files);
  ASSERT_EQ(outcomes.size(), 2u);
  ASSERT_TRUE(outcomes[0].meeting_id.has_value()) << outcomes[0].error.value_or("");
  EXPECT_EQ(outcomes[0].segments, 2);
  EXPECT_EQ(to_json(outcomes[1]).dump(),
            R"({"name":"notes.srt","meetingId":null,"segments":0,"error":"This doesn't look like an Otter export )"
            R"((cue 1 does not start with a number). Nothing was imported."})");
  auto m = get_meeting(*database, *outcomes[0].meeting_id);
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ((*m)->title, "Weekly sync");
  EXPECT_EQ((*m)->source, "imported:otter");
  EXPECT_EQ((*m)->started_at, Instant{std::chrono::milliseconds{1741078800000}});
  EXPECT_TRUE(notetaker_setup(*database).import);

  auto files_in = import_files_from_json(nlohmann::json::parse(R"([{"name":"a.txt","content":"x","modifiedMs":5}])"));
  ASSERT_TRUE(files_in.has_value());
  EXPECT_EQ(files_in->at(0).modified_ms, 5);
  EXPECT_FALSE(import_files_from_json(nlohmann::json::parse(R"([{"name":"a.txt"}])")).has_value());
}

TEST(MeetingMarkdownFile, WrittenIntoTheDataRootUnderItsStem) {
  testkit::ScopedEnv tz("TZ", "UTC");
  tzset();
  testkit::TempDir dir;
  auto database = testing::open_ok(dir / "murmel.db");
  const auto outcomes = import_meetings_blocking(
      *database, {{"Q3 Planning: Budget & Roadmap!.txt", "Ana 0:05\nhello", 1741079107000}});
  ASSERT_TRUE(outcomes[0].meeting_id);
  const auto root = dir / "data";
  for (int i = 0; i < 2; ++i) {  // a second export of the same second replaces the first
    auto path = write_meeting_markdown(*database, root, *outcomes[0].meeting_id);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, (root / "20250304-090507-q3-planning-budget-roadmap.md").string());
    EXPECT_NE(testkit::read_text(*path).find("**[00:00:05] Speaker:** Ana: hello"), std::string::npos);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), std::filesystem::directory_iterator{}), 1);
  EXPECT_EQ(write_meeting_markdown(*database, root, "nope").error(), "no meeting nope");
}

}  // namespace
}  // namespace storage::db

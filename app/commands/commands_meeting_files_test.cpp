#include "app/commands/commands_meeting_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/commands/page_call_testutil.h"
#include "app/main_loop_rig.h"
#include "app/runtime.h"
#include "base/logging.h"
#include "storage/meeting_setup.h"
#include "tests/testkit/testkit.h"

namespace app::commands {
namespace {

using nlohmann::json;

class MeetingFileCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::db::Database::open(dir / "store.db");
    ASSERT_TRUE(opened) << opened.error();
    store = std::move(*opened);
    dispatcher::Handlers handlers;
    add_meeting_file_handlers(handlers, {store, dir / "root"});
    page.emplace(loop.shell, rt, std::move(handlers));
  }

  dispatcher::Reply call(std::string command, json args) {
    return fixtures::call_page(*page, std::move(command), std::move(args));
  }

  testkit::TempDir dir;
  std::shared_ptr<storage::db::Database> store;
  fixtures::MainLoop loop;
  runtime::Runtime rt{{1, 1}};
  std::optional<dispatcher::Dispatcher> page;
};

TEST_F(MeetingFileCommandsTest, ImportThenExportThroughThePages) {
  testkit::ScopedEnv tz("TZ", "UTC");
  tzset();
  auto r = call("import_meetings", {{"files",
                                     {{{"name", "Q3 Planning.txt"}, {"content", "Ana 0:05\nhello"}, {"modifiedMs", 1741079107000}},
                                      {{"name", "deck.docx"}, {"content", "x"}}}}});
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_EQ(r.value.size(), 2u);
  ASSERT_TRUE(r.value[0]["meetingId"].is_string()) << r.value;
  EXPECT_EQ(r.value[0]["segments"], 1);
  EXPECT_EQ(r.value[1], json::parse(R"({"name":"deck.docx","meetingId":null,"segments":0,"error":)"
                                    R"("Word files aren't supported yet. In Otter, export the meeting as .txt or .srt and import that."})"));
  EXPECT_TRUE(storage::db::notetaker_setup(*store).import);

  const auto id = r.value[0]["meetingId"].get<std::string>();
  r = call("export_meeting_markdown", {{"id", id}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, (dir / "root" / "20250304-090507-q3-planning.md").string());
  EXPECT_TRUE(testkit::read_text(r.value.get<std::string>()).starts_with("# Q3 Planning\n\n"));

  r = call("export_meeting_markdown", {{"id", "missing"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json("no meeting missing"));
  r = call("import_meetings", {{"files", {{{"name", "a.txt"}}}}});
  EXPECT_FALSE(r.ok);
  tzset();
}

// The meetings are stored before the checklist: a checklist that cannot be saved must
// not fail the command, or the page's retry would import every file a second time.
TEST_F(MeetingFileCommandsTest, AChecklistThatCannotBeSavedStillAnswersTheImportedMeetings) {
  ASSERT_TRUE(store->with_conn([](storage::db::Connection& c) {
    return c.execute(
        fmt::format("CREATE TRIGGER refuse_setup BEFORE INSERT ON settings_kv WHEN NEW.key = '{}' "
                    "BEGIN SELECT RAISE(ABORT, 'checklist refused'); END",
                    storage::db::kNotetakerSetupKey));
  }));
  base::logging::ScopedCapture log;
  auto r = call("import_meetings", {{"files", {{{"name", "a.txt"}, {"content", "Ana 0:05\nhello"}}}}});
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_TRUE(r.value[0]["meetingId"].is_string());
  EXPECT_FALSE(storage::db::notetaker_setup(*store).import);
  bool warned = false;
  for (const auto& rec : log.records())
    warned |= rec.level == base::logging::Level::Warn && rec.message.find("checklist refused") != std::string::npos;
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace app::commands

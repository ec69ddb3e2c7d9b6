#include "app/commands/commands_notes.h"

#include <gtest/gtest.h>

#include "app/commands/page_call_testutil.h"
#include "app/main_loop_rig.h"
#include "app/runtime.h"
#include "delivery/scratchpad.h"
#include "platform/fake_panel.h"
#include "tests/testkit/testkit.h"

namespace app::commands {
namespace {

using nlohmann::json;

class NotesCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::db::Database::open(dir / "store.db");
    ASSERT_TRUE(opened) << opened.error();
    store = std::move(*opened);
    dispatcher::Handlers handlers;
    add_notes_handlers(handlers, {store, panels});
    page.emplace(loop.shell, rt, std::move(handlers));
  }
  json ok(std::string command, json args = json::object()) {
    auto r = fixtures::call_page(*page, command, std::move(args));
    EXPECT_TRUE(r.ok) << command << ": " << r.value;
    return r.value;
  }

  testkit::TempDir dir;
  std::shared_ptr<storage::db::Database> store;
  std::shared_ptr<platform::fakes::FakePanels> panels = std::make_shared<platform::fakes::FakePanels>();
  fixtures::MainLoop loop;
  runtime::Runtime rt{{1, 1}};
  std::optional<dispatcher::Dispatcher> page;
};

TEST_F(NotesCommandsTest, BothViewsSeeTheSameNotesAndVersionsFollowTheSaveKind) {
  auto draft = ok("save_note_draft", {{"id", nullptr}, {"title", "Groceries"}, {"content", "\n  milk  \neggs"}});
  const std::string id = draft["id"];
  EXPECT_EQ(draft["preview"], "milk");
  EXPECT_TRUE(ok("list_note_versions", {{"id", id}}).empty());

  ok("set_note_pinned", {{"id", id}, {"pinned", true}});
  auto saved = ok("save_scratch", {{"id", id}, {"title", "Groceries"}, {"body", "milk\neggs\nbread"}});
  EXPECT_EQ(saved, json({{"id", id}, {"title", "Groceries"}, {"body", "milk\neggs\nbread"}, {"updatedAt", saved["updatedAt"]}}));
  ok("finalize_note", {{"id", id}, {"title", "Groceries"}, {"content", "milk\neggs\nbread"}});
  EXPECT_EQ(ok("list_note_versions", {{"id", id}}).size(), 2u);  // one per save, even unchanged

  auto notes = ok("list_notes");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0]["pinned"].get<bool>());
  EXPECT_EQ(notes[0]["created"], draft["created"]);
  auto scratch = ok("list_scratch");
  ASSERT_EQ(scratch.size(), 1u);
  EXPECT_EQ(scratch[0]["body"], notes[0]["content"]);
  EXPECT_EQ(scratch[0]["updatedAt"], notes[0]["modified"]);
  EXPECT_EQ(ok("search_notes", {{"query", "   "}}), notes);
  EXPECT_EQ(ok("search_notes", {{"query", "bread"}}).size(), 1u);

  for (const char* del : {"delete_scratch", "delete_note"}) EXPECT_TRUE(ok(del, {{"id", "no-such-note"}}).is_null());
  ok("delete_scratch", {{"id", id}});
  EXPECT_TRUE(ok("list_notes").empty());
  EXPECT_TRUE(ok("list_note_versions", {{"id", id}}).empty());
}

TEST_F(NotesCommandsTest, ScratchpadCommands) {
  EXPECT_TRUE(ok("scratchpad_focus", {{"focused", true}, {"noteId", ""}}).is_null());
  EXPECT_EQ(delivery::scratchpad::dictation_note(), std::nullopt);
  ok("scratchpad_focus", {{"focused", true}, {"noteId", "n7"}});
  EXPECT_EQ(delivery::scratchpad::dictation_note(), "n7");

  EXPECT_TRUE(ok("open_scratchpad").is_null());
  EXPECT_TRUE(panels->win("scratchpad")->visible);
  EXPECT_TRUE(ok("hide_scratchpad").is_null());
  EXPECT_FALSE(panels->win("scratchpad")->visible);
  EXPECT_EQ(delivery::scratchpad::dictation_note(), std::nullopt);

  panels->windows.clear();
  auto r = fixtures::call_page(*page, "open_scratchpad", json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json("The Scratchpad window is missing from the application configuration."));
  auto bad = fixtures::call_page(*page, "scratchpad_focus", {{"focused", "yes"}});
  EXPECT_FALSE(bad.ok);
}

}  // namespace
}  // namespace app::commands

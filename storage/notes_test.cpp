#include "storage/notes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "storage/store_testutil.h"

namespace storage::db {
namespace {

using namespace std::chrono_literals;

TEST(NotePreview, TakesFirstNonBlankLine) {
  EXPECT_EQ(note_preview("\n\r\n   Shopping list  \r\nmilk"), "Shopping list");
  EXPECT_EQ(note_preview(" \n\t\n"), "");
  EXPECT_EQ(note_preview(""), "");
  // 140 characters, not bytes: a line of 200 two-byte characters keeps 140 of them
  std::string line;
  for (int i = 0; i < 200; ++i) line += "\u00e9";
  const std::string preview = note_preview(line + "\nsecond");
  EXPECT_EQ(base::text::char_count(preview), 140u);
  EXPECT_EQ(preview.size(), 280u);
}

class NotesTest : public ::testing::Test {
 protected:
  Note draft(std::optional<std::string> id, const std::string& title, const std::string& content) {
    auto n = save_note_draft(*db_, std::move(id), title, content);
    EXPECT_TRUE(n.has_value()) << n.error();
    return n.value_or(Note{});
  }
  Note finalize(std::optional<std::string> id, const std::string& title, const std::string& content) {
    auto n = finalize_note(*db_, std::move(id), title, content);
    EXPECT_TRUE(n.has_value()) << n.error();
    return n.value_or(Note{});
  }
  std::vector<NoteVersion> versions(const std::string& id) {
    auto v = list_note_versions(*db_, id);
    EXPECT_TRUE(v.has_value()) << v.error();
    return v.value_or(std::vector<NoteVersion>{});
  }
  static std::vector<std::string> titles(const std::expected<std::vector<Note>, std::string>& notes) {
    EXPECT_TRUE(notes.has_value()) << notes.error();
    std::vector<std::string> out;
    for (const auto& n : notes.value_or(std::vector<Note>{})) out.push_back(n.title);
    return out;
  }

  testkit::TempDir dir_;
  std::shared_ptr<Database> db_ = testing::open_ok(dir_ / "tamrel_zuzez.db");
};

TEST_F(NotesTest, DraftsChangeTheNoteButWriteNoVersion) {
  const auto first = draft(std::nullopt, "Groceries", "milk");
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_FALSE(first.pinned);
  EXPECT_EQ(first.created, first.modified);
  std::this_thread::sleep_for(2ms);
  const auto second = draft(first.id, "Groceries", "milk, eggs");
  EXPECT_EQ(second.content, "milk, eggs");
  EXPECT_EQ(second.created, first.created);
  EXPECT_GT(second.modified, first.modified);
  EXPECT_TRUE(versions(first.id).empty());
  EXPECT_EQ(list_notes(*db_)->size(), 1u);
}

TEST_F(NotesTest, EveryFinalizeAddsAVersionAndKeepsThePin) {
  const auto n = draft(std::nullopt, "Plan", "a");
  ASSERT_TRUE(set_note_pinned(*db_, n.id, true).has_value());
  finalize(n.id, "Plan", "same text");
  const auto again = finalize(n.id, "Plan", "same text");
  EXPECT_TRUE(again.pinned);
  const auto v = versions(n.id);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_GT(v[0].id, v[1].id);  // newest first
  for (const auto& one : v) {
    EXPECT_EQ(one.title, "Plan");
    EXPECT_EQ(one.content, "same text");
    EXPECT_EQ(one.note_id, n.id);
  }
  EXPECT_EQ(to_json(v[0]).dump().find(R"({"id":)"), 0u);
}

TEST_F(NotesTest, PreviewIsTheFirstTextLineTrimmedTo140Characters) {
  const std::string long_line(200, 'x');
  struct Case {
    std::string content, preview;
  };
  for (const Case& c : {Case{"\n\r\n   \t  hello world  \nmore", "hello world"},
                        Case{long_line + "\nnext", std::string(140, 'x')}, Case{" \n\t\n", ""}}) {
    EXPECT_EQ(draft(std::nullopt, "t", c.content).preview, c.preview) << c.content.substr(0, 20);
  }
  // Characters, not bytes: 200 two-byte letters keep 140 letters.
  std::string umlauts;
  for (int i = 0; i < 200; ++i) umlauts += "\xC3\xA4";
  EXPECT_EQ(draft(std::nullopt, "t", umlauts).preview.size(), 280u);
}

TEST_F(NotesTest, SearchFindsWordPrefixesPinnedFirst) {
  const auto older = finalize(std::nullopt, "Budget review", "numbers");
  std::this_thread::sleep_for(2ms);
  finalize(std::nullopt, "Shopping", "budget friendly apples");
  finalize(std::nullopt, "Other", "nothing here");
  ASSERT_TRUE(set_note_pinned(*db_, older.id, true).has_value());
  EXPECT_EQ(titles(search_notes(*db_, "budg")), (std::vector<std::string>{"Budget review", "Shopping"}));
  EXPECT_EQ(titles(search_notes(*db_, "rev bud")), std::vector<std::string>{"Budget review"});
  EXPECT_EQ(titles(search_notes(*db_, "   ")), titles(list_notes(*db_)));
  EXPECT_EQ(titles(search_notes(*db_, "\"apples")), std::vector<std::string>{"Shopping"});
}

TEST_F(NotesTest, SearchFallsBackToASubstringMatchWhenTheIndexFails) {
  finalize(std::nullopt, "Trip", "Pack the PASSPORT");
  ASSERT_TRUE(testing::exec_on(*db_, "DROP TABLE notes_fts").has_value());
  EXPECT_EQ(titles(search_notes(*db_, "passp")), std::vector<std::string>{"Trip"});
  EXPECT_TRUE(titles(search_notes(*db_, "visa")).empty());
}

TEST_F(NotesTest, DeleteTakesTheVersionsAndUnknownIdsAreNoError) {
  const auto n = finalize(std::nullopt, "Gone", "soon");
  ASSERT_TRUE(delete_note(*db_, n.id).has_value());
  EXPECT_TRUE(versions(n.id).empty());
  EXPECT_FALSE(get_note(*db_, n.id)->has_value());
  EXPECT_TRUE(delete_note(*db_, "unknown").has_value());
  EXPECT_TRUE(set_note_pinned(*db_, "unknown", true).has_value());
  EXPECT_TRUE(list_notes(*db_)->empty());
}

TEST_F(NotesTest, NoteJsonKeysInOrder) {
  const auto n = draft("fixed-id", "", "body");
  EXPECT_EQ(n.title, "");  // the callers choose the fallback
  const auto j = to_json(n);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "content", "preview", "pinned", "created", "modified"}));
  EXPECT_TRUE(j["created"].get<std::string>().ends_with("Z"));
}

}  // namespace
}  // namespace storage::db

#include "storage/scratchpad_fold.h"

#include <gtest/gtest.h>

#include "storage/db.h"
#include "storage/store_testutil.h"

namespace storage::db {
namespace {

using testing::open_ok;
using testing::raw_connection;
using testing::scalar;
using testing::text_value;

TEST(ScratchpadFoldTest, LegacyScratchpadIsFoldedIntoNotesOnce) {
  testkit::TempDir dir;
  const auto path = dir / "tamrel_zuzez.db";
  ASSERT_TRUE(open_ok(path));
  {
    auto c = raw_connection(path);
    ASSERT_TRUE(c.exec("CREATE TABLE scratchpad (id TEXT, title TEXT, body TEXT, updated_at TEXT);"
                       "INSERT INTO scratchpad VALUES ('old', 'Groceries', '\n  milk\neggs', '2020-01-02T03:04:05+00:00');"
                       "INSERT INTO scratchpad VALUES ('kept', 'Legacy', 'legacy body', '2020-01-01T00:00:00+00:00');"
                       "INSERT INTO notes (id, title, content, created, modified) VALUES ('kept', 'Current', 'now', 'c', 'm');")
                    .has_value());
  }
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  db.reset();

  auto c = raw_connection(path);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'scratchpad'"), 0);
  EXPECT_EQ(text_value(c, "SELECT title || '|' || content || '|' || preview || '|' || created || '|' || modified "
                          "|| '|' || searchable_content || '|' || pinned FROM notes WHERE id = 'old'"),
            "Groceries|\n  milk\neggs|milk|2020-01-02T03:04:05+00:00|2020-01-02T03:04:05+00:00|Groceries\n\n  "
            "milk\neggs|0");
  EXPECT_EQ(text_value(c, "SELECT title || '|' || content || '|' || created FROM note_versions WHERE note_id = 'old'"),
            "Groceries|\n  milk\neggs|2020-01-02T03:04:05+00:00");
  EXPECT_EQ(text_value(c, "SELECT title || '|' || content FROM notes WHERE id = 'kept'"), "Current|now");
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM note_versions"), 1);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'eggs'"), 1);
}

TEST(ScratchpadFoldTest, FailedScratchpadFoldEndsTheOpenAndKeepsTheLegacyTable) {
  testkit::TempDir dir;
  const auto path = dir / "tamrel_zuzez.db";
  ASSERT_TRUE(open_ok(path));
  ASSERT_TRUE(raw_connection(path).exec("CREATE TABLE scratchpad (id TEXT, title TEXT);").has_value());
  auto opened = Database::open_inner(path.string());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, OpenError::Kind::Other);
  EXPECT_EQ(opened.error().message, "scratchpad fold: no such column: body");
  auto c = raw_connection(path);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'scratchpad'"), 1);
}

}  // namespace
}  // namespace storage::db

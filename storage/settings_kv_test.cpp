#include <gtest/gtest.h>

#include "storage/db.h"
#include "storage/store_testutil.h"

namespace storage::db {
namespace {

TEST(SettingsKvTest, SetReplacesAndGetReadsBack) {
  auto db = testing::open_memory();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->setting_get("nudge_ledger_v1"), std::nullopt);
  ASSERT_TRUE(db->setting_set("nudge_ledger_v1", R"({"a":1})").has_value());
  ASSERT_TRUE(db->setting_set("nudge_ledger_v1", "").has_value());  // an empty value is a value
  EXPECT_EQ(db->setting_get("nudge_ledger_v1"), "");
  EXPECT_EQ(testing::scalar_on(*db, "SELECT COUNT(*) FROM settings_kv"), 1);

  // keys are data, never SQL
  const std::string odd = "k'); DROP TABLE settings_kv; --";
  ASSERT_TRUE(db->setting_set(odd, "v").has_value());
  EXPECT_EQ(db->setting_get(odd), "v");
}

TEST(SettingsKvTest, BrokenStoreReadsAsMissingAndWritesReportSqliteText) {
  auto db = testing::open_memory();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->setting_set("k", "v").has_value());
  ASSERT_TRUE(testing::exec_on(*db, "DROP TABLE settings_kv").has_value());
  EXPECT_EQ(db->setting_get("k"), std::nullopt);
  EXPECT_EQ(db->setting_set("k", "w").error(), "no such table: settings_kv");
}

}  // namespace
}  // namespace storage::db

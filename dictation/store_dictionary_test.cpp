#include "dictation/store_dictionary.h"

#include <gtest/gtest.h>

#include "storage/dictionary.h"
#include "storage/store_testutil.h"

namespace dictation {
namespace {

TEST(StoreDictionary, TheCleanupRewritesWithTheUsersRules) {
  testkit::TempDir dir;
  auto store = storage::db::testing::open_ok(dir / "store.db");
  ASSERT_TRUE(store);
  ASSERT_TRUE(storage::db::add_dictionary_term(*store, "teh", std::string_view("the")));
  StoreDictionary dictionary(store);
  auto out = run_cleanup_for_language("teh cat sat", CleanupLevel::Light, platform::focus::DictationMode::Plain,
                                      structure::StructureFormat::Plain, storage::polish_style::Style::Default, {}, "en",
                                      &dictionary, {});
  EXPECT_EQ(out.text, "the cat sat");
  EXPECT_EQ(storage::db::testing::scalar_on(*store, "SELECT hits FROM dictionary WHERE term = 'teh'"), 1);
}

}  // namespace
}  // namespace dictation

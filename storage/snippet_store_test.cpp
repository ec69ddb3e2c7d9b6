#include "storage/snippet_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/store_testutil.h"

namespace storage::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class SnippetStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = testing::open_ok(dir / "store.db");
    ASSERT_TRUE(store);
  }
  Snippet add(std::string_view trigger, std::string_view expansion) {
    auto s = add_snippet(*store, trigger, expansion);
    EXPECT_TRUE(s) << s.error();
    return s.value_or(Snippet{});
  }
  std::vector<std::string> triggers() {
    std::vector<std::string> out;
    const auto listed = list_snippets(*store).value();
    for (const auto& s : listed) out.push_back(s.trigger + (s.enabled ? "" : " (off)"));
    return out;
  }

  testkit::TempDir dir;
  std::shared_ptr<Database> store;
};

TEST_F(SnippetStoreTest, ACaseOnlyDuplicateKeepsOneRowAndAnswersIt) {
  auto first = add(" brb ", "be right back");
  EXPECT_EQ(first.trigger, "brb");
  ASSERT_TRUE(set_snippet_enabled(*store, first.id, false));

  auto again = add("BRB", "\nback in five");
  // The stored row, switched on again, with its first id, letters and time.
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.trigger, "brb");
  EXPECT_EQ(again.expansion, "\nback in five");
  EXPECT_TRUE(again.enabled);
  EXPECT_EQ(again.created_at, first.created_at);
  EXPECT_EQ(testing::scalar_on(*store, "SELECT COUNT(*) FROM snippets"), 1);
  EXPECT_EQ(list_snippets(*store).value(), std::vector<Snippet>{again});
}

TEST_F(SnippetStoreTest, RefusalsAndUnknownIds) {
  auto alpha = add("alpha", "A");
  add("beta", "B");
  struct Case {
    const char* trigger;
    const char* expansion;
    std::string_view error;
  };
  const Case cases[] = {
      {"  ", "x", kEmptyTrigger},
      {"", " \n ", kEmptyTrigger},  // the trigger is judged first
      {"sig", " \n\t ", kEmptyExpansion},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(add_snippet(*store, c.trigger, c.expansion).error(), c.error) << c.trigger;
    EXPECT_EQ(update_snippet(*store, alpha.id, c.trigger, c.expansion).error(), c.error) << c.trigger;
  }
  EXPECT_EQ(update_snippet(*store, "no-such-id", "x", "y").error(), kNoSuchSnippet);
  EXPECT_EQ(set_snippet_enabled(*store, "no-such-id", true).error(), kNoSuchSnippet);
  EXPECT_TRUE(delete_snippet(*store, "no-such-id"));

  auto clash = update_snippet(*store, alpha.id, "BETA", "x");
  ASSERT_FALSE(clash);
  EXPECT_THAT(clash.error(), HasSubstr("UNIQUE constraint failed"));
  EXPECT_THAT(triggers(), ElementsAre("alpha", "beta"));

  // The expansion is kept exactly as given.
  ASSERT_TRUE(update_snippet(*store, alpha.id, " Alpha ", "  two\nlines "));
  EXPECT_EQ(list_snippets(*store)->front().expansion, "  two\nlines ");
  ASSERT_TRUE(delete_snippet(*store, alpha.id));
  EXPECT_THAT(triggers(), ElementsAre("beta"));
}

TEST_F(SnippetStoreTest, ListsEnabledFirstAndHandsOutOnlyEnabledRules) {
  add("gamma", "g");
  add("Beta", "b");
  add("alpha", "a");
  auto off1 = add("Delta", "d");
  auto off2 = add("charlie", "c");
  ASSERT_TRUE(set_snippet_enabled(*store, off1.id, false));
  ASSERT_TRUE(set_snippet_enabled(*store, off2.id, false));
  EXPECT_THAT(triggers(), ElementsAre("alpha", "Beta", "gamma", "charlie (off)", "Delta (off)"));
  EXPECT_THAT(snippet_rules(*store).value(),
              UnorderedElementsAre(SnippetRule{"gamma", "g"}, SnippetRule{"Beta", "b"}, SnippetRule{"alpha", "a"}));

  ASSERT_TRUE(testing::exec_on(*store, "UPDATE snippets SET enabled = 0"));
  EXPECT_THAT(snippet_rules(*store).value(), IsEmpty());
}

TEST_F(SnippetStoreTest, AnUnreadableTimeListsAsNowAndTheJsonKeepsItsKeys) {
  add("sig", "Regards");
  ASSERT_TRUE(testing::exec_on(*store, "UPDATE snippets SET created_at = 'last tuesday'"));
  const auto before = std::chrono::system_clock::now();
  auto s = list_snippets(*store).value().at(0);
  EXPECT_GE(s.created_at, before - std::chrono::seconds(1));
  auto j = to_json(s);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("id", "trigger", "expansion", "enabled", "createdAt"));
}

}  // namespace
}  // namespace storage::db

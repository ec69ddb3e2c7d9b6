#include "storage/dictionary.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/store_testutil.h"

namespace storage::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A store file with an empty dictionary (the open-time seed removed), so each test
// sees only its own rows.
class DictionaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = testing::open_ok(dir / "store.db");
    ASSERT_TRUE(store);
    ASSERT_TRUE(testing::exec_on(*store, "DELETE FROM dictionary"));
  }

  DictEntry add(std::string_view term, std::optional<std::string_view> preferred = std::nullopt) {
    auto e = add_dictionary_term(*store, term, preferred);
    EXPECT_TRUE(e) << e.error();
    return e.value_or(DictEntry{});
  }
  std::int64_t hits(const std::string& term) {
    return testing::scalar_on(*store, "SELECT hits FROM dictionary WHERE term = '" + term + "'");
  }
  std::string column(const std::string& sql) {
    auto v = store->with_conn(
        [&](Connection& c) { return c.query_row(sql, [](const Statement& r) { return r.opt_text(0).value_or("<null>"); }); });
    EXPECT_TRUE(v) << v.error();
    return v.value_or("");
  }

  testkit::TempDir dir;
  std::shared_ptr<Database> store;
};

TEST_F(DictionaryTest, ACaseOnlyDuplicateUpdatesTheStoredRowAndAnswersIt) {
  auto first = add("  Kubernetes \t");
  EXPECT_EQ(first.term, "Kubernetes");
  ASSERT_TRUE(set_dictionary_starred(*store, first.id, true));
  ASSERT_TRUE(testing::exec_on(*store, "UPDATE dictionary SET hits = 7, source = 'harvest'"));

  auto again = add("kubernetes", "Kubernetes");
  // The answer names the row that is stored, so later edits reach it.
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.term, "Kubernetes");
  EXPECT_EQ(again.preferred, "Kubernetes");
  EXPECT_EQ(again.hits, 7);
  EXPECT_TRUE(again.starred);
  EXPECT_EQ(testing::scalar_on(*store, "SELECT COUNT(*) FROM dictionary"), 1);
  EXPECT_EQ(column("SELECT source FROM dictionary"), "manual");
  ASSERT_TRUE(update_dictionary_term(*store, again.id, "Kubernetes", std::string_view("K8s")));

  // Adding it again without a preferred form clears the stored one.
  EXPECT_EQ(add("KUBERNETES").preferred, std::nullopt);
  EXPECT_EQ(column("SELECT preferred FROM dictionary"), "<null>");
}

TEST_F(DictionaryTest, AnEmptyPreferredFormIsKeptButNeverRewrites) {
  auto e = add("Torvane", "");
  EXPECT_EQ(e.preferred, "");
  auto listed = list_dictionary(*store);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(to_json(listed->front())["preferred"], "");
  EXPECT_THAT(bias_terms(*store, 5).value(), ElementsAre("Torvane"));
  EXPECT_EQ(apply_dictionary(*store, "torvane  here").value(), "torvane  here");

  // The update path trims and stores a blank form as none.
  ASSERT_TRUE(update_dictionary_term(*store, e.id, " Torvane ", std::string_view("   ")));
  EXPECT_EQ(column("SELECT preferred FROM dictionary"), "<null>");
}

TEST_F(DictionaryTest, RefusalsAndUnknownIds) {
  auto alpha = add("alpha");
  add("Beta");
  EXPECT_EQ(add_dictionary_term(*store, " \n ", std::nullopt).error(), kEmptyTerm);
  EXPECT_EQ(update_dictionary_term(*store, alpha.id, "\t", std::nullopt).error(), kEmptyTerm);
  EXPECT_EQ(update_dictionary_term(*store, "no-such-id", "gamma", std::nullopt).error(), kNoSuchTerm);
  EXPECT_EQ(set_dictionary_starred(*store, "no-such-id", true).error(), kNoSuchTerm);
  EXPECT_TRUE(delete_dictionary_term(*store, "no-such-id"));

  // Another row's term in another case breaks uniqueness and changes nothing.
  auto clash = update_dictionary_term(*store, alpha.id, "BETA", std::nullopt);
  ASSERT_FALSE(clash);
  EXPECT_THAT(clash.error(), HasSubstr("UNIQUE constraint failed"));
  EXPECT_EQ(column("SELECT term FROM dictionary WHERE id = '" + alpha.id + "'"), "alpha");
  // A row may change the case of its own term.
  EXPECT_TRUE(update_dictionary_term(*store, alpha.id, "Alpha", std::nullopt));

  ASSERT_TRUE(delete_dictionary_term(*store, alpha.id));
  EXPECT_EQ(testing::scalar_on(*store, "SELECT COUNT(*) FROM dictionary"), 1);
}

TEST_F(DictionaryTest, ListsStarredThenHitsThenTermIgnoringCase) {
  add("gamma");
  add("Beta");
  add("alpha");
  auto busy = add("zeta");
  auto star = add("omega");
  ASSERT_TRUE(testing::exec_on(*store, "UPDATE dictionary SET hits = 3 WHERE id = ?1", busy.id));
  ASSERT_TRUE(set_dictionary_starred(*store, star.id, true));
  auto listed = list_dictionary(*store);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> terms;
  for (const auto& e : *listed) terms.push_back(e.term);
  EXPECT_THAT(terms, ElementsAre("omega", "zeta", "alpha", "Beta", "gamma"));

  auto j = to_json(listed->front());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("id", "term", "preferred", "hits", "createdAt", "starred"));
  EXPECT_TRUE(j["createdAt"].get<std::string>().ends_with("Z"));
}

TEST_F(DictionaryTest, BiasTermsKeepTheHigherRankedFormOnceAndEndWithTheBest) {
  add("k8s", "Kubernetes");
  add("kubernetes");
  ASSERT_TRUE(testing::exec_on(*store, "UPDATE dictionary SET hits = 5 WHERE term = 'k8s'"));
  ASSERT_TRUE(testing::exec_on(*store, "UPDATE dictionary SET hits = 2 WHERE term = 'kubernetes'"));
  EXPECT_THAT(bias_terms(*store, 64).value(), ElementsAre("Kubernetes"));
  EXPECT_THAT(bias_terms(*store, 0).value(), IsEmpty());
  EXPECT_THAT(bias_terms(*store, -1).value(), IsEmpty());

  ASSERT_TRUE(testing::exec_on(*store, "DELETE FROM dictionary"));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(testing::exec_on(*store,
                                 "INSERT INTO dictionary (id, term, hits, created_at) VALUES (?1, ?2, ?3, ?4)",
                                 fmt::format("id{}", i), fmt::format("term{:03}", i), i,
                                 "2025-01-01T00:00:00+00:00"));
  }
  auto top = bias_terms(*store, 64).value();
  ASSERT_EQ(top.size(), 64u);
  EXPECT_EQ(top.back(), "term099");
  EXPECT_EQ(top.front(), "term036");
}

TEST_F(DictionaryTest, RewritesWholeWordsAndCountsOneHitPerRule) {
  add("teh", "the");
  add("kubernetes", "Kubernetes");
  add("visual studio", "Visual Studio");
  add("École", "Ecole");
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Teh cat, teh.", "the cat, the."},
      {"run it on (kubernetes), then", "run it on (Kubernetes), then"},
      // Inner hyphens and apostrophes belong to the word.
      {"kubernetes-native and kubernetes's", "kubernetes-native and kubernetes's"},
      // A term with a space never equals one word; only ASCII letters fold.
      {"open visual studio now", "open visual studio now"},
      {"école", "école"},
  };
  for (const auto& c : cases) EXPECT_EQ(apply_dictionary(*store, c.in).value(), c.out) << c.in;
  // Each call counts at most one hit per rule, however many words it rewrote.
  EXPECT_EQ(hits("teh"), 1);
  EXPECT_EQ(hits("kubernetes"), 1);
  EXPECT_EQ(hits("visual studio"), 0);
  EXPECT_EQ(hits("École"), 0);
}

TEST_F(DictionaryTest, ARuleWhoseTermOccursRebuildsTheTextWithSingleSpaces) {
  add("visual studio", "Visual Studio");
  EXPECT_EQ(apply_dictionary(*store, "open  visual studio").value(), "open visual studio");
  EXPECT_EQ(hits("visual studio"), 1);
  add("tea", "TEA");
  EXPECT_EQ(apply_dictionary(*store, "steady\n\nstate").value(), "steady state");
  EXPECT_EQ(hits("tea"), 1);
}

TEST_F(DictionaryTest, WithoutRewriteRulesTheTextComesBackAsItWas) {
  add("Kubernetes");  // a plain term is no rule
  const std::string text = "  kubernetes\t\tsays  hello \n\n";
  EXPECT_EQ(apply_dictionary(*store, text).value(), text);
  EXPECT_EQ(hits("Kubernetes"), 0);
}

}  // namespace
}  // namespace storage::db

#include "storage/vocab_harvest.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/store_testutil.h"

namespace storage::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(JargonTest, NamesAndTermsButNotPlainWords) {
  for (const char* yes : {"GitHub", "iOS", "API", "NASA", "gpt-4o", "snake_case", "COVID-19", "H100", "3pm",
                          "well-known", "caf\u00c9"})
    EXPECT_TRUE(is_jargon_token(yes)) << yes;
  const std::string too_long(49, 'X');
  const std::string longest(48, 'X');
  EXPECT_TRUE(is_jargon_token(longest));
  for (const std::string& no : {std::string("Kubernetes"), std::string("hello"), std::string("2024"), std::string("Q3"),
                               std::string("OK"), std::string(""), std::string("\u00c9cole"), too_long})
    EXPECT_FALSE(is_jargon_token(no)) << no;
}

TEST(HarvestTokens, KeepsJargonSortedByBytesOnce) {
  struct Case {
    const char* text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      // G sorts before g; the repeated GitHub once; CI has two bytes; plain words never.
      {"We moved GitHub CI to gpt-4o, then GitHub again.", {"GitHub", "gpt-4o"}},
      // Apostrophes and dots separate: node.js gives node and js, neither jargon.
      {"don't use node.js", {}},
      // Symbols at the ends are trimmed, inside ones stay; quotes and brackets separate.
      {"(snake_case) «H100» `iOS` *COVID-19*", {"COVID-19", "H100", "iOS", "snake_case"}},
      // Letter case differences are different tokens.
      {"GITHUB GitHub", {"GITHUB", "GitHub"}},
      {"Kubernetes 2024 OK Q3 hello", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(harvest_tokens(c.text), c.tokens) << c.text;
}

TEST(HarvestTokens, KeepsTheFortyThatSortFirst) {
  std::string text;
  for (int i = 49; i >= 0; --i) text += fmt::format("tok{:02} ", i);
  auto tokens = harvest_tokens(text);
  ASSERT_EQ(tokens.size(), kMaxHarvestTokens);
  EXPECT_EQ(tokens.front(), "tok00");
  EXPECT_EQ(tokens.back(), "tok39");
}

class HarvestStoreTest : public ::testing::Test {
 protected:
  std::expected<std::int64_t, std::string> harvest(const std::string& text) {
    return db_->with_transaction([&](Connection& c) { return learn_from_transcript_tx(c, text); });
  }
  std::int64_t count(const std::string& where) {
    return testing::scalar_on(*db_, "SELECT COUNT(*) FROM dictionary WHERE " + where);
  }
  std::shared_ptr<Database> db_ = testing::open_memory();
};

TEST_F(HarvestStoreTest, NewTermsEnterAsHarvestAndKnownOnesGainHits) {
  ASSERT_EQ(harvest("deploy to prod-eu with GITHUB and GitHub").value(), 3);
  // GitHub is a seed term: both spellings raised that one row.
  EXPECT_EQ(count("term = 'GitHub' AND hits = 2 AND source = 'seed'"), 1);
  EXPECT_EQ(count("term = 'github'"), 1);  // the column compares without regard to case
  EXPECT_EQ(count("term = 'prod-eu' AND hits = 1 AND source = 'harvest' AND preferred IS NULL"), 1);

  ASSERT_TRUE(testing::exec_on(*db_,
                               "INSERT INTO dictionary (id, term, preferred, hits, created_at, source) "
                               "VALUES ('m1', 'api', 'A.P.I.', 0, '2024-01-01T00:00:00+00:00', 'manual')")
                  .has_value());
  ASSERT_EQ(harvest("call the API").value(), 1);
  EXPECT_EQ(count("id = 'm1' AND term = 'api' AND preferred = 'A.P.I.' AND hits = 1 AND source = 'manual'"), 1);
}

TEST_F(HarvestStoreTest, WritesEachTokenOnceInByteOrder) {
  // Without the seed row GitHub is new here too, so the write order shows in the rowids.
  ASSERT_TRUE(testing::exec_on(*db_, "DELETE FROM dictionary"));
  ASSERT_EQ(harvest("We moved GitHub CI to gpt-4o, then GitHub again.").value(), 2);
  auto terms = db_->with_conn([](Connection& c) -> std::expected<std::vector<std::string>, std::string> {
    auto st = c.prepare("SELECT term || ':' || hits FROM dictionary ORDER BY rowid");
    if (!st) return std::unexpected(st.error());
    std::vector<std::string> out;
    while (st->step().value_or(false)) out.push_back(st->text(0));
    return out;
  });
  ASSERT_TRUE(terms.has_value()) << terms.error();
  EXPECT_THAT(*terms, ElementsAre("GitHub:1", "gpt-4o:1"));
}

TEST_F(HarvestStoreTest, PlainTextWritesNothing) {
  EXPECT_EQ(harvest("just some ordinary words here").value(), 0);
  EXPECT_EQ(count("source = 'harvest'"), 0);
}

}  // namespace
}  // namespace storage::db

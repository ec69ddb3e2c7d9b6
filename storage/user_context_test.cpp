#include "storage/user_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/store_testutil.h"

namespace storage::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string words(std::size_t n, const std::string& word = "w") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i ? " " : "") + word;
  return s;
}

class UserContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = testing::open_ok(dir / "store.db");
    ASSERT_TRUE(store);
  }
  // A sample row written directly, so tests can hold more than the limits admit.
  void put_sample(const std::string& id, const std::string& body, std::int64_t ms) {
    ASSERT_TRUE(testing::exec_on(
        *store, "INSERT INTO user_context (id, kind, body, created_at_ms) VALUES (?1, 'writing_sample', ?2, ?3)", id,
        body, ms));
  }
  std::int64_t rules_rows() {
    return testing::scalar_on(*store, "SELECT COUNT(*) FROM user_context WHERE kind = 'custom_rules'");
  }

  testkit::TempDir dir;
  std::shared_ptr<Database> store;
};

TEST_F(UserContextTest, CustomRulesAreCappedAtEightyWordsAndReplacedWhole) {
  EXPECT_EQ(custom_rules(*store).value(), "");
  ASSERT_TRUE(set_custom_rules(*store, "  " + words(80) + "\n"));
  EXPECT_EQ(custom_rules(*store).value(), words(80));

  EXPECT_EQ(set_custom_rules(*store, words(81)).error(), "Custom rules are 81 words; keep them under 80.");
  EXPECT_EQ(custom_rules(*store).value(), words(80));  // a refusal leaves the old rules

  ASSERT_TRUE(set_custom_rules(*store, "Prefer short sentences."));
  EXPECT_EQ(custom_rules(*store).value(), "Prefer short sentences.");
  EXPECT_EQ(rules_rows(), 1);

  ASSERT_TRUE(set_custom_rules(*store, " \n "));
  EXPECT_EQ(rules_rows(), 0);
}

TEST_F(UserContextTest, AFailedWriteOfNewRulesKeepsTheOldOnes) {
  ASSERT_TRUE(set_custom_rules(*store, "Keep it short."));
  // Make the insert fail after the delete has run.
  ASSERT_TRUE(testing::exec_on(*store,
                               "CREATE TRIGGER refuse_rules BEFORE INSERT ON user_context "
                               "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  auto r = set_custom_rules(*store, "Use British spelling.");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "disk says no");
  EXPECT_EQ(custom_rules(*store).value(), "Keep it short.");
}

TEST_F(UserContextTest, SampleRefusalsComeInOrder) {
  EXPECT_EQ(add_writing_sample(*store, "  " + words(19) + "  ").error(),
            "A writing sample needs at least 20 words \u2014 paste a whole email or message you wrote.");
  put_sample("a", words(150), 1);
  put_sample("b", words(150), 2);
  EXPECT_EQ(add_writing_sample(*store, words(21)).error(),
            "That sample is 21 words; 20 more fit. Writing samples share a 320-word budget.");
  auto ok = add_writing_sample(*store, words(20));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->words, 20u);
  EXPECT_TRUE(ok->in_use);
  // Three stored: refused whatever its length, naming the limit; too short still comes first.
  EXPECT_EQ(add_writing_sample(*store, words(20)).error(),
            "You already have 3 writing samples. Remove one to add another.");
  EXPECT_EQ(add_writing_sample(*store, words(5)).error(),
            "A writing sample needs at least 20 words \u2014 paste a whole email or message you wrote.");
  EXPECT_EQ(writing_sample_rows(*store)->size(), 3u);
}

TEST_F(UserContextTest, TheViewMarksTheOldestSamplesBeyondTheBudgetNotInUse) {
  auto empty = user_context(*store);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(to_json(*empty).dump(),
            R"({"writingSamples":[],"customRules":"","maxSamples":3,"minSampleWords":20,"maxSampleWordsTotal":320,)"
            R"("maxRulesWords":80})");

  put_sample("s1", words(30), 1000);
  put_sample("s2", words(200), 2000);
  put_sample("s3", words(100), 3000);
  put_sample("s4", words(20), 4000);
  put_sample("bad-time", words(20), std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(set_custom_rules(*store, "Be brief."));
  auto view = user_context(*store);
  ASSERT_TRUE(view) << view.error();
  std::vector<std::string> seen;
  for (const auto& s : view->samples) seen.push_back(s.id + (s.in_use ? "" : " (unused)"));
  // Newest first: bad-time, s4 and s3 fit three samples; the rest are not sent.
  EXPECT_THAT(seen, ElementsAre("s1 (unused)", "s2 (unused)", "s3", "s4", "bad-time"));
  EXPECT_EQ(view->samples.back().created_at, Instant{});  // out of range reads as 1970
  EXPECT_EQ(view->custom_rules, "Be brief.");

  auto profile = style_profile(*store);
  EXPECT_EQ(profile.samples, (std::vector<std::string>{words(100), words(20), words(20)}));
  EXPECT_EQ(profile.custom_rules, "Be brief.");

  // Deleting through the sample path never touches the custom rules.
  ASSERT_TRUE(testing::exec_on(*store, "UPDATE user_context SET id = 'rules' WHERE kind = 'custom_rules'"));
  ASSERT_TRUE(delete_writing_sample(*store, "rules"));
  ASSERT_TRUE(delete_writing_sample(*store, "s1"));
  EXPECT_EQ(custom_rules(*store).value(), "Be brief.");
  EXPECT_EQ(writing_sample_rows(*store)->size(), 4u);
}

TEST_F(UserContextTest, AnUnreadableStoreGivesAnEmptyProfile) {
  ASSERT_TRUE(set_custom_rules(*store, "Be brief."));
  ASSERT_TRUE(testing::exec_on(*store, "ALTER TABLE user_context RENAME TO user_context_gone"));
  EXPECT_TRUE(style_profile(*store).empty());
  EXPECT_FALSE(user_context(*store));
}

}  // namespace
}  // namespace storage::db

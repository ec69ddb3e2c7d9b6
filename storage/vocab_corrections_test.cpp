#include "storage/vocab_corrections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/history.h"
#include "storage/store_testutil.h"

namespace storage::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string words(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "word ";
  return s;
}

TEST(DiffCorrections, FindsInsertedNamesAndJargonWithTheWordsTheyReplaced) {
  struct Case {
    std::string stored, edited;
    std::vector<Correction> want;
  };
  const Case cases[] = {
      {"ask jason about the deploy", "ask Jayson about the deploy", {{"Jayson", "jason"}}},
      // A capitalised word qualifies, even the first of the sentence.
      {"the plan is fine", "The plan is fine", {{"The", "the"}}},
      // An appended word replaced nothing; digits alone never qualify.
      {"we ship today", "we ship today iOS 17", {{"iOS", std::nullopt}}},
      // Punctuation is trimmed before comparing: nothing was corrected.
      {"hello world", "hello, world!", {}},
      // Plain lower-case words are not learned.
      {"send it now", "send it later", {}},
      // Replacements within one stretch pair with the removed words by position.
      {"call bob ann", "call Bob Ann", {{"Bob", "bob"}, {"Ann", "ann"}}},
      // A replaced word that differs only in symbols is no correction.
      {"use (GitHub) here", "use GitHub here", {}},
      // Consecutive repeats of one correction count once.
      {"jason jason", "Jayson Jayson", {{"Jayson", "jason"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(diff_corrections(c.stored, c.edited), c.want) << c.stored << " -> " << c.edited;
}

TEST(DiffCorrections, TooLongTextsAndTooManyFindingsAreBounded) {
  EXPECT_THAT(diff_corrections(words(801), words(800) + "Jayson"), IsEmpty());
  EXPECT_THAT(diff_corrections("a", words(801)), IsEmpty());
  EXPECT_EQ(diff_corrections(words(799), words(799) + "Jayson").size(), 1u);

  std::string many;
  for (int i = 0; i < 30; ++i) many += "Name" + std::to_string(i) + " ";
  EXPECT_EQ(diff_corrections("x", many).size(), kMaxCorrections);
}

class CorrectionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = testing::open_ok(dir / "store.db");
    ASSERT_TRUE(store);
  }

  std::string add_entry(const std::string& text) {
    auto e = insert_transcript(*store, text, "native", 0, std::nullopt, 0, 0);
    EXPECT_TRUE(e) << e.error();
    return e ? e->id : "";
  }
  std::int64_t count(const std::string& sql) { return testing::scalar_on(*store, sql); }

  testkit::TempDir dir;
  std::shared_ptr<Database> store;
};

TEST_F(CorrectionStoreTest, AnEditSavesTheTextAndSuggestsTheCorrectedName) {
  const auto id = add_entry("ask jason about the deploy");
  auto fixes = record_correction(*store, id, "  ask Jayson about the deploy \n");
  ASSERT_TRUE(fixes) << fixes.error();
  EXPECT_THAT(*fixes, ElementsAre(Correction{"Jayson", "jason"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE text = 'ask Jayson about the deploy' "
                  "AND pre_edit_text = 'ask jason about the deploy' AND word_count = 5"),
            1);

  auto listed = list_dict_candidates(*store, kCandidateListSize);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().term, "Jayson");
  EXPECT_EQ(listed->front().wrong, "jason");
  EXPECT_EQ(listed->front().use_count, 1);

  // A second edit keeps the text from before the first.
  ASSERT_TRUE(record_correction(*store, id, "ask Jayson about the release"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE pre_edit_text = 'ask jason about the deploy'"), 1);

  // Promoting makes the rule from the misheard word and removes the suggestion.
  auto entry = promote_dict_candidate(*store, listed->front().id);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->term, "jason");
  EXPECT_EQ(entry->preferred, "Jayson");
  EXPECT_EQ(count("SELECT COUNT(*) FROM dictionary WHERE id = '" + entry->id + "' AND source = 'manual'"), 1);
  EXPECT_THAT(list_dict_candidates(*store, kCandidateListSize).value(), IsEmpty());
  EXPECT_EQ(promote_dict_candidate(*store, listed->front().id).error(), kNoRows);

  // With the rule in the dictionary (in any case) the same edit is found but not suggested.
  ASSERT_TRUE(testing::exec_on(*store, "UPDATE dictionary SET term = 'JASON', preferred = 'jayson' WHERE term = 'jason'"));
  const auto other = add_entry("ask jason about the deploy");
  EXPECT_EQ(record_correction(*store, other, "ask Jayson about the deploy")->size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dict_candidates"), 0);
}

TEST_F(CorrectionStoreTest, EditsThatTeachNothing) {
  const auto id = add_entry("hello world");
  // Equal once trimmed: nothing is written.
  EXPECT_THAT(record_correction(*store, id, " hello world ").value(), IsEmpty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE pre_edit_text IS NULL"), 1);
  // Punctuation only: saved, nothing learned.
  EXPECT_THAT(record_correction(*store, id, "hello, world!").value(), IsEmpty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE text = 'hello, world!' AND pre_edit_text = 'hello world'"), 1);

  EXPECT_EQ(record_correction(*store, id, " \n\t").error(), kEmptyCorrection);
  EXPECT_EQ(record_correction(*store, "no-such-id", "text").error(), kNoRows);

  // An edit past the diff's bound is saved without learning.
  const auto long_id = add_entry(words(801));
  EXPECT_THAT(record_correction(*store, long_id, words(800) + "Jayson").value(), IsEmpty());
  EXPECT_EQ(count("SELECT word_count FROM transcripts WHERE id = '" + long_id + "'"), 801);
  EXPECT_EQ(count("SELECT COUNT(*) FROM dict_candidates"), 0);
}

TEST_F(CorrectionStoreTest, ACandidateProducedAgainCountsAndReturnsFromDismissal) {
  const auto a = add_entry("ask jason now");
  ASSERT_TRUE(record_correction(*store, a, "ask Jayson now"));
  auto first = list_dict_candidates(*store, 12).value().at(0);
  ASSERT_TRUE(dismiss_dict_candidate(*store, first.id));
  ASSERT_TRUE(dismiss_dict_candidate(*store, "no-such-id"));
  EXPECT_THAT(list_dict_candidates(*store, 12).value(), IsEmpty());

  // Produced again without a wrong form: back in the list, counted, old wrong form kept.
  const auto b = add_entry("hello");
  ASSERT_TRUE(record_correction(*store, b, "hello Jayson"));
  auto again = list_dict_candidates(*store, 12).value();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].id, first.id);
  EXPECT_EQ(again[0].term, "Jayson");
  EXPECT_EQ(again[0].wrong, "jason");
  EXPECT_EQ(again[0].use_count, 2);
}

TEST_F(CorrectionStoreTest, CandidatesListMostUsedThenNewestAndPromoteAPlainTerm) {
  auto insert = [&](const std::string& id, const std::string& term, int uses, const std::string& at, int dismissed) {
    ASSERT_TRUE(testing::exec_on(*store,
                                 "INSERT INTO dict_candidates (id, term, wrong, use_count, dismissed, created_at) "
                                 "VALUES (?1, ?2, NULL, ?3, ?4, ?5)",
                                 id, term, uses, dismissed, at));
  };
  insert("old", "Older", 1, "2025-01-01T00:00:00+00:00", 0);
  insert("new", "Newer", 1, "2025-02-01T00:00:00+00:00", 0);
  insert("busy", "Busy", 4, "2024-01-01T00:00:00+00:00", 0);
  insert("gone", "Gone", 9, "2025-03-01T00:00:00+00:00", 1);
  std::vector<std::string> ids;
  const auto listed = list_dict_candidates(*store, 12).value();
  for (const auto& c : listed) ids.push_back(c.id);
  EXPECT_THAT(ids, ElementsAre("busy", "new", "old"));
  EXPECT_EQ(list_dict_candidates(*store, 2)->size(), 2u);

  auto j = to_json(list_dict_candidates(*store, 1)->front());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("id", "term", "wrong", "useCount", "createdAt"));

  // A plain candidate whose term is a rule's term takes that row and clears its rule.
  ASSERT_TRUE(add_dictionary_term(*store, "busy", std::string_view("BUSY")));
  auto entry = promote_dict_candidate(*store, "busy");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->term, "busy");
  EXPECT_EQ(entry->preferred, std::nullopt);
}

}  // namespace
}  // namespace storage::db

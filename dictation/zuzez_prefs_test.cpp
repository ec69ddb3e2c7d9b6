#include "dictation/zuzez_prefs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dictation/transform_runs.h"
#include "storage/test_helpers.h"
#include "storage/text.h"

namespace zuzez_prefs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using dictation::DictationMode;
using Kind = PreferenceError::Kind;

TEST(PreferenceFilter, ParsesTheFourScopesAndRefusesTheRest) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  const Case cases[] = {
      {" * ", "*"},
      {"mode: Email", "mode:email"},
      {"mode:LIST", "mode:list"},
      {"app:Com.Example-App.Mac", "app:Com.Example-App.Mac"},
      {"lang: EN", "lang:en"},
      {"lang:fil", "lang:fil"},
      {"MODE:email", nullptr},  // the key is case-sensitive
      {"mode:code", nullptr},
      {"app:slack", nullptr},
      {"app:com..slack", nullptr},
      {"app:com.sl ack", nullptr},
      {"lang:english", nullptr},
      {"lang:e1", nullptr},
      {"tone:formal", nullptr},
      {"email", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto f = PreferenceFilter::parse(c.text);
    if (c.canonical) {
      ASSERT_TRUE(f) << c.text;
      EXPECT_EQ(f->canonical(), c.canonical);
    } else {
      ASSERT_FALSE(f) << c.text;
      EXPECT_EQ(f.error(), (PreferenceError{Kind::BadFilter, std::string(db::text::trim(c.text))}));
    }
  }
  EXPECT_FALSE(PreferenceFilter::parse("app:" + std::string(150, 'a') + ".bbbbb"));  // 156 bytes
  EXPECT_TRUE(PreferenceFilter::parse("app:" + std::string(149, 'a') + ".bbbbb"));
}

TEST(PreferenceFilter, MatchesTheTakesModeAppAndLanguage) {
  auto m = [](const char* filter, PolishContext ctx) { return PreferenceFilter::parse(filter)->matches(ctx); };
  const PolishContext email{DictationMode::Email, "com.apple.mail", "EN-us"};
  EXPECT_TRUE(m("*", {}));
  EXPECT_TRUE(m("mode:email", email));
  EXPECT_FALSE(m("mode:chat", email));
  EXPECT_TRUE(m("app:COM.Apple.Mail", email));
  EXPECT_FALSE(m("app:com.apple.mail", {DictationMode::Email, " ", "en"}));
  EXPECT_FALSE(m("app:com.apple.mail", {DictationMode::Email, std::nullopt, "en"}));
  EXPECT_TRUE(m("lang:en", email));
  EXPECT_TRUE(m("lang:en", {DictationMode::Plain, std::nullopt, " en_GB"}));
  EXPECT_FALSE(m("lang:en", {DictationMode::Plain, std::nullopt, "eng"}));
}

TEST(PreferenceError, DisplayTexts) {
  EXPECT_EQ((PreferenceError{Kind::Unclear, "be nice"}).text(),
            "I couldn't turn \u201cbe nice\u201d into a rule, so nothing was saved. Try something like \u201cnever "
            "use exclamation marks in email\u201d.");
  EXPECT_EQ((PreferenceError{Kind::Storage, "disk full"}).text(), "Couldn't save the rule: disk full");
  EXPECT_EQ((PreferenceError{Kind::NotChangeable, {}}).text(), "That rule can't be changed from its current state.");
}

db::Instant at(int seconds) { return db::Instant{} + std::chrono::seconds(seconds); }

TEST(MatchingRules, AppliedMatchingRulesNewestAppliedFirst) {
  const std::vector<ZuzezPreference> all = {
      {.id = "a", .filter = "mode:email", .rule = "No exclamation marks.", .active = true, .applied_at = at(10)},
      {.id = "b", .filter = "*", .rule = "Use British spelling.", .active = true, .applied_at = at(30)},
      {.id = "c", .filter = "mode:chat", .rule = "Be casual.", .active = true, .applied_at = at(40)},
      {.id = "d", .filter = "*", .rule = "Never proposed.", .active = false},
      {.id = "e", .filter = "*", .rule = "Retracted.", .active = false, .applied_at = at(50), .retracted_at = at(60)},
      {.id = "f", .filter = "tone:warm", .rule = "Stale filter.", .active = true, .applied_at = at(70)},
      {.id = "g", .filter = "*", .rule = "use british spelling.", .active = true, .applied_at = at(20)},
  };
  EXPECT_THAT(matching_rules(all, {DictationMode::Email, std::nullopt, "en"}),
              ElementsAre("Use British spelling.", "No exclamation marks."));
}

class PreferenceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = db::testing::open_ok(dir / "store.db");
    ASSERT_TRUE(store);
  }
  ZuzezPreference propose(const std::string& spoken, const std::string& filter, const std::string& rule) {
    auto p = add_zuzez_preference(*store, spoken, {filter, rule});
    EXPECT_TRUE(p) << p.error().text();
    return p.value_or(ZuzezPreference{});
  }

  testkit::TempDir dir;
  std::shared_ptr<db::Database> store;
};

TEST_F(PreferenceStoreTest, AProposalIsStoredInactiveWithTheCanonicalFilter) {
  auto p = propose("  never use exclamation marks in email ", "mode: Email", " Never use exclamation marks. ");
  EXPECT_EQ(p.spoken, "never use exclamation marks in email");
  EXPECT_EQ(p.filter, "mode:email");
  EXPECT_EQ(p.rule, "Never use exclamation marks.");
  EXPECT_FALSE(p.active);
  auto listed = list_zuzez_preferences(*store);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).filter, "mode:email");
  EXPECT_EQ(listed->at(0).id, p.id);

  // Refusals: the filter is judged first, then the spoken text, then the rule.
  EXPECT_EQ(add_zuzez_preference(*store, " ", {"tone:formal", "x"}).error().kind, Kind::BadFilter);
  EXPECT_EQ(add_zuzez_preference(*store, " \n", {"*", ""}).error(), (PreferenceError{Kind::Empty, {}}));
  EXPECT_EQ(add_zuzez_preference(*store, " be nice ", {"*", "  "}).error(), (PreferenceError{Kind::Unclear, "be nice"}));
  EXPECT_EQ(list_zuzez_preferences(*store)->size(), 1u);

  auto j = to_json(p);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("id", "spoken", "filter", "rule", "createdAt", "active", "appliedAt", "retractedAt"));
  EXPECT_TRUE(j["appliedAt"].is_null());
}

TEST_F(PreferenceStoreTest, EachStepIsTakenOnceAndRetractedStaysRetracted) {
  auto p = propose("keep emails short", "*", "Keep emails short.");
  auto applied = stamp_zuzez_preference(*store, p.id, Stamp::Apply);
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_TRUE(applied->active);
  EXPECT_TRUE(applied->applied_at);
  const PreferenceError refused{Kind::NotChangeable, {}};
  EXPECT_EQ(stamp_zuzez_preference(*store, p.id, Stamp::Apply).error(), refused);
  EXPECT_THAT(matching_zuzez_preferences(*store, {}), ElementsAre("Keep emails short."));

  auto retracted = stamp_zuzez_preference(*store, p.id, Stamp::Retract);
  ASSERT_TRUE(retracted);
  EXPECT_FALSE(retracted->active);
  EXPECT_EQ(retracted->applied_at, applied->applied_at);
  EXPECT_EQ(stamp_zuzez_preference(*store, p.id, Stamp::Retract).error(), refused);
  EXPECT_EQ(stamp_zuzez_preference(*store, p.id, Stamp::Apply).error(), refused);
  EXPECT_THAT(matching_zuzez_preferences(*store, {}), IsEmpty());

  // A proposal may be retracted without ever being applied, and then never applied.
  auto q = propose("no emoji", "*", "No emoji ever.");
  auto r = stamp_zuzez_preference(*store, q.id, Stamp::Retract);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->applied_at);
  EXPECT_EQ(stamp_zuzez_preference(*store, q.id, Stamp::Apply).error(), refused);
  EXPECT_EQ(stamp_zuzez_preference(*store, "no-such-id", Stamp::Apply).error(), refused);

  // The table itself refuses rewriting what was said.
  auto fresh = propose("short lines", "*", "Short lines.");
  auto edit = db::testing::exec_on(*store, "UPDATE zuzez_preferences SET rule = 'x' WHERE id = ?1", fresh.id);
  ASSERT_FALSE(edit);
  EXPECT_THAT(edit.error(), HasSubstr("append-only"));
}

TEST_F(PreferenceStoreTest, NewestListsFirstAndAnUnreadableTimeReadsAsNow) {
  auto a = propose("first rule", "*", "First rule.");
  auto b = propose("second rule", "*", "Second rule.");
  ASSERT_TRUE(db::testing::exec_on(*store, "UPDATE zuzez_preferences SET applied_at = 'soon', active = 1 WHERE id = ?1",
                                   a.id));
  ASSERT_TRUE(db::testing::exec_on(*store, "DROP TRIGGER zuzez_preferences_frozen"));
  ASSERT_TRUE(db::testing::exec_on(*store, "UPDATE zuzez_preferences SET created_at = '2025-01-01T00:00:00+00:00'"));
  const auto before = std::chrono::system_clock::now();
  auto listed = list_zuzez_preferences(*store).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, b.id);  // same time: the later insert first
  ASSERT_TRUE(listed[1].applied_at);
  EXPECT_GE(*listed[1].applied_at, before - std::chrono::seconds(1));
}

TEST_F(PreferenceStoreTest, AnUnreadableTableGivesNoRules) {
  ASSERT_TRUE(db::testing::exec_on(*store, "ALTER TABLE zuzez_preferences RENAME TO gone"));
  EXPECT_THAT(matching_zuzez_preferences(*store, {}), IsEmpty());
  EXPECT_EQ(add_zuzez_preference(*store, "x y", {"*", "x y"}).error().kind, Kind::Storage);
}

TEST_F(PreferenceStoreTest, TransformRunsAreLoggedWithTheirStatusWord) {
  transforms::TransformRun run;
  run.transform_id = "bullet_list";
  run.input_chars = 12;
  run.output_chars = 14;
  run.status = transforms::TransformStatus::NotEditable;
  auto first = transforms::record_transform_run(*store, run);
  ASSERT_TRUE(first) << first.error();
  run.reason = "deadline";
  run.status = transforms::TransformStatus::Timeout;
  auto second = transforms::record_transform_run(*store, run);
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *first);
  EXPECT_EQ(db::testing::scalar_on(
                *store, "SELECT COUNT(*) FROM transform_runs WHERE status = 'not_editable' AND reason IS NULL "
                        "AND input_chars = 12 AND output_chars = 14"),
            1);
  EXPECT_EQ(db::testing::scalar_on(
                *store, "SELECT COUNT(*) FROM transform_runs WHERE status = 'timeout' AND reason = 'deadline'"),
            1);
}

}  // namespace
}  // namespace zuzez_prefs

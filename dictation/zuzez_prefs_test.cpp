#include "dictation/zuzez_prefs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "dictation/transform_runs.h"
#include "storage/store_testutil.h"

namespace dictation::zuzez_prefs {
namespace {

using platform::focus::DictationMode;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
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
      EXPECT_EQ(f.error(), (PreferenceError{Kind::BadFilter, std::string(base::text::trim(c.text))}));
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

TEST(RuleGrammar, IsTheNineLinesSentVerbatim) {
  EXPECT_EQ(kRuleGrammar.size(), 370u);
  EXPECT_EQ(std::string(kRuleGrammar),
            "root ::= ruleobj | refusal\n"
            "ruleobj ::= \"{\\\"filter\\\":\\\"\" filter \"\\\",\\\"rule\\\":\\\"\" text \"\\\"}\"\n"
            "refusal ::= \"{\\\"error\\\":\\\"unclear\\\"}\"\n"
            "filter ::= \"*\" | \"mode:\" mode | \"app:\" bundle | \"lang:\" lang\n"
            "mode ::= \"email\" | \"document\" | \"notes\" | \"chat\" | \"plain\" | \"list\"\n"
            "bundle ::= label (\".\" label)+\n"
            "label ::= [A-Za-z0-9-]+\n"
            "lang ::= [a-z] [a-z] [a-z]?\n"
            "text ::= [^\"\\\\\\x7F\\x00-\\x1F]+\n");
}

TEST(CleanRule, JoinsWordsAndRefusesWhatIsNotOneUsableRule) {
  struct Case {
    std::string rule;
    std::optional<std::string> cleaned;
  };
  const Case cases[] = {
      {"  Never use\t exclamation\n marks. ", "Never use exclamation marks."},
      {"No\u00a0emoji.", "No emoji."},                       // Unicode white space separates words
      {"Shorter.", std::nullopt},                              // one word is no rule
      {"  ", std::nullopt},
      {"No bell\x07 please", std::nullopt},                   // a control character inside a word
      {"No \u0085 next line", "No next line"},                // U+0085 is white space, so it goes
      {"Say \u0090 nothing", std::nullopt},                   // C1 control
      {"Say \x7f nothing", std::nullopt},
      {"Use \u00e9t\u00e9 freely", "Use \u00e9t\u00e9 freely"},
      {"ab " + std::string(157, 'x'), "ab " + std::string(157, 'x')},  // 160 characters
      {"ab " + std::string(158, 'x'), std::nullopt},
      {"\u00e9\u00e9 " + std::string(157, 'x'), "\u00e9\u00e9 " + std::string(157, 'x')},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(clean_rule(c.rule), c.cleaned) << c.rule;
}

TEST(IsGrounded, NeedsOneContentWordOfWhatWasSaid) {
  struct Case {
    const char* spoken;
    const char* rule;
    bool grounded;
  };
  const Case cases[] = {
      {"Never use exclamation marks in email", "Never use exclamation marks.", true},
      {"Never write emails with emojis", "No emoji in email.", true},  // "emails" less its "s"
      {"Never use exclamation marks in email", "Always be polite.", false},
      {"never write with that", "Never write with that.", false},  // only stop words and short ones
      {"BIG LETTERS for headings", "Use big letters.", true},       // case is ignored on both sides
      {"don't say basically", "Drop BASICALLY.", true},
      {"don't say ok", "Say nothing.", false},
      {"Grüße am Ende weglassen", "Keine GRÜSSE.", false},
      {"Keine Grüße", "Keine grüße am Schluss.", true},
      {"add ssss", "Anything goes.", true},  // a word of only "s" leaves nothing, which is found
      {"", "Anything goes.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_grounded(c.spoken, c.rule), c.grounded) << c.spoken << " / " << c.rule;
}

TEST(ParseDerivation, TakesOnlyAGroundedRuleWithAUsableFilter) {
  const std::string said = "Never use exclamation marks in email";
  const PreferenceError unclear{Kind::Unclear, said};
  struct Case {
    const char* name;
    std::string answer;
    std::expected<DerivedPreference, PreferenceError> want;
  };
  const Case cases[] = {
      {"the grammar's object", R"({"filter":"mode:email","rule":"Never use exclamation marks."})",
       DerivedPreference{"mode:email", "Never use exclamation marks."}},
      {"text around it, loose spacing, a filter made canonical",
       "Sure! {\"rule\": \"  Never  use exclamation marks. \", \"filter\": \" mode: Email\"} hope that helps",
       DerivedPreference{"mode:email", "Never use exclamation marks."}},
      {"the refusal", R"({"error":"unclear"})", std::unexpected(unclear)},
      {"an error beside a rule", R"({"error":"x","filter":"*","rule":"Never use exclamation marks."})",
       std::unexpected(unclear)},
      {"an invented rule", R"({"filter":"*","rule":"Always sign off warmly."})", std::unexpected(unclear)},
      {"a one-word rule", R"({"filter":"*","rule":"Exclamation!"})", std::unexpected(unclear)},
      {"no object", "I can't do that.", std::unexpected(unclear)},
      {"the last } before the first {", "} nothing {", std::unexpected(unclear)},
      {"not JSON between them", "{filter: *}", std::unexpected(unclear)},
      {"a filter that is not text", R"({"filter":1,"rule":"Never use exclamation marks."})", std::unexpected(unclear)},
      {"a rule that is not text", R"({"filter":"*","rule":["Never use exclamation marks."]})",
       std::unexpected(unclear)},
      {"no filter", R"({"rule":"Never use exclamation marks."})", std::unexpected(unclear)},
      {"a filter the rules cannot use", R"({"filter":"tone:formal","rule":"Never use exclamation marks."})",
       std::unexpected(PreferenceError{Kind::BadFilter, "tone:formal"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_derivation("  " + said + "\n", c.answer), c.want);
  }
  // The rule is judged before the filter: an ungrounded rule is Unclear whatever its filter.
  EXPECT_EQ(parse_derivation(said, R"({"filter":"tone:formal","rule":"Be kind."})").error(), unclear);
  EXPECT_EQ(parse_derivation("Never write emails with emojis", R"({"filter":"*","rule":"No emoji in email."})"),
            (DerivedPreference{"*", "No emoji in email."}));
}

storage::db::Instant at(int seconds) {
  return storage::db::Instant{} + std::chrono::seconds(seconds);
}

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
    store = storage::db::testing::open_ok(dir / "store.db");
    ASSERT_TRUE(store);
  }
  ZuzezPreference propose(const std::string& spoken, const std::string& filter, const std::string& rule) {
    auto p = add_zuzez_preference(*store, spoken, {filter, rule});
    EXPECT_TRUE(p) << p.error().text();
    return p.value_or(ZuzezPreference{});
  }

  testkit::TempDir dir;
  std::shared_ptr<storage::db::Database> store;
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
  auto edit = storage::db::testing::exec_on(*store, "UPDATE zuzez_preferences SET rule = 'x' WHERE id = ?1", fresh.id);
  ASSERT_FALSE(edit);
  EXPECT_THAT(edit.error(), HasSubstr("append-only"));
}

TEST_F(PreferenceStoreTest, NewestListsFirstAndAnUnreadableTimeReadsAsNow) {
  auto a = propose("first rule", "*", "First rule.");
  auto b = propose("second rule", "*", "Second rule.");
  ASSERT_TRUE(storage::db::testing::exec_on(
      *store, "UPDATE zuzez_preferences SET applied_at = 'soon', active = 1 WHERE id = ?1", a.id));
  ASSERT_TRUE(storage::db::testing::exec_on(*store, "DROP TRIGGER zuzez_preferences_frozen"));
  ASSERT_TRUE(
      storage::db::testing::exec_on(*store, "UPDATE zuzez_preferences SET created_at = '2025-01-01T00:00:00+00:00'"));
  const auto before = std::chrono::system_clock::now();
  auto listed = list_zuzez_preferences(*store).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, b.id);  // same time: the later insert first
  ASSERT_TRUE(listed[1].applied_at);
  EXPECT_GE(*listed[1].applied_at, before - std::chrono::seconds(1));
}

TEST_F(PreferenceStoreTest, AnUnreadableTableGivesNoRules) {
  ASSERT_TRUE(storage::db::testing::exec_on(*store, "ALTER TABLE zuzez_preferences RENAME TO gone"));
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
  EXPECT_EQ(storage::db::testing::scalar_on(
                *store,
                "SELECT COUNT(*) FROM transform_runs WHERE status = 'not_editable' AND reason IS NULL "
                "AND input_chars = 12 AND output_chars = 14"),
            1);
  EXPECT_EQ(storage::db::testing::scalar_on(
                *store, "SELECT COUNT(*) FROM transform_runs WHERE status = 'timeout' AND reason = 'deadline'"),
            1);
}

}  // namespace
}  // namespace dictation::zuzez_prefs

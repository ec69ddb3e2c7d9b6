// The nudge ledger on a real database file: a fresh folder fixes its first-seen time
// once, tips are recorded once and only with valid ids, stored values are read strictly
// and rewritten in their canonical form; and the take context sent to the pill page.
#include "ui/nudge.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "dictation/cleanup_types.h"
#include "dictation/modes.h"
#include "storage/db.h"
#include "tests/testkit/testkit.h"

namespace ui::nudge {
namespace {

using nlohmann::json;

struct Store {
  testkit::TempDir dir;
  std::shared_ptr<storage::db::Database> db;
  Store() {
    auto opened = storage::db::Database::open(dir / "tamrel_zuzez.db");
    EXPECT_TRUE(opened) << opened.error();
    db = *opened;
  }
  std::optional<std::string> stored() { return db->setting_get(kLedgerKey); }
};

TEST(NudgeLedger, AFreshFolderFixesItsFirstSeenTimeOnce) {
  Store s;
  const auto first = read_ledger(*s.db, 1'700'000'000'000);
  EXPECT_EQ(first.dump(),
            R"({"firstSeenMs":1700000000000,"shown":[],"successfulTakes":0,"meetingsRecorded":0})");
  EXPECT_EQ(s.stored(), R"({"firstSeenMs":1700000000000,"shown":[]})");
  const auto later = read_ledger(*s.db, 1'700'000'999'000);
  EXPECT_EQ(later["firstSeenMs"], 1'700'000'000'000);
  EXPECT_EQ(s.stored(), R"({"firstSeenMs":1700000000000,"shown":[]})");
}

TEST(NudgeLedger, OnlyValidNewConditionsAreRecorded) {
  Store s;
  (void)read_ledger(*s.db, 5);
  const auto before = s.stored();
  for (const std::string& bad : std::vector<std::string>{"Meetings", "", std::string(41, 'a'), "no text", "code_editor", "émoji"}) {
    EXPECT_TRUE(mark_shown(*s.db, bad, 9)) << bad;
    EXPECT_EQ(s.stored(), before) << bad;
  }
  ASSERT_TRUE(mark_shown(*s.db, "meetings", 9));
  ASSERT_TRUE(mark_shown(*s.db, "meetings", 9));
  ASSERT_TRUE(mark_shown(*s.db, std::string(40, 'z'), 9));
  ASSERT_TRUE(mark_shown(*s.db, "no-text-field", 9));
  EXPECT_EQ(s.stored(), R"({"firstSeenMs":5,"shown":["meetings",")" + std::string(40, 'z') + R"(","no-text-field"]})");
}

TEST(NudgeLedger, AStoredLedgerWithoutItsTimeIsRewrittenWithTheTimeFirst) {
  Store s;
  ASSERT_TRUE(s.db->setting_set(kLedgerKey, R"({"shown":["meetings"]})"));
  const auto view = read_ledger(*s.db, 77);
  EXPECT_EQ(view["shown"], json::array({"meetings"}));
  EXPECT_EQ(view["firstSeenMs"], 77);
  EXPECT_EQ(s.stored(), R"({"firstSeenMs":77,"shown":["meetings"]})");
}

TEST(NudgeLedger, StoredTextIsReadStrictly) {
  struct Case {
    std::optional<std::string> text;
    std::int64_t first;
    std::vector<std::string> shown;
    bool rewrite;
  } cases[] = {
      {std::nullopt, 100, {}, true},
      {"not json", 100, {}, true},
      {R"({"firstSeenMs":5,"shown":["a"],"extra":{"x":1}})", 5, {"a"}, false},
      {R"([6,["b","c"]])", 6, {"b", "c"}, false},
      {R"({"firstSeenMs":5,"firstSeenMs":6,"shown":[]})", 100, {}, true},  // a repeated key
      {R"({"shown":["a"],"extra":{"k":1,"k":2}})", 100, {}, true},         // also inside
      {R"({"firstSeenMs":"5","shown":[]})", 100, {}, true},
      {R"({"firstSeenMs":5.5,"shown":[]})", 100, {}, true},
      {R"({"firstSeenMs":5,"shown":["a",1]})", 100, {}, true},
      {R"({"firstSeenMs":5,"shown":"a"})", 100, {}, true},
      {R"({"firstSeenMs":5,"shown":[]} x)", 100, {}, true},
      {" {\"firstSeenMs\":5}\n ", 5, {}, false},
      {R"({"firstSeenMs":-3,"shown":["a"]})", 100, {"a"}, true},
      {R"({"firstSeenMs":0})", 100, {}, true},
      {R"([1,2,3])", 100, {}, true},
      {R"("text")", 100, {}, true},
  };
  for (const auto& c : cases) {
    const Ledger l = load(c.text, 100);
    EXPECT_EQ(l.first_seen_ms, c.first) << c.text.value_or("(none)");
    EXPECT_EQ(l.shown, c.shown) << c.text.value_or("(none)");
    EXPECT_EQ(l.needs_writing, c.rewrite) << c.text.value_or("(none)");
  }
}

TEST(TakeContext, CarriesTheTargetsCategoryInTheKeyOrderThePageReads) {
  const auto ctx = TakeContext::make(true, std::nullopt, false);
  const std::string want = base::text::ascii_lower(dictation::debug_name(dictation::mode_for_app("")));
  EXPECT_EQ(ctx.app_category, want);
  EXPECT_EQ(ctx.to_json().dump(), R"({"textFieldFocused":true,"appCategory":")" + want + R"(","pasted":false})");
  EXPECT_EQ(TakeContext::make(false, "com.microsoft.VSCode", true).app_category,
            base::text::ascii_lower(dictation::debug_name(dictation::mode_for_app("com.microsoft.VSCode"))));
}

}  // namespace
}  // namespace ui::nudge

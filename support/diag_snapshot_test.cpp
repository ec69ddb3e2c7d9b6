#include "support/diag_snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// The store is one per process, so this runs before any test that sets a state.
TEST(DiagHealth, DefaultsWithNoStateSet) {
  const auto meeting = support::diagnostics::meeting_health();
  EXPECT_EQ(meeting.state, "idle");
  EXPECT_EQ(meeting.last_stage, "-");
  const auto insert = support::diagnostics::insert_health();
  EXPECT_EQ(insert.last_path, "-");
  EXPECT_EQ(insert.last_outcome, "-");
  support::diagnostics::Health h;
  h.meeting = meeting;
  h.insert = insert;
  const auto j = support::diagnostics::to_json(h);
  EXPECT_EQ(j["meeting"].dump(), R"({"state":"idle","lastStage":"-"})");
  EXPECT_EQ(j["insert"].dump(), R"({"lastPath":"-","lastOutcome":"-"})");
  EXPECT_EQ(j["permissions"].dump(), "{}");
  EXPECT_EQ(j["model"].dump(), R"({"selected":"","loaded":false,"loadedModel":null})");
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"permissions", "model", "hotkey", "meeting", "insert"}));
}

TEST(DiagSnapshot, TheNewest200NewestFirstWithKeysInOrder) {
  for (int i = 0; i < 500; ++i) base::diagnostics::push_event({i, "INFO", "snap", std::to_string(i), {}});
  support::diagnostics::Health health;
  health.model.loaded_model = "tiny";
  const auto snap = support::diagnostics::snapshot(health);
  ASSERT_EQ(snap.events.size(), support::diagnostics::kSnapshotEvents);
  for (std::size_t i = 0; i < snap.events.size(); ++i) ASSERT_EQ(snap.events[i].msg, std::to_string(499 - i));
  EXPECT_GT(snap.generated_at_ms, 0);

  const auto j = support::diagnostics::to_json(snap);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"generatedAtMs", "events", "counters", "health"}));
  EXPECT_EQ(keys_of(j["events"][0]), (std::vector<std::string>{"tsMs", "level", "module", "msg", "fields"}));
  EXPECT_EQ(j["events"][0]["fields"].dump(), "{}");
  EXPECT_EQ(j["health"]["model"]["loadedModel"], "tiny");

  base::diagnostics::record_value("snap.stat", 7);
  const auto with_counter = support::diagnostics::to_json(support::diagnostics::snapshot({}));
  EXPECT_EQ(with_counter["counters"]["snap.stat"].dump(), R"({"last":7,"count":1,"max":7})");
}

TEST(DiagSnapshot, SensitiveFieldsAreDroppedFromTheCopyOnly) {
  base::diagnostics::emit(base::logging::Level::Debug, "murmel::test", "sensitive", "said {Text} at {n}",
                          {{"Text", "hello there"}, {"n", "1"}, {"text_len", "11"}, {"SNIPPET", "x"}});
  const auto snap = support::diagnostics::snapshot({});
  ASSERT_FALSE(snap.events.empty());
  const auto& e = snap.events.front();
  ASSERT_EQ(e.module, "sensitive");
  EXPECT_EQ(e.msg, "said hello there at 1") << "the message is left as it was recorded";
  EXPECT_EQ(e.fields, (base::diagnostics::FieldMap{{"n", "1"}, {"text_len", "11"}}));
  EXPECT_EQ(base::diagnostics::events().back().fields.count("Text"), 1u) << "the ring keeps them";
}

}  // namespace

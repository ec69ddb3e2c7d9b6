#include "storage/crash_events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/db.h"
#include "storage/store_testutil.h"

namespace storage::db {
namespace {

using namespace std::chrono;

Instant at(const char* text) { return parse_rfc3339(text).value(); }

CrashEvent event(std::string id, Instant t, std::string source = "panic.log") {
  return CrashEvent{std::move(id), t, "panic", "sig", std::move(source), "", false};
}

TEST(CrashEventsTest, SameEvidenceIsStoredOnce) {
  auto db = testing::open_memory();
  ASSERT_TRUE(db);
  const Instant t = at("2024-05-01T08:00:00Z");
  EXPECT_EQ(db->record_crash_event(event("a", t)), true);

  CrashEvent again = event("b", t);  // new id, same kind, source and time
  again.signature = "other";
  again.details = "more";
  EXPECT_EQ(db->record_crash_event(again), false);
  EXPECT_EQ(db->record_crash_event(event("a", t + seconds(1))), false);  // same id
  EXPECT_EQ(db->record_crash_event(event("c", t, "other.ips")), true);

  auto list = db->list_crash_events(50);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  for (const auto& e : *list) EXPECT_EQ(e.signature, "sig");
  EXPECT_EQ(testing::scalar_on(*db, "SELECT COUNT(*) FROM crash_events WHERE occurred_at = "
                                    "'2024-05-01T08:00:00+00:00'"),
            2);
}

TEST(CrashEventsTest, ListGivesTheNewestFirstUpToTheLimit) {
  auto db = testing::open_memory();
  ASSERT_TRUE(db);
  const Instant base = at("2024-01-01T00:00:00Z");
  for (int i = 0; i < 60; ++i) {
    // with sub-second parts, so the stored texts vary in length yet still sort by time
    auto e = event(fmt::format("e{}", i), base + hours(i) + milliseconds(i % 3 == 0 ? 0 : 250));
    e.acknowledged = i == 59;
    ASSERT_EQ(db->record_crash_event(e), true);
  }
  auto list = db->list_crash_events(50);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 50u);
  EXPECT_EQ(list->front().id, "e59");
  EXPECT_TRUE(list->front().acknowledged);
  EXPECT_EQ(list->back().id, "e10");
  for (size_t i = 1; i < list->size(); ++i) EXPECT_GT((*list)[i - 1].occurred_at, (*list)[i].occurred_at);
  EXPECT_EQ((*list)[1].occurred_at, base + hours(58) + milliseconds(250));
}

TEST(CrashEventsTest, UnreadableTimeListsAsNow) {
  auto db = testing::open_memory();
  ASSERT_TRUE(db);
  ASSERT_TRUE(testing::exec_on(*db, "INSERT INTO crash_events (id, occurred_at, kind, signature, source_file) "
                                    "VALUES ('x', 'yesterday-ish', 'panic', 's', 'f')")
                  .has_value());
  const auto before = system_clock::now();
  auto list = db->list_crash_events(50);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_GE(list->front().occurred_at, before);
  EXPECT_LE(list->front().occurred_at, system_clock::now());
}

TEST(CrashEventsTest, AcknowledgeAndClearCountRows) {
  auto db = testing::open_memory();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->clear_crash_events(), 0);
  const Instant t = at("2024-05-01T08:00:00Z");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(db->record_crash_event(event(fmt::format("e{}", i), t + seconds(i))), true);
  EXPECT_EQ(db->acknowledge_crash_events(), 3);
  EXPECT_EQ(db->acknowledge_crash_events(), 0);
  EXPECT_EQ(db->clear_crash_events(), 3);
  EXPECT_EQ(db->list_crash_events(50)->size(), 0u);
}

TEST(CrashEventsTest, JsonForm) {
  CrashEvent e{"id1", at("2024-05-01T10:00:00+02:00"), "panic", "boom", "panic.log", "", true};
  EXPECT_EQ(to_json(e).dump(),
            R"({"id":"id1","occurredAt":"2024-05-01T08:00:00Z","kind":"panic","signature":"boom",)"
            R"("sourceFile":"panic.log","details":"","acknowledged":true})");
  e.occurred_at += milliseconds(5);
  EXPECT_EQ(to_json(e)["occurredAt"], "2024-05-01T08:00:00.005Z");
}

}  // namespace
}  // namespace storage::db

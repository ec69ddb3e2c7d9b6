#include "base/diagnostics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/testkit/testkit.h"

namespace {

using base::logging::Level;

std::vector<base::diagnostics::DiagEvent> events_of(std::string_view module) {
  std::vector<base::diagnostics::DiagEvent> out;
  for (auto& e : base::diagnostics::events())
    if (e.module == module) out.push_back(std::move(e));
  return out;
}

TEST(DiagnosticsRing, KeepsTheLatest500InOrder) {
  for (int i = 0; i < 501; ++i) base::diagnostics::push_event({i, "INFO", "ring-test", std::to_string(i), {}});
  const auto events = base::diagnostics::events();
  ASSERT_EQ(events.size(), base::diagnostics::kRingLimit);
  for (std::size_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(events[i].module, "ring-test");
    ASSERT_EQ(events[i].msg, std::to_string(i + 1)) << "the first event is evicted and the rest keep their order";
  }
}

TEST(DiagnosticsRenderLine, FillsHolesAndAppendsTheUnusedFieldsInKeyOrder) {
  struct Case {
    std::string tmpl;
    base::diagnostics::FieldMap fields;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"x {a} {b}", {{"a", "1"}}, "x 1 {b}"},
      {"{a}{a}", {{"a", "1"}}, "11"},
      {"x {", {}, "x {"},
      {"x {a", {{"a", "1"}}, "x {a a=1"},
      {"", {{"b", "2"}, {"a", "1"}}, " a=1 b=2"},
      {"{}{a{b}", {{"a{b", "v"}}, "{}v"},
      {"model download attempt failed ({url}): {err}",
       {{"url", "U"}, {"err", "E"}, {"attempt", "2"}},
       "model download attempt failed (U): E attempt=2"},
      {"value {v}", {{"v", "{w} \"q\""}, {"w", "no"}}, "value {w} \"q\" w=no"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::diagnostics::render_line(c.tmpl, c.fields), c.want) << c.tmpl;
}

TEST(DiagnosticsEmit, StoresTheFilledTemplateAndLogsEveryField) {
  base::logging::ScopedCapture capture;
  base::diagnostics::emit(
      Level::Info, "murmel::test", "emit-test", "saved {file} in {ms} ms",
      {{"ms", "12"}, {"file", "a.wav"}, {"Text", "hello there"}, {"attempt", "1"}, {"attempt", "2"}});
  const auto stored = events_of("emit-test");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].level, "INFO");
  EXPECT_EQ(stored[0].msg, "saved a.wav in 12 ms");
  const base::diagnostics::FieldMap want = {{"Text", "hello there"}, {"attempt", "2"}, {"file", "a.wav"}, {"ms", "12"}};
  EXPECT_EQ(stored[0].fields, want) << "all fields are kept, sensitive ones too; a repeated key keeps its last value";
  EXPECT_GT(stored[0].ts_ms, 1'600'000'000'000);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "murmel::test");
  EXPECT_EQ(records[0].message, "saved a.wav in 12 ms Text=hello there attempt=2");
}

TEST(DiagnosticsCounters, DurationsAndAmountsKeepLastCountAndMaxAndLogALine) {
  base::logging::ScopedCapture capture;
  base::diagnostics::record_duration("diagnostics", "export", 12);
  base::diagnostics::record_duration("diagnostics", "export", 5);
  base::diagnostics::record_amount("models", "download_bytes_test", 7);
  const auto d = base::diagnostics::counter("diagnostics.export_ms");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->last, 5u);
  EXPECT_EQ(d->count, 2u);
  EXPECT_EQ(d->max, 12u);
  const auto a = base::diagnostics::counter("models.download_bytes_test");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->last, 7u);
  EXPECT_EQ(a->count, 1u);
  EXPECT_FALSE(base::diagnostics::counter("diagnostics.export").has_value());
  EXPECT_TRUE(capture.contains("diagnostics duration export_ms=12"));
  EXPECT_TRUE(capture.contains("diagnostics duration export_ms=5"));
  EXPECT_TRUE(capture.contains("models amount download_bytes_test=7"));
  EXPECT_EQ(capture.records().front().target, base::diagnostics::kTarget);
}

TEST(DiagnosticsStates, UnsetIsNothingAndTheLastSetWins) {
  EXPECT_FALSE(base::diagnostics::state("meeting.stage").has_value());
  base::diagnostics::set_state("meeting.stage", "chunking");
  std::string owned = "merging";
  base::diagnostics::set_state("meeting.stage", std::move(owned));
  EXPECT_EQ(base::diagnostics::state("meeting.stage"), "merging");
  EXPECT_EQ(base::diagnostics::states().at("meeting.stage"), "merging");
}

TEST(DiagnosticsKeys, OnlyTheFourContentKeysAreSensitive) {
  for (auto key : {"transcript", "Transcript", "CONTENT", "snippet", "Text", "TEXT"})
    EXPECT_TRUE(base::diagnostics::is_sensitive_key(key)) << key;
  for (auto key : {"transcripts", "text_len", "transcript_id", " text", "", "contents"})
    EXPECT_FALSE(base::diagnostics::is_sensitive_key(key)) << key;
}

TEST(DiagnosticsBasename, GivesOnlyTheFileName) {
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"/Users/a/b.wav", "b.wav"}, {"/", ""},         {"", ""},          {"/home/a/..", ""},
      {"rec/take.wav/", "take.wav"}, {"/a/b/.", "b"}, {"plain", "plain"}, {"/x/bad\xff.wav", "bad\uFFFD.wav"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::diagnostics::basename(c.path), c.want) << c.path;
}

// The filter is read when logging starts, so the checks that depend on the "info"
// filter and on the real log file run in a child that starts logging itself.
TEST(DiagnosticsFromLog, StoresInfoAndAboveOnceAndEmitIgnoresTheFilter) {
  testkit::TempDir tmp;
  auto child = testkit::run_forked(
      [&] {
        setenv(base::logging::kFilterVariable, "info", 1);
        base::logging::init(tmp.path());
        base::logging::set_diag_sink(base::diagnostics::record_from_log);
        base::logging::warn("murmel::test", "disk nearly full");
        base::logging::debug("murmel::test", "debug detail");
        base::diagnostics::emit(Level::Debug, "murmel::test", "child", "quiet {n}", {{"n", "1"}});
        base::diagnostics::emit(Level::Info, "murmel::test", "child", "loud {n}", {{"n", "2"}, {"extra", "x"}});
        for (const auto& e : base::diagnostics::events())
          std::printf("%s|%s|%s|%zu\n", e.level.c_str(), e.module.c_str(), e.msg.c_str(), e.fields.size());
        std::fflush(stdout);
      },
      30);
  ASSERT_EQ(child.exit_code, 0) << child.err;
  const std::string& out = child.out;
  EXPECT_NE(out.find("WARN|murmel::test|disk nearly full|0\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("debug detail"), std::string::npos) << out;
  EXPECT_NE(out.find("DEBUG|child|quiet 1|1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO|child|loud 2|2\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("loud 2 extra=x"), std::string::npos) << "emit's own line made a second event:\n" << out;
  const std::string log = testkit::read_text(tmp / "logs" / "murmel.log");
  EXPECT_EQ(log.find("quiet 1"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO  murmel::test] loud 2 extra=x\n"), std::string::npos) << log;
}

// Every lock step is short and nothing logs under the lock: with the ring fed by the
// logging sink, threads that emit, count and log at once all finish.
TEST(DiagnosticsConcurrency, ThreadsEmittingAndLoggingThroughTheSinkAllFinish) {
  base::logging::set_diag_sink(base::diagnostics::record_from_log);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        base::diagnostics::emit(Level::Info, "murmel::test", "threads", "step {i}", {{"i", std::to_string(i)}});
        base::diagnostics::record_duration("threads", "step", static_cast<std::uint64_t>(t * 1000 + i));
        base::diagnostics::set_state("insert.path", "paste");
      }
    });
  for (auto& t : threads) t.join();
  base::logging::set_diag_sink(nullptr);
  const auto c = base::diagnostics::counter("threads.step_ms");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->count, 800u);
  EXPECT_EQ(c->max, 3199u);
  EXPECT_EQ(base::diagnostics::events().size(), base::diagnostics::kRingLimit);
}

}  // namespace

#include "support/diag_export.h"

#include <sys/stat.h>

#include <climits>

#include <gtest/gtest.h>

#include "storage/dt.h"
#include "tests/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using base::diagnostics::DiagEvent;
using support::diagnostics::DiagSnapshot;

const auto kWhen = storage::db::parse_rfc3339("2025-03-14T09:15:02Z").value();

// A snapshot as the store would give one: a permission map without input monitoring,
// no counters, an event that carries what the user said and a full path.
DiagSnapshot sample(std::vector<DiagEvent> events = {}) {
  DiagSnapshot s;
  s.generated_at_ms = 1741943702048;
  s.events = std::move(events);
  s.health.permissions = {{"accessibility", "authorized"}, {"microphone", "denied"}, {"post_event", "denied"}};
  s.health.model.selected = "tiny-en";
  s.health.hotkey.chord = "\u2303\u2325\u2318Space";
  s.health.meeting = {"idle", "-"};
  s.health.insert = {"-", "-"};
  return s;
}

TEST(DiagExport, EmptySnapshotWritesBothFiles) {
  testkit::TempDir dir;
  const auto paths = support::diagnostics::write_export(dir / "Downloads", sample(), "ana", kWhen);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->json, dir / "Downloads" / "murmel-diagnostics-20250314T091502Z.json");
  EXPECT_EQ(paths->txt, dir / "Downloads" / "murmel-diagnostics-20250314T091502Z.txt");

  const std::string txt = testkit::read_text(paths->txt);
  EXPECT_EQ(txt,
            "Murmel diagnostics \u2014 generated 2025-03-14T09:15:02.048Z\n\nHEALTH\n"
            "mic=denied ax=authorized input=? post_event=denied \u00b7 model=tiny-en loaded=no \u00b7 "
            "hotkey=\u2303\u2325\u2318Space registered=no \u00b7 meeting=idle stage=- \u00b7 insert=- outcome=-\n\n"
            "PERMISSIONS\n  accessibility: authorized\n  microphone: denied\n  post_event: denied\n\n"
            "COUNTERS\n  (none yet)\n\nEVENTS (newest first, 0)\n");

  const auto json = nlohmann::ordered_json::parse(testkit::read_text(paths->json));
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"generatedAtMs", "events", "counters", "health"}));
  EXPECT_EQ(json["counters"].dump(), "{}");
  EXPECT_TRUE(json["health"]["model"]["loadedModel"].is_null());
  EXPECT_NE(testkit::read_text(paths->json).find("\n  \"events\": []"), std::string::npos) << "two-space indentation";

  struct stat st {};
  ASSERT_EQ(::stat(paths->txt.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DiagExport, EventsLoseSensitiveFieldsAndPaths) {
  testkit::TempDir dir;
  auto s = sample({
      {1741943702048, "ERROR", "diagnostics", "diagnostics: export failed: E",
       {{"err", "E"}, {"text", "my secret words"}, {"path", "/Users/ana/Library/x.log"}}},
      {1741943701000, "INFO", "models", "model ready", {}},
  });
  s.counters = {{"diagnostics.export_ms", {5, 2, 12}}};
  const auto paths = support::diagnostics::write_export(dir.path(), s, "ana", kWhen);
  ASSERT_TRUE(paths) << paths.error();
  const std::string txt = testkit::read_text(paths->txt);
  const std::string json = testkit::read_text(paths->json);
  for (const auto& body : {txt, json}) {
    EXPECT_EQ(body.find("my secret words"), std::string::npos);
    EXPECT_EQ(body.find("/Users/ana"), std::string::npos);
    EXPECT_NE(body.find("x.log"), std::string::npos);
  }
  EXPECT_NE(txt.find("COUNTERS\n  diagnostics.export_ms  last=5 count=2 max=12\n"), std::string::npos);
  // Each value as the log redaction leaves it; every remaining field is appended in key order.
  const auto events = txt.substr(txt.find("EVENTS (newest first, 2)\n"));
  EXPECT_TRUE(events.starts_with("EVENTS (newest first, 2)\n  2025-03-14T09:15:02.048Z ERROR diagnostics ")) << txt;
  EXPECT_NE(events.find(" err="), std::string::npos) << txt;
  EXPECT_NE(events.find(" path=x.log\n"), std::string::npos) << txt;
  EXPECT_NE(events.find("\n  2025-03-14T09:15:01.000Z INFO  models "), std::string::npos) << txt;
  const auto j = nlohmann::json::parse(json);
  EXPECT_EQ(j["events"][0]["fields"].size(), 2u);
  EXPECT_EQ(j["events"][0]["fields"]["path"], "x.log");
}

TEST(DiagExport, ValuesAreCleanedOfPathsAndTheAccountName) {
  struct Case {
    std::string value, want;
  } paths[] = {
      {"/Users/ana/Movies/take.wav", "take.wav"},
      {"  ~/notes/a.md ", "a.md"},
      {"~/", "~"},
      {"/", ""},
      {"relative/x.wav", "relative/x.wav"},
      {" plain ", " plain "},
  };
  for (const auto& c : paths) EXPECT_EQ(support::diagnostics::path_to_basename(c.value), c.want) << c.value;

  // A path inside the text becomes its file name before the log redaction sees it.
  const std::string v = support::diagnostics::redact_value("(/Users/ana/Movies/take.wav)", "ana");
  EXPECT_EQ(v.find("/Users"), std::string::npos) << v;
  EXPECT_EQ(v.back() == '\n', false);

  EXPECT_EQ(support::diagnostics::scrub_username("tiny-en", "ana"), "tiny-en");
  EXPECT_EQ(support::diagnostics::scrub_username("ANA-model", ""), "ANA-model");
  EXPECT_EQ(support::diagnostics::scrub_username("ANA-model", "  "), "ANA-model");
  const auto scrubbed = support::diagnostics::scrub_username("ANA-model", "ana");
  EXPECT_EQ(scrubbed.find("ANA"), std::string::npos) << scrubbed;

  auto s = sample();
  s.health.model.selected = "/home/ana/models/ana-tiny.gguf";
  s.health.model.loaded_model = "/home/ana/models/ana-tiny.gguf";
  s.health.insert.last_path = "paste";
  const auto clean = support::diagnostics::cleaned(s, "ana");
  EXPECT_EQ(clean.health.model.selected.find("ana"), std::string::npos) << clean.health.model.selected;
  EXPECT_EQ(clean.health.model.loaded_model, clean.health.model.selected);
  EXPECT_EQ(clean.health.insert.last_path, "paste");
  EXPECT_EQ(clean.health.permissions, s.health.permissions);
}

TEST(DiagExport, TimeLabels) {
  struct Case {
    std::int64_t ms;
    std::string want;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1741943702048, "2025-03-14T09:15:02.048Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {253402300800000, "+10000-01-01T00:00:00.000Z"},
      {LLONG_MAX, "9223372036854775807"},
      {LLONG_MIN, "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(support::diagnostics::ts_label(c.ms), c.want) << c.ms;
}

TEST(DiagExport, SameSecondReplacesAndFailuresAreReported) {
  testkit::TempDir dir;
  auto first = support::diagnostics::write_export(dir.path(), sample(), "ana", kWhen);
  ASSERT_TRUE(first);
  auto changed = sample();
  changed.health.model.selected = "other-model";
  auto second = support::diagnostics::write_export(dir.path(), changed, "ana", kWhen + std::chrono::milliseconds(400));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->txt, first->txt);
  EXPECT_NE(testkit::read_text(second->txt).find("model=other-model"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  testkit::write_text(dir / "blocker", "a file where the folder should be");
  auto no_folder = support::diagnostics::write_export(dir / "blocker" / "Downloads", sample(), "ana", kWhen);
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().starts_with("Could not create the export folder: ")) << no_folder.error();

  fs::create_directories(dir / "busy" / "murmel-diagnostics-20250314T091502Z.txt");
  auto no_text = support::diagnostics::write_export(dir / "busy", sample(), "ana", kWhen);
  ASSERT_FALSE(no_text);
  EXPECT_TRUE(no_text.error().starts_with("Could not write the diagnostics file: ")) << no_text.error();
  EXPECT_TRUE(fs::is_regular_file(dir / "busy" / "murmel-diagnostics-20250314T091502Z.json"))
      << "the JSON file written before stays";
}

}  // namespace

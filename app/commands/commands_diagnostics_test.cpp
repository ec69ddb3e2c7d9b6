#include "app/commands/commands_diagnostics.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "base/diagnostics.h"
#include "base/logging.h"
#include "hotkeys/hotkeys.h"
#include "platform/fake_handoff.h"
#include "storage/db.h"
#include "storage/dt.h"
#include "tests/testkit/testkit.h"
#include "transcription/fake_transcriber.h"
#include "transcription/transcription.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using permissions::perm_probe::ProbeState;
using permissions::perm_probe::RawAnswer;

app::dispatcher::Outcome call(app::dispatcher::Handlers& h, const char* name) {
  return h.at(name)(app::dispatcher::Args({}));
}

TEST(DiagnosticsPermissions, PostEventIsAuthorizedOnlyWhenTheRawProbeWasGranted) {
  struct Case {
    ProbeState state;
    RawAnswer raw;
    const char* want;
  } cases[] = {
      {ProbeState::Granted, RawAnswer::Granted, "authorized"},
      {ProbeState::DevHostAttributed, RawAnswer::Granted, "authorized"},
      {ProbeState::DevHostAttributed, RawAnswer::Denied, "denied"},
      {ProbeState::Denied, RawAnswer::Denied, "denied"},
      {ProbeState::Unknown, RawAnswer::Granted, "denied"},
      {ProbeState::StaleIdentity, RawAnswer::Granted, "denied"},
  };
  for (const auto& c : cases) {
    permissions::PermissionReport report;
    report.grants = {{"microphone", "Microphone", permissions::perm_probe::GrantState::Authorized, "", ""},
                     {"accessibility", "Accessibility", permissions::perm_probe::GrantState::Denied, "", ""},
                     {"input_monitoring", "Input Monitoring", permissions::perm_probe::GrantState::Unknown, "", ""},
                     // A row under the same key is replaced by the probe's own answer.
                     {"post_event", "Post events", permissions::perm_probe::GrantState::Authorized, "", ""}};
    report.probe.post_event.state = c.state;
    report.probe.post_event.raw = c.raw;
    const auto states = app::commands::permission_states(report);
    EXPECT_EQ(states, (std::map<std::string, std::string>{{"accessibility", "denied"},
                                                          {"input_monitoring", "unknown"},
                                                          {"microphone", "authorized"},
                                                          {"post_event", c.want}}))
        << permissions::perm_probe::json_word(c.state) << "/" << permissions::perm_probe::json_word(c.raw);
  }
}

// The application's state with a scripted speech engine and a store in a real file.
struct Rig {
  testkit::TempDir dir;
  std::shared_ptr<transcription::FakeScript> script = transcription::FakeScript::make();
  std::shared_ptr<transcription::TranscriptionManager> service =
      std::make_shared<transcription::TranscriptionManager>(
          transcription::TranscriptionManager::with_loader(script->loader(), 900s, 60s, 120s));
  std::shared_ptr<storage::db::Database> db = storage::db::Database::open(dir / "store.db").value();
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<platform::FakeHandoff> handoff = std::make_shared<platform::FakeHandoff>();
  app::dispatcher::Handlers handlers;
  app::commands::DiagnosticsContext context;

  Rig() {
    base::AppSettings settings;
    settings.native_model = "no-such-model";
    state = std::make_shared<app::AppState>(app::AppStateInit{settings, db, service});
    context = {state,
               [](bool ready) {
                 permissions::PermissionReport r;
                 r.grants = {{"microphone", "",
                              ready ? permissions::perm_probe::GrantState::Authorized
                                    : permissions::perm_probe::GrantState::Denied,
                              "", ""}};
                 return r;
               },
               handoff, dir / "data"};
    app::commands::add_diagnostics_handlers(handlers, context);
    hotkeys::reset_for_tests();
  }
  ~Rig() { hotkeys::reset_for_tests(); }
};

TEST(DiagnosticsHealth, ReadsTheEngineSlotTheHotkeysAndTheSettings) {
  Rig rig;
  auto h = app::commands::diagnostics_health(rig.context);
  EXPECT_EQ(h.model.selected, "no-such-model");
  EXPECT_EQ(h.permissions.at("microphone"), "denied") << "a model the catalog lacks is not ready";
  EXPECT_FALSE(h.model.loaded);
  EXPECT_EQ(h.model.loaded_model, std::nullopt);
  EXPECT_EQ(h.hotkey.chord, "Ctrl+Alt+Super+Space");
  EXPECT_EQ(h.hotkey.fn_tap, "notAttempted");
  EXPECT_FALSE(h.hotkey.registered);

  hotkeys::set_carbon_status(hotkeys::CarbonStatus::registered());
  hotkeys::set_fn_tap_status(hotkeys::FnTapStatus::blocked("no grant"));
  testkit::write_text(rig.dir / "a.gguf", "weights");
  ASSERT_TRUE(rig.service->load("model-a", rig.dir / "a.gguf"));
  h = app::commands::diagnostics_health(rig.context);
  EXPECT_TRUE(h.hotkey.registered);
  EXPECT_EQ(h.hotkey.fn_tap, "blocked");
  EXPECT_TRUE(h.model.loaded);
  EXPECT_EQ(h.model.loaded_model, "model-a");

  // While the engine is lent to a decode it is loaded, but no engine sits in the slot.
  std::promise<void> inside, release;
  auto decode = std::async(std::launch::async, [&] {
    return rig.service->leased_on<int>(std::nullopt, false, [&](transcription::Transcriber&) {
      inside.set_value();
      release.get_future().wait();
      return transcription::TranscriptionManager::Result<int>(1);
    });
  });
  ASSERT_EQ(inside.get_future().wait_for(10s), std::future_status::ready);
  h = app::commands::diagnostics_health(rig.context);
  release.set_value();
  EXPECT_TRUE(h.model.loaded);
  EXPECT_EQ(h.model.loaded_model, std::nullopt);
  EXPECT_TRUE(decode.get());
}

TEST(DiagnosticsCommands, SnapshotAndExportToTheDownloadsFolder) {
  Rig rig;
  testkit::ScopedEnv home("HOME", (rig.dir / "ana").c_str());
  auto snap = call(rig.handlers, "diagnostics_snapshot");
  ASSERT_TRUE(snap);
  EXPECT_TRUE((*snap)["events"].is_array());
  EXPECT_EQ((*snap)["health"]["meeting"].size(), 2u);

  base::diagnostics::emit(base::logging::Level::Info, "murmel::test", "export-test", "took {path}",
                          {{"path", "/home/ana/Music/x.wav"}, {"text", "the words I said"}});
  const auto before = base::diagnostics::counter("diagnostics.export_ms").value_or(base::diagnostics::Stat{}).count;
  auto out = call(rig.handlers, "export_diagnostics");
  ASSERT_TRUE(out) << out.error();
  const fs::path txt = (*out)["txt"].get<std::string>();
  const fs::path json = (*out)["json"].get<std::string>();
  EXPECT_EQ(txt.parent_path(), rig.dir / "ana" / "Downloads");
  EXPECT_TRUE(txt.filename().string().starts_with("murmel-diagnostics-"));
  EXPECT_EQ(json.extension(), ".json");
  for (const auto& body : {testkit::read_text(txt), testkit::read_text(json)}) {
    EXPECT_EQ(body.find("the words I said"), std::string::npos);
    EXPECT_EQ(body.find("/home/ana"), std::string::npos);
  }
  {
    std::lock_guard lk(rig.handoff->mu);
    EXPECT_EQ(rig.handoff->reveals, std::vector<fs::path>{txt});
  }
  EXPECT_EQ(base::diagnostics::counter("diagnostics.export_ms")->count, before + 1);
  const auto events = base::diagnostics::events();
  const auto written = std::find_if(events.rbegin(), events.rend(),
                                    [](const auto& e) { return e.msg.starts_with("diagnostics: export written "); });
  ASSERT_NE(written, events.rend());
  EXPECT_EQ(written->fields.at("txt"), txt.filename().string()) << "file names only, no folders";

  // A file where the Downloads folder should be: the page gets the reason.
  testkit::ScopedEnv other("HOME", rig.dir.path().c_str());
  testkit::write_text(rig.dir / "Downloads", "in the way");
  auto failed = call(rig.handlers, "export_diagnostics");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().get<std::string>().starts_with("Could not create the export folder: "));
  EXPECT_EQ(base::diagnostics::events().back().msg, "diagnostics: export failed: " + failed.error().get<std::string>());
}

storage::db::CrashEvent crash_at(int minute) {
  return {fmt::format("id-{}", minute),
          storage::db::parse_rfc3339(fmt::format("2025-01-01T10:{:02}:00Z", minute)).value(),
          "panic",
          fmt::format("panic at x.cpp:{}:1", minute),
          fmt::format("x.cpp:{}:1", minute),
          fmt::format("site: x.cpp:{}:1", minute),
          false};
}

TEST(CrashCommands, ListAcknowledgeClearAndTheLogsFolder) {
  Rig rig;
  const fs::path logs = rig.dir / "data" / "logs";
  const fs::path summary = logs / app::commands::kCrashSummaryFile;

  auto listed = call(rig.handlers, "list_crash_events");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->dump(), "[]");
  ASSERT_TRUE(call(rig.handlers, "open_logs_dir"));
  EXPECT_TRUE(testkit::read_text(summary).ends_with("\n\nNo crashes recorded.\n")) << "the missing folder is made first";
  {
    std::lock_guard lk(rig.handoff->mu);
    EXPECT_EQ(rig.handoff->opened_folders, std::vector<fs::path>{fs::absolute(logs)});
  }
  EXPECT_EQ(*call(rig.handlers, "clear_crash_events"), 0);

  for (int m = 0; m < 60; ++m) ASSERT_TRUE(rig.db->record_crash_event(crash_at(m)));
  listed = call(rig.handlers, "list_crash_events");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 50u);
  EXPECT_EQ((*listed)[0]["id"], "id-59");
  EXPECT_EQ((*listed)[49]["id"], "id-10");
  EXPECT_EQ((*listed)[0]["occurredAt"], "2025-01-01T10:59:00Z");

  EXPECT_EQ(*call(rig.handlers, "acknowledge_crash_events"), 60);
  EXPECT_EQ(*call(rig.handlers, "acknowledge_crash_events"), 0);

  ASSERT_TRUE(call(rig.handlers, "open_logs_dir"));
  const std::string text = testkit::read_text(summary);
  EXPECT_NE(text.find("50 recorded crash(es), newest first:\n"), std::string::npos);
  EXPECT_NE(text.find("panic at x.cpp:59:1"), std::string::npos);
  EXPECT_NE(text.find("panic at x.cpp:10:1"), std::string::npos);
  EXPECT_EQ(text.find("panic at x.cpp:9:1"), std::string::npos);

  EXPECT_EQ(*call(rig.handlers, "clear_crash_events"), 60);
  EXPECT_EQ(call(rig.handlers, "list_crash_events")->dump(), "[]");
}

TEST(CrashCommands, FoldersOpenOrSayWhyNot) {
  Rig rig;
  ASSERT_TRUE(call(rig.handlers, "open_data_dir"));
  rig.handoff->open_error = "xdg-open could not be started";
  auto logs = call(rig.handlers, "open_logs_dir");
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error(), "xdg-open could not be started");
  EXPECT_TRUE(fs::exists(rig.dir / "data" / "logs" / app::commands::kCrashSummaryFile))
      << "the summary is written anyway";
  auto data = call(rig.handlers, "open_data_dir");
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error(), "xdg-open could not be started");
  std::lock_guard lk(rig.handoff->mu);
  EXPECT_EQ(rig.handoff->opened_folders.front(), fs::absolute(rig.dir / "data"));
}

}  // namespace

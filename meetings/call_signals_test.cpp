#include "meetings/call_signals.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include "base/logging.h"
#include "platform/fake_call_signal_source.h"

namespace meetings::call_signals {
namespace {

const std::int32_t kOwn = static_cast<std::int32_t>(::getpid());

syscapture::ProcAudio proc(std::int32_t pid, std::optional<std::int32_t> parent, std::optional<std::string> bundle,
                           std::optional<bool> input = true) {
  return {pid, parent, std::move(bundle), input, false};
}

CallSnapshot snap(std::vector<syscapture::ProcAudio> procs, std::vector<RunningApp> apps = {},
                  std::optional<std::string> front = std::nullopt,
                  std::optional<std::vector<TitleObs>> titles = std::nullopt) {
  CallSnapshot s;
  s.own_pid = kOwn;
  s.procs = std::move(procs);
  s.running_apps = std::move(apps);
  s.frontmost = std::move(front);
  s.browser_titles = std::move(titles);
  s.ax_source = AxSource::murmel;
  return s;
}

const CatalogApp& row(std::string_view bundle) { return *catalog().by_bundle(bundle); }

TEST(CallCatalog, BuiltInParsesToFourteenUnverifiedRowsInOrder) {
  const auto& c = catalog();
  EXPECT_EQ(c.version, 1u);
  const std::vector<std::string> want = {
      "us.zoom.xos",       "com.microsoft.teams2",      "com.apple.FaceTime",      "com.apple.mobilephone",
      "com.apple.ScreenContinuity", "com.tinyspeck.slackmacgap", "com.hnc.Discord", "net.whatsapp.WhatsApp",
      "Cisco-Systems.Spark", "com.google.Chrome",       "com.microsoft.edgemac",   "com.brave.Browser",
      "company.thebrowser.Browser", "com.apple.Safari"};
  ASSERT_EQ(c.apps.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(c.apps[i].bundle_id, want[i]);
    EXPECT_FALSE(c.apps[i].verified) << want[i];
  }
  EXPECT_TRUE(row("com.apple.Safari").helper_needs_title);
  EXPECT_EQ(row("com.apple.FaceTime").kind, CallAppKind::system_daemon);
  ASSERT_EQ(row("com.google.Chrome").title_patterns.size(), 4u);
  EXPECT_EQ(row("com.google.Chrome").title_patterns[0].contains[1], "Meet \u2013 ");
  EXPECT_EQ(row("com.brave.Browser").title_patterns.size(), 2u);
}

TEST(CallCatalog, StrictParserNamesWhatIsWrong) {
  const std::string minimal = R"({"bundle_id": "a.b", "name": "A", "kind": "native", "verified": true})";
  auto ok = CallCatalog::parse(R"({"version": 2, "apps": [)" + minimal + "]}");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->apps[0].helpers.empty());
  EXPECT_TRUE(ok->apps[0].title_patterns.empty());
  EXPECT_FALSE(ok->apps[0].helper_needs_title);

  struct Case {
    std::string doc;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"version": 1, "apps": [{"bundle_id": "a", "name": "A", "kind": "native"}]})",
       "call_catalog.json: apps[0]: missing field `verified`"},
      {R"({"apps": []})", "call_catalog.json: missing field `version`"},
      {R"({"version": 1})", "call_catalog.json: missing field `apps`"},
      {R"({"version": -1, "apps": []})", "call_catalog.json: `version` must be an unsigned 32-bit number"},
      {R"({"version": 1, "version": 1, "apps": []})", "call_catalog.json: duplicate key `version`"},
      {R"({"version": 1, "apps": [{"bundle_id": "a", "name": "A", "kind": "phone", "verified": false}]})",
       "call_catalog.json: apps[0]: unknown kind `phone` (expected native, browser or system_daemon)"},
      {R"({"version": 1, "apps": [{"bundle_id": "a", "name": "A", "kind": "native", "verified": "no"}]})",
       "call_catalog.json: apps[0]: `verified` must be a boolean"},
      {R"({"version": 1, "apps": [{"bundle_id": "a", "name": "A", "kind": "browser", "verified": false,
          "title_patterns": [{"id": "x", "name": "X"}]}]})",
       "call_catalog.json: apps[0].title_patterns[0]: missing field `contains`"},
  };
  for (const auto& c : cases) {
    auto r = CallCatalog::parse(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error(), c.message);
  }
  auto broken = CallCatalog::parse("{");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("call_catalog.json: ")) << broken.error();
}

TEST(CallCatalog, HelperPrefixAndTitleMatching) {
  const auto& c = catalog();
  ASSERT_NE(c.by_helper("US.ZOOM.x"), nullptr);
  EXPECT_EQ(c.by_helper("US.ZOOM.x")->name, "Zoom");
  EXPECT_EQ(c.by_helper("com.google.chrome.helper.renderer")->name, "Google Chrome");
  EXPECT_EQ(c.by_helper("org.example.app"), nullptr);

  const auto& chrome = row("com.google.Chrome");
  EXPECT_EQ(CallCatalog::match_title(chrome, "Meet – abc-defg-hij")->id, "meet");
  EXPECT_EQ(CallCatalog::match_title(chrome, "GOOGLE MEET")->id, "meet");
  EXPECT_EQ(CallCatalog::match_title(chrome, "Weekly sync | Microsoft Teams")->id, "teams_web");
  EXPECT_EQ(CallCatalog::match_title(chrome, "Inbox - Gmail"), nullptr);
  CatalogApp any = chrome;
  any.title_patterns = {{"all", "All", {""}}};
  EXPECT_EQ(CallCatalog::match_title(any, "whatever")->id, "all");

  auto obs = observe_title(chrome, "Meet – abc", false);
  EXPECT_EQ(obs.pattern_id, "meet");
  EXPECT_EQ(obs.len, 10u);  // the en dash is one character
  EXPECT_FALSE(obs.raw_title);
  EXPECT_EQ(observe_title(chrome, "x", true).raw_title, "x");
}

TEST(CallScore, NativeHelperAndDaemonTies) {
  const auto& c = catalog();
  auto zoom = score(snap({proc(100, 1, "us.zoom.xos")}), c, std::nullopt);
  ASSERT_TRUE(zoom);
  EXPECT_EQ(zoom->confidence, 80);
  EXPECT_EQ(zoom->via, Via::Bundle);
  EXPECT_EQ(zoom->pid, 100);

  auto helper = score(snap({proc(101, 1, "US.ZOOM.x")}, {{90, "us.zoom.xos"}}), c, std::nullopt);
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->name, "Zoom");
  EXPECT_EQ(helper->via, Via::HelperPattern);
  EXPECT_EQ(helper->pid, 90);
  EXPECT_FALSE(score(snap({proc(101, 1, "US.ZOOM.x")}), c, std::nullopt)) << "Zoom itself is not running";

  auto facetime = score(snap({proc(7, 1, "com.apple.avconferenced")}, {{50, "com.apple.FaceTime"}}), c, std::nullopt);
  ASSERT_TRUE(facetime);
  EXPECT_EQ(facetime->via, Via::Daemon);
  EXPECT_EQ(facetime->confidence, 70);
  auto front = score(snap({proc(7, 1, "com.apple.avconferenced")}, {{50, "com.apple.FaceTime"}}, "com.apple.FaceTime"),
                     c, std::nullopt);
  EXPECT_EQ(front->confidence, 80);
  EXPECT_FALSE(score(snap({proc(7, 1, "com.apple.avconferenced")}), c, std::nullopt));

  // Input not known to run, or off: nothing.
  EXPECT_FALSE(score(snap({proc(100, 1, "us.zoom.xos", std::nullopt)}), c, std::nullopt));
  EXPECT_FALSE(score(snap({proc(100, 1, "us.zoom.xos", false)}), c, std::nullopt));
}

TEST(CallScore, BrowsersByHelperParentAndTitles) {
  const auto& c = catalog();
  const std::vector<RunningApp> chrome_running = {{200, "com.google.Chrome"}};
  const auto chrome_helper = proc(201, 200, "com.google.Chrome.helper");
  const TitleObs inbox{"com.google.Chrome", std::nullopt, 12, std::nullopt};

  struct Case {
    const char* what;
    std::optional<std::string> front;
    std::optional<std::vector<TitleObs>> titles;
    std::optional<std::string> previous;
    bool calendar;
    int confidence;
  };
  const std::vector<Case> cases = {
      {"no titles", std::nullopt, std::nullopt, std::nullopt, false, 60},
      {"no titles, frontmost", "com.google.Chrome", std::nullopt, std::nullopt, false, 70},
      {"titles without a call", std::nullopt, std::vector<TitleObs>{inbox}, std::nullopt, false, 55},
      {"titles without a call, every bonus", "com.google.Chrome", std::vector<TitleObs>{inbox}, "com.google.Chrome",
       true, 55},
      {"a Meet tab", std::nullopt, std::vector<TitleObs>{inbox, {"com.google.Chrome", "meet", 20, std::nullopt}},
       std::nullopt, false, 85},
      {"previous candidate, same bytes", std::nullopt, std::nullopt, "com.google.Chrome", false, 65},
      {"previous candidate, other case", std::nullopt, std::nullopt, "com.google.chrome", false, 60},
      {"calendar hint", std::nullopt, std::nullopt, std::nullopt, true, 70},
      {"everything at once saturates at 100", "com.google.Chrome",
       std::vector<TitleObs>{{"com.google.Chrome", "meet", 20, std::nullopt}}, "com.google.Chrome", true, 100},
  };
  for (const auto& k : cases) {
    auto s = snap({chrome_helper}, chrome_running, k.front, k.titles);
    if (k.calendar) s.calendar = CalendarHint{true};
    auto r = score(s, c, k.previous);
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->confidence, k.confidence) << k.what;
    EXPECT_EQ(r->via, Via::HelperParent) << k.what;
    EXPECT_EQ(r->pid, 200) << k.what;
  }
  auto meet = score(snap({chrome_helper}, chrome_running, std::nullopt,
                         std::vector<TitleObs>{{"com.google.Chrome", "meet", 20, std::nullopt}}),
                    c, std::nullopt);
  EXPECT_EQ(meet->name, "Google Meet");
  EXPECT_EQ(meet->bundle_id, "com.google.Chrome");
}

TEST(CallScore, SafariNeedsACallTitle) {
  const auto& c = catalog();
  const std::vector<RunningApp> safari = {{300, "com.apple.Safari"}};
  const auto gpu = proc(301, 1, "com.apple.WebKit.GPU");
  EXPECT_FALSE(score(snap({gpu}, safari), c, std::nullopt)) << "no titles";
  EXPECT_FALSE(score(snap({gpu}, safari, std::nullopt, std::vector<TitleObs>{}), c, std::nullopt)) << "no windows";
  const auto title = observe_title(row("com.apple.Safari"), "Meet – abc-defg-hij", false);
  auto r = score(snap({gpu}, safari, std::nullopt, std::vector<TitleObs>{title}), c, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "Google Meet");
  EXPECT_EQ(r->confidence, 85);
  EXPECT_EQ(r->via, Via::WebkitTitle);
  EXPECT_EQ(r->pid, 300);
}

TEST(CallScore, OwnProcessesNeverCountAndTiesKeepTheFirst) {
  const auto& c = catalog();
  EXPECT_FALSE(score(snap({proc(kOwn, 1, "us.zoom.xos")}), c, std::nullopt));
  EXPECT_FALSE(score(snap({proc(555, kOwn, "us.zoom.xos")}), c, std::nullopt)) << "a child of this process";
  auto r = score(snap({proc(10, 1, "com.tinyspeck.slackmacgap"), proc(11, 1, "us.zoom.xos")}), c, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bundle_id, "com.tinyspeck.slackmacgap");
  // A strictly higher score later in the list wins.
  auto front = score(snap({proc(10, 1, "com.tinyspeck.slackmacgap"), proc(11, 1, "us.zoom.xos")}, {}, "us.zoom.xos"), c,
                     std::nullopt);
  EXPECT_EQ(front->bundle_id, "us.zoom.xos");
  EXPECT_EQ(front->confidence, 90);
}

TEST(CallSignals, ListenerDiffIsOrderedSetDifference) {
  const std::vector<std::uint32_t> before = {5, 1, 3, 3}, after = {3, 9, 7};
  EXPECT_EQ(process_listener_diff(before, after), (ListenerDiff{{7, 9}, {1, 5}}));
  EXPECT_EQ(process_listener_diff({}, {}), ListenerDiff{});
}

TEST(CallSignals, SnapshotFromTheSourceKeepsCatalogAppsAndHidesTitles) {
  platform::FakeCallSignals fake;
  platform::FakeCallSignals::Script s;
  s.audio = std::vector<platform::CallAudioProcess>{{201, 200, "com.google.Chrome.helper", true, false}};
  s.apps = {{200, "com.google.Chrome"}, {400, "org.example.editor"}};
  s.front = "org.example.editor";
  s.titles = {{200, {"Meet – abc-defg-hij", "Inbox"}}};
  fake.set(s);
  auto shot = snapshot(fake, catalog(), AxSource::murmel, false, CalendarHint{true});
  ASSERT_TRUE(shot) << shot.error();
  const auto j = shot->to_json();
  EXPECT_EQ(j.dump(),
            fmt::format(R"({{"synthetic":false,"own_pid":{},"procs":[{{"pid":201,"parent_pid":200,)"
                        R"("bundle_id":"com.google.Chrome.helper","running_input":true,"running_output":false}}],)"
                        R"("running_apps":[{{"pid":200,"bundle_id":"com.google.Chrome"}}],"frontmost":null,)"
                        R"("browser_titles":[{{"bundle_id":"com.google.Chrome","pattern_id":"meet","len":19}},)"
                        R"({{"bundle_id":"com.google.Chrome","pattern_id":null,"len":5}}],"ax_source":"murmel",)"
                        R"("calendar":{{"linked_event_in_window":true}}}})",
                        kOwn));
  fake.edit([](auto& sc) { sc.titles_readable = false; });
  EXPECT_FALSE(snapshot(fake, catalog(), AxSource::murmel, false, std::nullopt)->browser_titles);

  fake.edit([](auto& sc) { sc.audio = std::unexpected(6); });
  auto failed = snapshot(fake, catalog(), AxSource::murmel, false, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "sound server process list unreadable (status 6)");
}

TEST(CallSignals, SyncArmsTheWatchOnceAndRetriesAFailure) {
  platform::FakeCallSignals fake;
  platform::FakeCallSignals::Script s;
  s.watch_result = std::unexpected(3);
  s.clients = std::vector<std::uint32_t>{1, 2};
  fake.set(s);
  ListenerState state;
  int woken = 0;
  sync_listeners(fake, state, [&] { ++woken; });
  EXPECT_FALSE(state.list_armed);
  EXPECT_EQ(state.clients, (std::vector<std::uint32_t>{1, 2}));
  fake.edit([](auto& sc) { sc.watch_result = {}; });
  sync_listeners(fake, state, [&] { ++woken; });
  sync_listeners(fake, state, [&] { ++woken; });
  EXPECT_TRUE(state.list_armed);
  EXPECT_EQ(fake.watch_calls(), 2);
  fake.fire_change();
  EXPECT_EQ(woken, 1);
  // An unreadable client list leaves the record as it was.
  fake.edit([](auto& sc) { sc.clients = std::unexpected(5); });
  sync_listeners(fake, state, [] {});
  EXPECT_EQ(state.clients, (std::vector<std::uint32_t>{1, 2}));
}

TEST(CallSignals, AFailureThatRepeatsIsLoggedOnceUntilItChanges) {
  platform::FakeCallSignals fake;
  platform::FakeCallSignals::Script s;
  s.watch_result = std::unexpected(6);
  s.clients = std::unexpected(6);  // no sound server: every pass fails both ways
  fake.set(s);
  std::vector<std::string> lines;
  base::logging::set_diag_sink([&](base::logging::Level, std::string_view, std::string_view m) {
    if (m.find("call_signals") != std::string_view::npos && m.find("listener_armed") == std::string_view::npos)
      lines.emplace_back(m);
  });
  ListenerState state;
  for (int pass = 0; pass < 5; ++pass) sync_listeners(fake, state, [] {});
  fake.edit([](auto& sc) {
    sc.watch_result = {};
    sc.clients = std::unexpected(7);
  });
  sync_listeners(fake, state, [] {});
  sync_listeners(fake, state, [] {});
  fake.edit([](auto& sc) { sc.clients = std::vector<std::uint32_t>{4}; });
  sync_listeners(fake, state, [] {});
  fake.edit([](auto& sc) { sc.clients = std::unexpected(6); });
  sync_listeners(fake, state, [] {});
  base::logging::set_diag_sink(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "call_signals listener_failed selector=ProcessObjectList status=6 (logged once until it "
                       "changes)",
                       "call_signals process_list_unreadable status=6 (logged once until it changes)",
                       "call_signals recovered after: call_signals listener_failed selector=ProcessObjectList "
                       "status=6",
                       "call_signals process_list_unreadable status=7 (logged once until it changes)",
                       "call_signals recovered after: call_signals process_list_unreadable status=7",
                       "call_signals input_listeners_synced added=1 removed=0 failed=0 total=1",
                       "call_signals process_list_unreadable status=6 (logged once until it changes)",
                   }));
}

}  // namespace
}  // namespace meetings::call_signals

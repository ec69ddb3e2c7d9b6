#include "meetings/meeting_detect.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "platform/fake_calendar_store.h"
#include "platform/fake_call_signal_source.h"
#include "storage/store_testutil.h"
#include "tests/testkit/testkit.h"

namespace meetings::meeting_detect {
namespace {

using platform::CalendarEvent;

constexpr std::int64_t kNow = 1'800'000'000;

CalendarEvent linked(std::string id, std::int64_t start, std::optional<std::string> title = "Standup") {
  CalendarEvent e;
  e.id = std::move(id);
  e.start = start;
  e.title = std::move(title);
  e.notes = "Join: https://ZOOM.us/j/123456789";
  return e;
}

TEST(CalendarOffer, WindowNearestAndTitle) {
  struct Case {
    std::int64_t offset;
    bool offered;
  };
  for (auto [offset, offered] : {Case{-299, true}, Case{-300, false}, Case{120, true}, Case{121, false}, Case{0, true}}) {
    const std::vector<CalendarEvent> events = {linked("e", kNow + offset)};
    auto offer = calendar_offer(events, kNow, {});
    EXPECT_EQ(offer.has_value(), offered) << offset;
    if (offer) {
      EXPECT_EQ(offer->key, fmt::format("cal:e:{}", kNow + offset));
      EXPECT_EQ(offer->source, OfferSource::Calendar);
      EXPECT_EQ(offer->title, "Standup");
    }
  }
  // Equal distance: the earlier start; a declined key is passed over; no link, no offer.
  std::vector<CalendarEvent> two = {linked("late", kNow + 60), linked("early", kNow - 60)};
  EXPECT_EQ(calendar_offer(two, kNow, {})->key, fmt::format("cal:early:{}", kNow - 60));
  EXPECT_EQ(calendar_offer(two, kNow, std::set<std::string>{fmt::format("cal:early:{}", kNow - 60)})->key,
            fmt::format("cal:late:{}", kNow + 60));
  CalendarEvent plain = linked("p", kNow);
  plain.notes.reset();
  plain.location = "Room 4";
  EXPECT_FALSE(calendar_offer(std::vector{plain}, kNow, {}));
  EXPECT_FALSE(calendar_offer(std::vector{linked("b", kNow, "   ")}, kNow, {})->title) << "a blank title is none";
  EXPECT_EQ(calendar_offer(std::vector{linked("t", kNow, " Retro\n")}, kNow, {})->title, "Retro");
}

TEST(CalendarOffer, ConferencingLinks) {
  for (auto [text, link] : std::vector<std::pair<std::string_view, bool>>{
           {"https://zoom.us/j/99", true},
           {"https://us02web.zoom.us/j/99", true},
           {"https://zoom.us/pricing", false},
           {"meet.google.com/abc-defg-hij", true},
           {"https://teams.microsoft.com/l/meetup-join/x", true},
           {"https://facetime.apple.com/join#v=1", true},
           {"https://whereby.com/room", true},
           {"https://acme.webex.com/meet/x", true},
           {"Conference room B", false},
           {"", false}})
    EXPECT_EQ(has_conferencing_link(text), link) << text;
}

TEST(AppOffer, ThresholdAndTitles) {
  const auto& c = call_signals::catalog();
  call_signals::CallCandidate chrome{"com.google.Chrome", "Google Chrome", 200, call_signals::Via::HelperParent, 59};
  EXPECT_FALSE(app_offer(chrome, c));
  chrome.confidence = 60;
  auto offer = app_offer(chrome, c);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->key, "app:com.google.Chrome:200");
  EXPECT_EQ(offer->title, "Google Chrome call — record it?");
  EXPECT_EQ(offer->to_json().dump(),
            R"({"key":"app:com.google.Chrome:200","title":"Google Chrome call — record it?","source":"app"})");
  call_signals::CallCandidate facetime{"com.apple.FaceTime", "FaceTime", 5, call_signals::Via::Daemon, 70};
  EXPECT_EQ(app_offer(facetime, c)->title, "FaceTime call — record your side?");
  EXPECT_FALSE(app_offer(std::nullopt, c));
}

// A detector over a real store file, a fake calendar, scripted call signals and the
// events it sends.
struct Rig {
  testkit::TempDir dir;
  std::shared_ptr<storage::db::Database> database = storage::db::testing::open_ok(dir / "murmel.db");
  std::shared_ptr<platform::FakeCalendar> calendar = std::make_shared<platform::FakeCalendar>();
  std::shared_ptr<platform::FakeCallSignals> signals = std::make_shared<platform::FakeCallSignals>();
  OfferStore store;
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> sent;
  int pill_shows = 0, pill_releases = 0;
  bool recording = false;
  DetectMemory memory;

  DetectEnv env() {
    DetectEnv e;
    e.db = database;
    e.recording = [this] { return recording; };
    e.calendar = calendar;
    e.signals = signals;
    e.store = &store;
    e.now_seconds = [] { return kNow; };
    e.desktop.emit = [this](std::string_view name, const nlohmann::json& payload) {
      std::lock_guard lk(mu);
      sent.emplace_back(std::string(name), payload);
      return true;
    };
    e.desktop.show_pill = [this] { ++pill_shows; };
    e.desktop.release_pill = [this] { ++pill_releases; };
    return e;
  }
  void pass() { evaluate(env(), memory); }
  std::vector<std::string> names() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& [n, p] : sent) out.push_back(n);
    return out;
  }
  void forget_sent() {
    std::lock_guard lk(mu);
    sent.clear();
  }
  // Chrome running with its audio helper recording; `titles` none: titles unreadable.
  void chrome_call(std::optional<std::vector<std::string>> titles, std::int32_t helper = 201) {
    platform::FakeCallSignals::Script s;
    s.audio = std::vector<platform::CallAudioProcess>{{helper, 200, "com.google.Chrome.helper", true, false}};
    s.apps = {{200, "com.google.Chrome"}};
    s.titles_readable = titles.has_value();
    if (titles) s.titles[200] = *titles;
    signals->set(s);
  }
  void zoom_call(std::int32_t pid, bool front) {
    platform::FakeCallSignals::Script s;
    s.audio = std::vector<platform::CallAudioProcess>{{pid, 1, "us.zoom.xos", true, false}};
    s.apps = {{pid, "us.zoom.xos"}};
    if (front) s.front = "us.zoom.xos";
    signals->set(s);
  }
  void no_call() { signals->set({}); }
  void set(std::string_view key, std::string_view value) { ASSERT_TRUE(database->setting_set(key, value)); }
};

TEST(Detector, AppOfferRisesStaysAndClearsOnce) {
  Rig r;
  r.chrome_call(std::nullopt);
  r.pass();
  ASSERT_TRUE(r.store.pending());
  EXPECT_EQ(r.store.pending()->title, "Google Chrome call — record it?");
  EXPECT_EQ(r.names(), (std::vector<std::string>{"meeting_offer"}));
  EXPECT_EQ(r.sent[0].second["key"], "app:com.google.Chrome:200");
  EXPECT_EQ(r.pill_shows, 1);
  r.pass();
  r.pass();
  EXPECT_EQ(r.names().size(), 1u) << "a standing offer is not sent again";
  r.no_call();
  r.pass();
  r.pass();
  EXPECT_EQ(r.names(), (std::vector<std::string>{"meeting_offer", "meeting_offer_clear"}));
  EXPECT_TRUE(r.sent[1].second.is_null());
  EXPECT_FALSE(r.store.pending());
  EXPECT_EQ(r.pill_releases, 1);
}

TEST(Detector, BelowThresholdWithdrawsAPendingAppOffer) {
  Rig r;
  r.chrome_call(std::nullopt);  // 60 without titles
  r.pass();
  ASSERT_TRUE(r.store.pending());
  r.chrome_call(std::vector<std::string>{"Inbox - Mail"});  // titles read, no call tab: 55
  r.pass();
  EXPECT_FALSE(r.store.pending());
  EXPECT_EQ(r.names(), (std::vector<std::string>{"meeting_offer", "meeting_offer_clear"}));
  r.chrome_call(std::vector<std::string>{"Meet – abc-defg-hij"});
  r.pass();
  ASSERT_TRUE(r.store.pending());
  EXPECT_EQ(r.store.pending()->title, "Google Meet call — record it?");
}

TEST(Detector, CalendarOfferStandsBeforeApplications) {
  Rig r;
  r.set(kUseCalendarKey, "1");
  r.calendar->status = platform::kCalFullAccess;
  r.calendar->events = {linked("ev1", kNow - 30, "Design review")};
  r.zoom_call(77, true);  // 90 with the calendar hint
  r.pass();
  ASSERT_TRUE(r.store.pending());
  EXPECT_EQ(r.store.pending()->source, OfferSource::Calendar);
  EXPECT_EQ(r.store.pending()->key, fmt::format("cal:ev1:{}", kNow - 30));
  r.pass();
  EXPECT_EQ(r.names(), (std::vector<std::string>{"meeting_offer"}));
  EXPECT_EQ(r.signals->snapshots(), 0) << "applications are not looked at while the calendar offer stands";

  // Answered: the event is declined, and the call application gets its turn with the
  // calendar's hint (80 + 10 front + 10 hint).
  r.store.respond(r.store.pending()->key);
  r.pass();
  ASSERT_TRUE(r.store.pending());
  EXPECT_EQ(r.store.pending()->key, "app:us.zoom.xos:77");
}

TEST(Detector, CalendarNeedsTheSwitchAndFullAccess) {
  struct Case {
    std::optional<std::string> use;
    int status;
    bool offered;
  };
  for (const auto& c : {Case{std::nullopt, platform::kCalFullAccess, false}, Case{"yes", platform::kCalFullAccess, false},
                        Case{"true", platform::kCalFullAccess, true}, Case{"1", platform::kCalDenied, false},
                        Case{"1", platform::kCalNotDetermined, false}}) {
    Rig r;
    if (c.use) r.set(kUseCalendarKey, *c.use);
    r.calendar->status = c.status;
    r.calendar->events = {linked("ev", kNow)};
    r.pass();
    EXPECT_EQ(r.store.pending().has_value(), c.offered) << c.use.value_or("(none)") << " " << c.status;
  }
}

TEST(Detector, OffersSwitchedOffWithdrawEverything) {
  for (auto [value, on] : std::vector<std::pair<std::string, bool>>{
           {"0", false}, {"false", false}, {"1", true}, {"off", true}, {"FALSE", true}}) {
    Rig r;
    r.zoom_call(50, false);
    r.pass();
    ASSERT_TRUE(r.store.pending());
    r.set(kOfferKey, value);
    r.pass();
    EXPECT_EQ(r.store.pending().has_value(), on) << value;
    EXPECT_EQ(offers_on(*r.database), on) << value;
  }
}

TEST(Detector, RecordingSilencesAndSnoozeIsPerProcess) {
  Rig r;
  r.zoom_call(50, false);
  r.pass();
  ASSERT_TRUE(r.store.pending());
  r.recording = true;
  r.pass();
  EXPECT_FALSE(r.store.pending());
  r.pass();
  EXPECT_FALSE(r.store.pending());
  r.recording = false;
  r.pass();
  ASSERT_TRUE(r.store.pending());
  auto answered = r.store.respond("app:us.zoom.xos:50");
  ASSERT_TRUE(answered);
  r.forget_sent();
  r.pass();
  EXPECT_FALSE(r.store.pending()) << "a snoozed process is not offered again";
  EXPECT_TRUE(r.names().empty());
  r.zoom_call(51, false);  // Zoom restarted
  r.pass();
  ASSERT_TRUE(r.store.pending());
  EXPECT_EQ(r.store.pending()->key, "app:us.zoom.xos:51");
}

TEST(Detector, SnapshotFailureWithdrawsTheAppOfferOnly) {
  Rig r;
  r.zoom_call(50, false);
  r.pass();
  ASSERT_TRUE(r.store.pending());
  r.signals->edit([](auto& s) { s.audio = std::unexpected(-1); });
  r.pass();
  EXPECT_FALSE(r.store.pending());
  EXPECT_EQ(r.memory.last_snapshot_error, "sound server process list unreadable (status -1)");
}

TEST(OfferStore, RespondRaiseAndClear) {
  Rig r;
  auto d = r.env().desktop;
  const MeetingOffer a{"app:x:1", "X call — record it?", OfferSource::App};
  const MeetingOffer b{"app:y:2", "Y call — record it?", OfferSource::App};
  EXPECT_TRUE(r.store.raise(*r.database, d, a));
  EXPECT_TRUE(r.store.raise(*r.database, d, b)) << "a different offer replaces the pending one";
  EXPECT_EQ(r.names(), (std::vector<std::string>{"meeting_offer", "meeting_offer"}));
  EXPECT_FALSE(r.store.clear(d, Which::Calendar));
  EXPECT_FALSE(r.store.respond("app:x:1")) << "a stale key only joins the declined set";
  EXPECT_EQ(r.store.pending(), b);
  EXPECT_FALSE(r.store.raise(*r.database, d, a));
  EXPECT_EQ(r.store.respond("app:y:2"), b);
  EXPECT_FALSE(r.store.pending());
  EXPECT_EQ(r.store.declined(), (std::set<std::string>{"app:x:1", "app:y:2"}));
}

TEST(DetectSettings, ViewReadsSwitchesAndAccess) {
  Rig r;
  EXPECT_EQ(settings_view(*r.database, *r.calendar).to_json().dump(),
            R"({"offerDetected":true,"useCalendar":false,"calendarAccess":"not_determined"})");
  for (auto [status, text] : std::vector<std::pair<std::optional<int>, std::string>>{
           {std::nullopt, "unavailable"}, {1, "restricted"}, {2, "denied"}, {3, "full_access"}, {4, "write_only"},
           {9, "restricted"}})
    EXPECT_EQ(access_text(status), text);
}

TEST(DetectWatch, ASoundServerChangeWakesAPassAndStopJoins) {
  Rig r;
  r.zoom_call(50, false);
  auto watch = Watch::start(r.env());
  ASSERT_TRUE(watch) << watch.error();
  ASSERT_TRUE(testkit::eventually([&] { return r.signals->snapshots() >= 1; }));
  ASSERT_TRUE(testkit::eventually([&] { return r.signals->watch_calls() >= 1; }));
  const int before = r.signals->snapshots();
  r.signals->fire_change();
  EXPECT_TRUE(testkit::eventually([&] { return r.signals->snapshots() > before; }));
  (*watch)->stop();
  const int after = r.signals->snapshots();
  r.signals->fire_change();  // after the stop: nothing runs, nothing breaks
  EXPECT_EQ(r.signals->snapshots(), after);
  EXPECT_TRUE(r.store.pending());
}

}  // namespace
}  // namespace meetings::meeting_detect

#include "app/commands/commands_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>

#include "app/commands/page_call_testutil.h"
#include "app/main_loop_rig.h"
#include "app/runtime.h"
#include "audio/rt_capture.h"
#include "meetings/capture_engine.h"
#include "meetings/meeting_control.h"
#include "meetings/meeting_session.h"
#include "meetings/meeting_testutil.h"
#include "storage/history.h"
#include "storage/meetings_store.h"
#include "storage/store_testutil.h"
#include "support/erase.h"
#include "tests/testkit/testkit.h"

namespace app::commands {
namespace {

using nlohmann::json;

// Records the erases it is asked for.
class CountingErase final : public storage::history::EraseService {
 public:
  std::expected<storage::history::EraseReport, std::string> clear_history_everywhere() override {
    ++clears;
    return storage::history::EraseReport{.files_removed = 2, .bytes_removed = 64};
  }
  std::expected<storage::history::EraseReport, std::string> delete_all_recordings() override {
    ++recording_deletes;
    return storage::history::EraseReport{};
  }
  int clears = 0, recording_deletes = 0;
};

class HistoryCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::db::Database::open(dir / "store.db");
    ASSERT_TRUE(opened) << opened.error();
    store = std::move(*opened);
    state = std::make_shared<app::AppState>(app::AppStateInit{});
    dispatcher::Handlers handlers;
    add_history_handlers(handlers, HistoryContext{store, dir.path(), state, erase});
    page.emplace(loop.shell, rt, std::move(handlers));
  }

  dispatcher::Reply call(std::string command, json args = json::object()) {
    std::promise<dispatcher::Reply> reply;
    page->dispatch(dispatcher::Call{"main", std::string(dispatcher::kAppPageOrigin), std::move(command),
                                    std::move(args), [&](dispatcher::Reply r) { reply.set_value(std::move(r)); }});
    return reply.get_future().get();
  }

  storage::db::TranscriptEntry add(std::string text, int minutes_ago) {
    auto e = storage::db::insert_transcript_for_take(
        *store,
        {.text = std::move(text),
         .backend = "native",
         .created_at = std::chrono::system_clock::now() - std::chrono::minutes(minutes_ago)},
        std::nullopt);
    EXPECT_TRUE(e) << e.error();
    return *e;
  }

  testkit::TempDir dir;
  std::shared_ptr<storage::db::Database> store;
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<CountingErase> erase = std::make_shared<CountingErase>();
  fixtures::MainLoop loop;
  runtime::Runtime rt{{1, 1}};
  std::optional<dispatcher::Dispatcher> page;
};

TEST_F(HistoryCommandsTest, PagesSearchesAndDeletesThroughTheStore) {
  auto oldest = add("the budget review went fine", 30);
  auto middle = add("lunch at noon", 20);
  auto newest = add("budget numbers are in", 10);

  auto all = call("get_history", json{{"limit", 2}});
  ASSERT_TRUE(all.ok) << all.value;
  ASSERT_EQ(all.value.size(), 2u);
  EXPECT_EQ(all.value[0]["id"], newest.id);
  EXPECT_EQ(all.value[1]["id"], middle.id);

  // The page's cursor is the last entry it holds.
  auto rest = call("get_history", json{{"before", {{"createdAt", all.value[1]["createdAt"]}, {"id", middle.id}}}});
  ASSERT_TRUE(rest.ok) << rest.value;
  ASSERT_EQ(rest.value.size(), 1u);
  EXPECT_EQ(rest.value[0]["id"], oldest.id);

  auto found = call("get_history", json{{"query", "budg"}, {"limit", nullptr}});
  ASSERT_TRUE(found.ok);
  ASSERT_EQ(found.value.size(), 2u);
  EXPECT_EQ(found.value[0]["id"], newest.id);

  ASSERT_TRUE(call("delete_entry", json{{"id", middle.id}}).ok);
  EXPECT_EQ(call("get_history").value.size(), 2u);
}

TEST_F(HistoryCommandsTest, ABadCursorIsRejectedBeforeTheStoreIsAsked) {
  auto r = call("get_history", json{{"before", {{"createdAt", "yesterday"}, {"id", "x"}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.value.is_string());
  EXPECT_NE(r.value.get<std::string>().find("invalid args `before` for command `get_history`"), std::string::npos)
      << r.value;
}

TEST_F(HistoryCommandsTest, ExportWritesTheFileUnderTheDataFolder) {
  add("first", 2);
  add("second", 1);
  auto r = call("export_history");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["count"], 2);
  const std::filesystem::path file = r.value["path"].get<std::string>();
  EXPECT_EQ(file.parent_path(), dir.path());
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(HistoryCommandsTest, TheDailySeriesCountsTodaysWords) {
  add("three little words", 0);
  auto week = call("daily_series", json{{"days", 7}});
  ASSERT_TRUE(week.ok) << week.value;
  ASSERT_EQ(week.value.size(), 7u);
  EXPECT_EQ(week.value[6]["words"], 3);
  EXPECT_EQ(week.value[6]["sessions"], 1);
  EXPECT_EQ(week.value[0]["words"], 0);
  for (const json& bad : {json(7.5), json("7")}) {
    auto r = call("daily_series", json{{"days", bad}});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.value.get<std::string>().starts_with("invalid args `days` for command `daily_series`: invalid type: "))
        << r.value;
  }
}

TEST_F(HistoryCommandsTest, UsageFiguresAndRatingsGoThroughTheStore) {
  const auto e = add("three little words", 0);
  auto months = call("monthly_series", json{{"months", 2}});
  ASSERT_TRUE(months.ok) << months.value;
  ASSERT_EQ(months.value.size(), 2u);
  EXPECT_EQ(months.value[1]["words"], 3);

  auto insights = call("get_insights");
  ASSERT_TRUE(insights.ok) << insights.value;
  EXPECT_EQ(insights.value["totalWords"], 3);
  EXPECT_EQ(insights.value["meetings"]["audioRetentionDays"], 7);

  auto rated = call("set_take_feedback", json{{"id", e.id}, {"feedback", -4}});
  ASSERT_TRUE(rated.ok) << rated.value;
  EXPECT_EQ(rated.value, json(nullptr));
  auto page = call("get_history");
  ASSERT_TRUE(page.ok) << page.value;
  EXPECT_EQ(page.value[0]["feedback"], -1);
  ASSERT_TRUE(call("set_take_feedback", json{{"id", e.id}, {"feedback", nullptr}}).ok);
  EXPECT_EQ(call("get_history").value[0]["feedback"], json(nullptr));
}

TEST_F(HistoryCommandsTest, ErasesWaitForTheDictationToFinish) {
  state->is_recording.replace(true);
  auto refused = call("clear_history");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, json("Finish or cancel the current dictation first, then clear."));
  state->is_recording.replace(false);
  state->busy.replace(true);
  EXPECT_FALSE(call("delete_all_recordings").ok);
  EXPECT_EQ(erase->clears + erase->recording_deletes, 0);

  state->busy.replace(false);
  auto cleared = call("clear_history");
  ASSERT_TRUE(cleared.ok) << cleared.value;
  EXPECT_EQ(cleared.value["filesRemoved"], 2);
  EXPECT_EQ(erase->clears, 1);
}

// A microphone stream that is always there.
class HeldStream final : public meetings::CaptureStream {
 public:
  std::expected<void, std::string> hold() override { return {}; }
  void release() override {}
};

class NoEnergyProbe final : public meetings::meeting_energy::EnergyProbe {
 public:
  meetings::meeting_energy::ThermalState thermal() override { return meetings::meeting_energy::ThermalState::unknown; }
  meetings::meeting_energy::BatteryReading battery() override { return {}; }
  bool pill_visible() override { return false; }
};

// Every file below `root` with its size.
std::map<std::filesystem::path, std::uintmax_t> files_below(const std::filesystem::path& root) {
  std::map<std::filesystem::path, std::uintmax_t> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out[it->path()] = it->file_size();
  return out;
}

// The erases with the store's own erase service, while a meeting records on the session
// engine: the meeting's journal, spills and in-progress marker are written all along.
class EraseDuringAMeetingTest : public testing::Test {
 protected:
  void SetUp() override {
    store = storage::db::testing::open_ok(dir / "store.db");
    state = std::make_shared<app::AppState>(app::AppStateInit{{}, store, nullptr});
    meetings::meeting_control::SessionEngineDeps deps;
    deps.db = store;
    deps.hold_microphone = []() -> std::expected<std::pair<std::uint32_t, std::uint16_t>, std::string> {
      return std::pair<std::uint32_t, std::uint16_t>(16000, 1);
    };
    deps.release_microphone = [] {};
    deps.stream = std::make_shared<HeldStream>();
    deps.environment = [](const std::filesystem::path&) { return std::make_shared<meetings::HermeticEnv>(); };
    deps.system_audio_gate = [] { return false; };
    deps.configure = [](meetings::SessionConfig& c) {
      c.idle_sleep = [](std::string_view) { return std::optional<platform::power::PowerAssertion>(); };
    };
    deps.named = [](std::string_view t) { return std::string(t); };
    slot.set(std::make_shared<meetings::meeting_control::SessionEngine>(std::move(deps)));
    // As the desktop set-up makes it.
    state->meeting_controller.set(std::make_shared<meetings::meeting_control::MeetingController>(
        store, [](const meetings::meeting_control::MeetingStatus&) {},
        meetings::meeting_control::ControllerOptions{
            std::make_shared<NoEnergyProbe>(), std::chrono::hours(1), &slot, {}}));
    for (const auto& folder : {paths.recordings, paths.recovery, paths.meetings}) std::filesystem::create_directories(folder);
    dispatcher::Handlers handlers;
    add_history_handlers(handlers, HistoryContext{store, dir.path(), state,
                                                  std::make_shared<support::erase::StoreEraseService>(store, paths)});
    page.emplace(loop.shell, rt, std::move(handlers));
  }

  dispatcher::Reply call(std::string command) { return fixtures::call_page(*page, std::move(command)); }
  meetings::meeting_control::MeetingController& controller() { return **state->meeting_controller.get(); }

  // Two seconds of microphone tone into the live meeting.
  void speak() {
    meetings::test::write_tone_wav(dir / "mic.wav", 16000, 1, 2.0, 300, 0.5);
    meetings::test::WavDevice mic(dir / "mic.wav", 160);
    while (!mic.done())
      mic.play_block(
          [](auto block, auto stamps) { audio::record::fan_out_block(block, stamps, nullptr, std::nullopt); });
  }

  testkit::TempDir dir;
  support::erase::Paths paths{dir / "recordings", dir / "recovery", dir / "meetings"};
  std::shared_ptr<storage::db::Database> store;
  // The controller stops a meeting still running when the state goes, and reads the
  // slot then: the slot is declared before the state so that it goes after it.
  meetings::meeting_control::EngineSlot slot;
  std::shared_ptr<app::AppState> state;
  fixtures::MainLoop loop;
  runtime::Runtime rt{{1, 1}};
  std::optional<dispatcher::Dispatcher> page;
};

TEST_F(EraseDuringAMeetingTest, BothErasesAreRefusedAndEveryFileOfTheMeetingStays) {
  auto id = controller().start_with_kind(paths.meetings, "Standup", storage::meetings::MeetingKind::in_person);
  ASSERT_TRUE(id) << id.error();
  speak();
  auto has_marker = [](const std::map<std::filesystem::path, std::uintmax_t>& files) {
    return std::any_of(files.begin(), files.end(), [](const auto& f) {
      return f.first.filename().string().ends_with(".meeting.in_progress.json");
    });
  };
  // The journal's writer thread opens the spills before it writes the marker; on a busy
  // machine the spoken blocks can all be queued before it gets that far.
  EXPECT_TRUE(testkit::eventually([&] { return has_marker(files_below(paths.meetings)); }));
  const auto before = files_below(paths.meetings);
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(has_marker(before));

  for (const char* command : {"clear_history", "delete_all_recordings"}) {
    auto refused = call(command);
    EXPECT_FALSE(refused.ok) << command;
    EXPECT_EQ(refused.value, json("Stop the meeting recording first, then clear.")) << command;
  }
  for (const auto& [file, size] : before) {
    std::error_code ec;
    EXPECT_GE(std::filesystem::file_size(file, ec), size) << file;
    EXPECT_FALSE(ec) << file << " is gone";
  }

  // The meeting ends whole: its microphone track holds what was said.
  auto stopped = controller().stop_inner("user stopped");
  ASSERT_TRUE(stopped) << stopped.error();
  auto meeting = storage::db::get_meeting(*store, *id);
  ASSERT_TRUE(meeting && *meeting);
  ASSERT_TRUE((*meeting)->mic_wav_path.has_value());
  EXPECT_NEAR(meetings::test::read_wav_i16(*(*meeting)->mic_wav_path).samples.size(), 32000.0, 1600.0);

  // Once it has stopped, the erase runs.
  auto erased = call("delete_all_recordings");
  ASSERT_TRUE(erased.ok) << erased.value;
  EXPECT_GE(erased.value["filesRemoved"].get<int>(), 1);
  EXPECT_FALSE(std::filesystem::exists(*(*meeting)->mic_wav_path));
}

}  // namespace
}  // namespace app::commands

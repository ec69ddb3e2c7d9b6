#include "app/dispatcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <set>

#include "app/commands/commands_core.h"
#include "app/main_loop_rig.h"
#include "app/runtime.h"
#include "base/logging.h"
#include "base/threads.h"
#include "models/catalog.h"
#include "tests/testkit/testkit.h"
#include "transcription/transcription.h"

namespace app::dispatcher {
namespace {

using nlohmann::json;

class DispatcherTest : public testing::Test {
 protected:
  Reply call(std::string command, Payload args = json::object(), std::string window = "main",
             std::string origin = std::string(kAppPageOrigin)) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answers = std::make_shared<std::atomic<int>>(0);
    dispatcher().dispatch(Call{std::move(window), std::move(origin), std::move(command), std::move(args),
                               [promise, answers](Reply r) {
                                 if (answers->fetch_add(1) == 0) promise->set_value(std::move(r));
                               }});
    Reply r = promise->get_future().get();
    replies_counted.push_back(answers);
    return r;
  }
  // Every call is answered exactly once.
  void TearDown() override {
    for (const auto& n : replies_counted) EXPECT_EQ(n->load(), 1);
  }
  Dispatcher& dispatcher() {
    if (!dispatcher_) dispatcher_.emplace(loop.shell, rt, std::move(handlers));
    return *dispatcher_;
  }
  // Records which thread ran a command and what it was given.
  Handler recorder(std::string name) {
    return [this, name](const Args& a) -> Outcome {
      std::lock_guard lk(mu);
      ran[name] = {loop.shell.on_main_thread(), base::current_thread_name()};
      last_args.insert_or_assign(name, a);
      return json("ran " + name);
    };
  }

  fixtures::MainLoop loop;
  runtime::Runtime rt{{2, 2}};
  Handlers handlers;
  std::mutex mu;
  std::map<std::string, std::pair<bool, std::string>> ran;
  std::map<std::string, Args> last_args;
  std::vector<std::shared_ptr<std::atomic<int>>> replies_counted;

 private:
  std::optional<Dispatcher> dispatcher_;
};

TEST(CommandTableTest, HoldsExactly134DistinctNames) {
  std::set<std::string_view> names;
  for (const auto& spec : command_table()) names.insert(spec.name);
  EXPECT_EQ(command_table().size(), 134u);
  EXPECT_EQ(names.size(), 134u);
  EXPECT_EQ(find_command("retry_failed_dictation")->runs, Runs::TaskPool);  // a whole decode never blocks the UI
  // The permission report opens the audio library and asks the sound server, either of
  // which can stall; the window's thread never waits for them.
  EXPECT_EQ(find_command("get_permissions")->runs, Runs::Task);
  EXPECT_EQ(find_command("microphone_status")->runs, Runs::Task);
  // A download blocks for as long as it runs; several run side by side without taking
  // the runtime's workers.
  EXPECT_EQ(find_command("download_model")->runs, Runs::TaskPool);
  EXPECT_EQ(find_command("download_polish_model")->runs, Runs::TaskPool);
}

TEST_F(DispatcherTest, NamesMatchExactlyOrAreNotFound) {
  handlers["get_settings"] = recorder("get_settings");
  for (std::string name : {"Get_settings", "get_settings ", "get_setting", "plugin:get_settings"}) {
    Reply r = call(name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, json("Command " + name + " not found"));
  }
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(call("get_settings").ok);
}

TEST_F(DispatcherTest, InvokeReportsUnknownNamesWithoutAnswering) {
  bool answered = false;
  EXPECT_FALSE(dispatcher().invoke(Call{"main", std::string(kAppPageOrigin), "nope", json::object(),
                                        [&](Reply) { answered = true; }}));
  EXPECT_FALSE(answered);
}

TEST_F(DispatcherTest, IntegerArgumentsAcceptOnlyJsonIntegers) {
  handlers["daily_series"] = recorder("daily_series");
  const std::string prefix = "invalid args `days` for command `daily_series`: ";
  EXPECT_TRUE(call("daily_series", json{{"days", 7}}).ok);
  EXPECT_EQ(last_args.at("daily_series").integer(0), 7);
  EXPECT_EQ(call("daily_series", json{{"days", -3}}).ok, true);
  struct Case {
    json args;
    std::string detail;
  };
  for (const auto& c : std::vector<Case>{
           {json{{"days", 7.5}}, "invalid type: floating point `7.5`, expected i64"},
           {json{{"days", "7"}}, "invalid type: string \"7\", expected i64"},
           {json{{"days", nullptr}}, "invalid type: null, expected i64"},
           {json::parse(R"({"days": 9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64"},
           {json::object(), "command daily_series missing required key days"},
           {json{{"Days", 7}}, "command daily_series missing required key days"},
       }) {
    Reply r = call("daily_series", c.args);
    EXPECT_FALSE(r.ok) << c.args;
    EXPECT_EQ(r.value, json(prefix + c.detail)) << c.args;
  }
}

TEST_F(DispatcherTest, OptionalArgumentsMayBeAbsentOrNull) {
  handlers["get_history"] = recorder("get_history");
  ASSERT_TRUE(call("get_history").ok);
  const Args& none = last_args.at("get_history");
  EXPECT_FALSE(none.opt_str(0));
  EXPECT_FALSE(none.opt_integer(1));
  EXPECT_FALSE(none.opt_json(2));
  ASSERT_TRUE(call("get_history", json{{"limit", nullptr}, {"query", "hi"}}).ok);
  EXPECT_FALSE(last_args.at("get_history").opt_integer(1));
  EXPECT_EQ(last_args.at("get_history").opt_str(0), "hi");

  ASSERT_TRUE(call("get_history", json{{"before", {{"createdAt", "2025-03-01T10:00:00.25Z"}, {"id", "a"}}}}).ok);
  for (const char* bad : {"yesterday", "2024-02-30T10:00:00Z", "2025-03-01T24:00:00Z"})
    EXPECT_EQ(call("get_history", json{{"before", {{"createdAt", bad}, {"id", "a"}}}}).value,
              json(fmt::format("invalid args `before` for command `get_history`: invalid value: string \"{}\", "
                               "expected an RFC 3339 date-time",
                               bad)))
        << bad;
  EXPECT_EQ(call("get_history", json{{"before", {{"id", "a"}}}}).value,
            json("invalid args `before` for command `get_history`: missing field `createdAt`"));
}

TEST_F(DispatcherTest, OtherArgumentKindsDecodeByTheirRules) {
  handlers["set_model_provider_choice"] = recorder("set_model_provider_choice");
  handlers["add_dictionary_term"] = recorder("add_dictionary_term");
  handlers["set_dictation_languages"] = recorder("set_dictation_languages");
  EXPECT_TRUE(call("set_model_provider_choice", json{{"task", "notes"}, {"providerId", "p"}}).ok);
  EXPECT_TRUE(call("set_model_provider_choice", json{{"task", "polish"}, {"providerId", "p"}}).ok);
  EXPECT_EQ(call("set_model_provider_choice", json{{"task", "Notes"}, {"providerId", "p"}}).value,
            json("invalid args `task` for command `set_model_provider_choice`: unknown variant `Notes`, expected "
                 "`polish` or `notes`"));
  // Keys no command uses are ignored.
  EXPECT_TRUE(call("add_dictionary_term", json{{"term", "Torvane"}, {"colour", "red"}}).ok);
  EXPECT_EQ(call("set_dictation_languages", json{{"primary", "en"}, {"set", {"de", 3}}, {"auto", true}}).value,
            json("invalid args `set` for command `set_dictation_languages`: invalid type: integer `3`, expected a "
                 "string"));
  // The first failing argument ends the call; later ones are not read.
  EXPECT_EQ(call("set_dictation_languages", json{{"primary", 1}, {"set", 2}}).value,
            json("invalid args `primary` for command `set_dictation_languages`: invalid type: integer `1`, expected a "
                 "string"));
  EXPECT_EQ(call("add_dictionary_term", Bytes{1, 2, 3}).value,
            json("invalid args `term` for command `add_dictionary_term`: command add_dictionary_term expected a value "
                 "for key term but the IPC call used a bytes payload"));
}

TEST_F(DispatcherTest, InlineCommandsRunOnTheMainThreadAndTasksOnTheRuntime) {
  for (auto name : {"get_status", "list_models", "retry_failed_dictation", "preview_support_bundle"})
    handlers[name] = recorder(name);
  call("get_status");
  call("list_models");
  call("retry_failed_dictation", json{{"id", "t1"}});
  call("preview_support_bundle");
  EXPECT_EQ(ran.at("get_status"), std::make_pair(true, std::string()));
  EXPECT_EQ(ran.at("list_models"), std::make_pair(false, std::string("tv-runtime")));
  EXPECT_EQ(ran.at("retry_failed_dictation"), std::make_pair(false, std::string("tv-blocking")));
  EXPECT_EQ(ran.at("preview_support_bundle"), std::make_pair(false, std::string("tv-runtime")));
}

TEST_F(DispatcherTest, ATaskCommandIsKnownAtOnceAndRejectsBadArgumentsFromItsTask) {
  std::promise<Reply> reply;
  EXPECT_TRUE(dispatcher().invoke(Call{"main", std::string(kAppPageOrigin), "select_model", json::object(),
                                       [&](Reply r) { reply.set_value(std::move(r)); }}));
  EXPECT_EQ(reply.get_future().get().value,
            json("invalid args `id` for command `select_model`: command select_model missing required key id"));
}

TEST_F(DispatcherTest, UnboundCommandsSayTheirSubsystemIsNotAvailableYet) {
  Reply r = call("clear_history");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json("history is not available yet"));
  // ... after decoding their arguments like the real command.
  EXPECT_EQ(call("delete_entry", json{{"id", 5}}).value,
            json("invalid args `id` for command `delete_entry`: invalid type: integer `5`, expected a string"));
}

TEST_F(DispatcherTest, ACommandThatThrowsStillAnswersOnce) {
  handlers["get_insights"] = [](const Args&) -> Outcome { throw std::runtime_error("bad row"); };
  Reply r = call("get_insights");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json("get_insights failed unexpectedly: bad row"));
}

TEST_F(DispatcherTest, EachWindowReachesOnlyTheCommandsItsPageUses) {
  handlers["pill_set_hitbox"] = recorder("pill_set_hitbox");
  handlers["list_notes"] = recorder("list_notes");
  handlers["clear_history"] = recorder("clear_history");
  const json box = {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}};
  struct Case {
    std::string window, command;
    json args;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {"float", "clear_history", json::object(), false},
           {"float", "pill_set_hitbox", box, true},
           {"float", "list_notes", json::object(), false},
           {"scratchpad", "list_notes", json::object(), true},
           {"scratchpad", "clear_history", json::object(), false},
           {"main", "clear_history", json::object(), true},
           {"settings-popup", "pill_set_hitbox", box, false},
       }) {
    ran.clear();
    Reply r = call(c.command, c.args, c.window);
    EXPECT_EQ(r.ok, c.allowed) << c.window << " " << c.command;
    EXPECT_EQ(ran.contains(c.command), c.allowed) << c.window << " " << c.command;
    if (!c.allowed) {
      EXPECT_EQ(r.value, json(c.command + " cannot be called from the " + c.window + " window"));
    }
  }
}

TEST_F(DispatcherTest, CallsFromPagesOutsideTheAppAreRefused) {
  handlers["get_settings"] = recorder("get_settings");
  for (std::string origin : {"https://calendar.example", "", "murmel://localhost.evil"}) {
    Reply r = call("get_settings", json::object(), "main", origin);
    EXPECT_FALSE(r.ok) << origin;
    EXPECT_EQ(r.value, json("Murmel only takes commands from its own pages"));
  }
  EXPECT_TRUE(ran.empty());
}

TEST_F(DispatcherTest, PagesReachItThroughTheShellWithTheLabelOfTheirWindow) {
  handlers["get_settings"] = recorder("get_settings");
  handlers["clear_history"] = recorder("clear_history");
  dispatcher().serve(loop.shell);
  auto deliver = [&](std::string window, std::string command) {
    auto reply = std::make_shared<std::promise<Reply>>();
    loop.shell.deliver_page_call(Call{std::move(window), std::string(kAppPageOrigin), std::move(command),
                                      json::object(), [reply](Reply r) { reply->set_value(std::move(r)); }});
    return reply->get_future().get();
  };
  EXPECT_TRUE(deliver("main", "get_settings").ok);
  EXPECT_TRUE(ran.at("get_settings").first);  // delivered and run on the main thread
  EXPECT_EQ(deliver("float", "clear_history").value, json("clear_history cannot be called from the float window"));
  EXPECT_FALSE(ran.contains("clear_history"));
  EXPECT_EQ(deliver("main", "Get_settings").value, json("Command Get_settings not found"));
}

TEST(DispatcherSeamTest, AShellWithoutADispatcherKnowsNoCommand) {
  fixtures::MainLoop loop;
  runtime::Runtime rt({1, 1});
  {
    Dispatcher d(loop.shell, rt, {});
    d.serve(loop.shell);
  }  // gone: the shell must not call into it any more
  std::promise<Reply> reply;
  loop.shell.deliver_page_call(
      Call{"main", std::string(kAppPageOrigin), "get_settings", json::object(), [&](Reply r) { reply.set_value(r); }});
  EXPECT_EQ(reply.get_future().get().value, json("Command get_settings not found"));
}

// Quit while commands still run: the runtime gets a short grace and is destroyed with
// the dispatcher, then the commands finish. Each must still answer, through the handler
// it was bound to, which must not have been destroyed under it.
TEST(DispatcherQuitTest, CommandsRunningAtQuitOutliveTheDispatcherAndTheRuntime) {
  struct Watch {
    std::shared_future<void> opened;
    std::atomic<int> running{0};
    std::atomic<bool> destroyed_while_running{false};
  };
  // Lives in each handler; notes when a handler goes while a command still runs.
  struct Guard {
    std::shared_ptr<Watch> watch;
    ~Guard() {
      if (watch && watch->running > 0) watch->destroyed_while_running = true;
    }
  };
  fixtures::MainLoop loop;
  auto gate = std::make_shared<std::promise<void>>();
  auto watch = std::make_shared<Watch>();
  watch->opened = gate->get_future().share();
  auto held = [&](std::string text) -> Handler {
    return [guard = std::make_shared<Guard>(Guard{watch}), text](const Args&) -> Outcome {
      auto& w = *guard->watch;
      ++w.running;
      w.opened.wait();
      Outcome answer = json(text + " finished");
      --w.running;
      return answer;
    };
  };
  Handlers handlers;
  handlers["engine_status"] = held("task");          // runs on a runtime worker
  handlers["language_options"] = held("pool work");  // handed on to the blocking pool
  // Two task workers: the held task must not stand in the way of the pool command's hand-on.
  std::optional<runtime::Runtime> rt(std::in_place, runtime::PoolSizes{2, 1});
  std::optional<Dispatcher> d(std::in_place, loop.shell, *rt, std::move(handlers));

  std::map<std::string, std::future<Reply>> replies;
  for (const char* command : {"engine_status", "language_options"}) {
    auto reply = std::make_shared<std::promise<Reply>>();
    replies[command] = reply->get_future();
    d->dispatch(Call{"main", std::string(kAppPageOrigin), command, json::object(),
                     [reply](Reply r) { reply->set_value(std::move(r)); }});
  }
  ASSERT_TRUE(testkit::eventually([&] { return watch->running == 2; }));

  rt->shutdown(std::chrono::milliseconds(10));
  d.reset();
  rt.reset();
  EXPECT_FALSE(watch->destroyed_while_running) << "a handler was destroyed under its running command";
  gate->set_value();
  EXPECT_EQ(replies["engine_status"].get().value, json("task finished"));
  EXPECT_EQ(replies["language_options"].get().value, json("pool work finished"));
}

class CoreCommandsTest : public DispatcherTest {
 protected:
  void SetUp() override {
    state = std::make_shared<app::AppState>(app::AppStateInit{});
    commands::CoreContext ctx;
    ctx.state = state;
    ctx.shell = &loop.shell;
    ctx.settings.persist = [](const base::AppSettings&) -> std::expected<void, std::string> { return {}; };
    handlers = commands::core_handlers(std::move(ctx));
  }
  std::shared_ptr<app::AppState> state;
};

TEST_F(CoreCommandsTest, PillHitboxRoundsHalvesAwayFromZeroAndClamps) {
  Reply r = call("pill_set_hitbox", json{{"x", 2.5}, {"y", -2.5}, {"w", 0.49}, {"h", 1e12}}, "float");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, json(nullptr));
  EXPECT_EQ(ui::float_pill::HIT_X.load(), 3);
  EXPECT_EQ(ui::float_pill::HIT_Y.load(), -3);
  EXPECT_EQ(ui::float_pill::HIT_W.load(), 0);
  EXPECT_EQ(ui::float_pill::HIT_H.load(), std::numeric_limits<std::int32_t>::max());
  // Nothing is stored unless all four decode.
  EXPECT_FALSE(call("pill_set_hitbox", json{{"x", 9}, {"y", 9}, {"w", 9}, {"h", "9"}}, "float").ok);
  EXPECT_EQ(ui::float_pill::HIT_X.load(), 3);
  EXPECT_EQ(commands::hitbox_cell_value(-1e300), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(commands::hitbox_cell_value(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(EngineStatusCommandTest, ReportsTheEmptySlotAndAPolishSidecarThatIsNotInstalled) {
  fixtures::MainLoop loop;
  runtime::Runtime rt({1, 1});
  commands::CoreContext ctx;
  ctx.state = std::make_shared<app::AppState>(app::AppStateInit{
      {},
      nullptr,
      std::make_shared<transcription::TranscriptionManager>(transcription::TranscriptionManager::make_default())});
  Dispatcher d(loop.shell, rt, commands::core_handlers(std::move(ctx)));
  std::promise<Reply> reply;
  d.dispatch(Call{"main", std::string(kAppPageOrigin), "engine_status", json::object(),
                  [&](Reply r) { reply.set_value(std::move(r)); }});
  Reply r = reply.get_future().get();
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["loaded"], false);
  EXPECT_EQ(r.value["modelId"], nullptr);
  EXPECT_EQ(r.value["idleUnloadSeconds"], 900);
  EXPECT_EQ(r.value["polishSidecar"], (json{{"state", "not-installed"}, {"reason", nullptr}}));
}

TEST(LanguageOptionsCommandTest, AnswersFromTheSettingsBeforeAnyModelIsDownloaded) {
  fixtures::MainLoop loop;
  runtime::Runtime rt({1, 1});
  base::AppSettings settings;
  settings.language = "FR";
  settings.language_set = {"de", "xx"};
  settings.native_model = "no-such-model";
  commands::CoreContext ctx;
  ctx.state = std::make_shared<app::AppState>(app::AppStateInit{
      settings, nullptr,
      std::make_shared<transcription::TranscriptionManager>(transcription::TranscriptionManager::make_default())});
  Dispatcher d(loop.shell, rt, commands::core_handlers(std::move(ctx)));
  std::promise<Reply> reply;
  d.dispatch(Call{"float", std::string(kAppPageOrigin), "language_options", json::object(),
                  [&](Reply r) { reply.set_value(std::move(r)); }});
  Reply r = reply.get_future().get();
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["prefs"], (json{{"primary", "fr"}, {"set", {"fr", "de"}}, {"auto", true}}));
  EXPECT_EQ(r.value["offered"].size(), 16u);
  EXPECT_EQ(r.value["supportsDetect"], nullptr);
  EXPECT_EQ(r.value["notice"], "Murmel checks whether your speech model can detect languages once it is downloaded.");
  EXPECT_EQ(r.value["maxSet"], 4);
}

TEST_F(CoreCommandsTest, SettingsAreReadAndSavedThroughTheirCommands) {
  Reply got = call("get_settings");
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.value, base::encode_settings_value(base::AppSettings{}));

  json next = got.value;
  next["earcons"] = true;
  ASSERT_TRUE(call("save_settings", json{{"settings", next}}).ok);
  EXPECT_TRUE(state->settings.get().earcons);

  next["meetingChord"] = {{"code", "KeyK"}, {"ctrl", true}, {"cmd", true}};
  next["scratchpadChord"] = {{"code", "KeyK"}, {"ctrl", true}, {"cmd", true}};
  Reply refused = call("save_settings", json{{"settings", next}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "refused");  // a structured error, unlike other commands

  // The hold key from a key the Shortcut tab recorded: the saved record comes back; a
  // key that types is refused in a sentence.
  testkit::ScopedEnv no_override("MURMEL_FN_KEYSYM", nullptr);
  Reply f9 = call("set_hold_key", json{{"code", "F9"}, {"key", "F9"}, {"ctrl", false}});
  ASSERT_TRUE(f9.ok) << f9.value.dump();
  EXPECT_EQ(f9.value["holdKey"], "F9");
  EXPECT_EQ(f9.value["hotkeyLabel"], "F9");
  Reply letter = call("set_hold_key", json{{"code", "KeyQ"}, {"key", "q"}, {"ctrl", false}});
  EXPECT_EQ(letter.value["code"], "refused");
  EXPECT_EQ(state->settings.get().hold_key, "F9");
  json back = base::encode_settings_value(state->settings.get());
  back["holdKey"] = "";
  ASSERT_TRUE(call("save_settings", json{{"settings", back}}).ok);

  EXPECT_EQ(call("set_dictation_languages", json{{"primary", "de"}, {"set", json::array()}, {"auto", true}}).value,
            json("dictation languages are not available yet"));  // no normaliser bound in this fixture
}

TEST_F(CoreCommandsTest, ASavedRecordWithoutTheModelSelectsTheRecommendedOne) {
  json sent = base::encode_settings_value(base::AppSettings{});
  sent.erase("nativeModel");
  ASSERT_TRUE(call("save_settings", json{{"settings", sent}}).ok);
  EXPECT_EQ(state->settings.get().native_model, models::recommended_model().id);
}

TEST_F(CoreCommandsTest, ShowMainPresentsTheMainWindowAsFromTheTray) {
  base::logging::ScopedCapture cap;
  EXPECT_EQ(call("show_main", json::object(), "float").value, json(nullptr));
  EXPECT_TRUE(cap.contains("activation TrayOpen: no main window to present"));  // the headless shell has none
}

}  // namespace
}  // namespace app::dispatcher

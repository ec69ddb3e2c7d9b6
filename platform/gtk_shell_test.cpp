// The desktop shell in a real X server (Xvfb) with real web views: pages served from the
// application scheme, page calls through the bridge, events between windows, and
// navigation kept on the application's pages.
#include "platform/gtk_shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include <gtk/gtk.h>
#include <jsc/jsc.h>

#include "platform/gtk_script_wait_testutil.h"
#include "platform/xvfb_display_testutil.h"

namespace platform {
namespace {

using nlohmann::json;

test_support::XvfbDisplay& display() { return test_support::shared_display(); }

std::optional<Asset> test_pages(std::string_view path) {
  const std::string policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";
  if (path == "/index.html")
    return Asset{"text/html; charset=utf-8",
                 "<!doctype html><html><head><title>Main page</title></head><body>main</body></html>", policy};
  if (path == "/links.html")
    return Asset{"text/html; charset=utf-8",
                 "<!doctype html><html><head><title>Links</title></head><body style='margin:0'>"
                 "<a id='https' href='https://example.invalid/help' style='position:fixed;left:0;top:0;width:200px;"
                 "height:100px;display:block'>help</a><a id='http' href='http://example.invalid/plain' "
                 "style='position:fixed;left:0;top:150px;width:200px;height:100px;display:block'>plain</a>"
                 "</body></html>",
                 policy};
  if (path == "/second.html")
    return Asset{"text/html; charset=utf-8",
                 "<!doctype html><html><head><title>Second page</title></head><body>second</body></html>", policy};
  return std::nullopt;
}

class GtkShellTest : public testing::Test {
 protected:
  void SetUp() override {
    display();
    GtkShellConfig config;
    config.windows = {{"main", "/index.html", "Murmel", 640, 480}, {"scratchpad", "/second.html", "Scratchpad", 400, 300}};
    config.assets = test_pages;
    config.open_external = [this](const std::string& url) { opened.push_back(url); };
    shell = GtkShell::create(std::move(config));
    ASSERT_TRUE(shell) << "no display";
    shell->open_windows();
  }

  ScriptResult eval(const std::string& label, const std::string& script,
                    std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return test_support::evaluate_and_wait(*shell, label, script, timeout);
  }

  // Polls `script` until it answers `want`; each try gets a short time of its own, since
  // a try made while the page navigates may never be answered.
  bool eventually_equals(const std::string& label, const std::string& script, const json& want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto r = eval(label, script, std::chrono::seconds(3));
      if (r && *r == want) return true;
      g_usleep(20'000);
    }
    return false;
  }

  std::vector<std::string> opened;
  std::unique_ptr<GtkShell> shell;
};

TEST_F(GtkShellTest, ServesThePageAndAnswersScriptsInBothForms) {
  ASSERT_TRUE(eventually_equals("main", "document.title", "Main page"));
  EXPECT_EQ(eval("main", "location.origin"), json("murmel://localhost"));
  // A statement list runs as a function body; a promise is awaited.
  EXPECT_EQ(eval("main", "const a = 20; return a + 1;"), json(21));
  EXPECT_EQ(eval("main", "new Promise(r => setTimeout(() => r('later'), 10))"), json("later"));
  auto thrown = eval("main", "(() => { throw new Error('boom'); })()");
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().find("boom"), std::string::npos) << thrown.error();
  auto missing = eval("float", "1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no window labelled \"float\"");
  // An asset outside the table is not found.
  EXPECT_EQ(eval("main", "fetch('/nope.js').then(() => 'found', () => 'refused')"), json("refused"));
}

TEST_F(GtkShellTest, PageCallsCarryWindowAndOriginAndGetTheirReply) {
  std::vector<PageCall> seen;
  shell->set_invoke_handler([&](PageCall& call) {
    if (call.command != "get_settings") return false;
    seen.push_back(call);
    // Answer from another thread, as task commands do.
    std::thread([respond = call.respond] { respond({true, json{{"onboarded", true}}}); }).detach();
    return true;
  });
  ASSERT_TRUE(eventually_equals("main", "document.title", "Main page"));
  ASSERT_TRUE(eventually_equals("scratchpad", "document.title", "Second page"));
  EXPECT_EQ(eval("main", "window.__murmel.invoke('get_settings', {a: 1})"), json({{"onboarded", true}}));
  EXPECT_EQ(eval("scratchpad", "window.__murmel.invoke('get_settings')"), json({{"onboarded", true}}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].window, "main");
  EXPECT_EQ(seen[0].origin, "murmel://localhost");
  EXPECT_EQ(std::get<json>(seen[0].args), json({{"a", 1}}));
  EXPECT_EQ(seen[1].window, "scratchpad");
  // An unknown command is rejected with the shell's text.
  EXPECT_EQ(eval("main", "window.__murmel.invoke('no_such_thing').then(() => 'resolved', e => e)"),
            json("Command no_such_thing not found"));
}

TEST_F(GtkShellTest, AnEventEmittedByOnePageReachesTheOthersAsDomEvents) {
  ASSERT_TRUE(eventually_equals("main", "document.title", "Main page"));
  ASSERT_TRUE(eventually_equals("scratchpad", "document.title", "Second page"));
  ASSERT_TRUE(eval("scratchpad",
                   "window.__got = []; addEventListener('murmel:navigate', e => __got.push(e.detail)); "
                   "window.__murmel.listen('settings-tab', e => __got.push(e.payload)); return true;"));
  ASSERT_TRUE(eval("main", "window.__murmel.emit('navigate', 'settings').then(() => true)"));
  ASSERT_TRUE(eval("main", "window.__murmel.emit('settings-tab', 'shortcut').then(() => true)"));
  EXPECT_TRUE(eventually_equals("scratchpad", "window.__got", json({"settings", "shortcut"})));
  // The native side emits the same way.
  EXPECT_TRUE(shell->emit("navigate", "home"));
  EXPECT_TRUE(eventually_equals("scratchpad", "window.__got", json({"settings", "shortcut", "home"})));
}

TEST_F(GtkShellTest, AScriptCannotNavigateAwayFromTheAppsPages) {
  ASSERT_TRUE(eventually_equals("main", "document.title", "Main page"));
  ASSERT_TRUE(eval("main", "location.href = 'https://example.invalid/'; return true;"));
  ASSERT_TRUE(eval("main", "window.open('http://example.invalid/x'); return true;"));
  g_usleep(300'000);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(eval("main", "location.href"), json("murmel://localhost/index.html"));
  EXPECT_EQ(shell->current_uri("main"), "murmel://localhost/index.html");
  EXPECT_TRUE(opened.empty()) << "a script's navigation is not a user's click";
}

// A real click, as X delivers it to the web view.
void click(GtkWidget* view, double x, double y) {
  GdkWindow* window = gtk_widget_get_window(view);
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* e = gdk_event_new(type);
    e->button.window = GDK_WINDOW(g_object_ref(window));
    e->button.send_event = TRUE;
    e->button.time = GDK_CURRENT_TIME;
    e->button.x = x;
    e->button.y = y;
    e->button.button = 1;
    gdk_event_set_device(e, gdk_seat_get_pointer(seat));
    gtk_main_do_event(e);
    gdk_event_free(e);
  }
}

TEST_F(GtkShellTest, AClickedHttpsLinkOpensInTheBrowserAndAPlainHttpOneNowhere) {
  ASSERT_TRUE(eventually_equals("main", "document.title", "Main page"));
  ASSERT_TRUE(eval("main", "location.href = '/links.html'; return true;"));
  ASSERT_TRUE(eventually_equals("main", "document.title", "Links"));
  GtkWidget* view = nullptr;
  for (GList* l = gtk_window_list_toplevels(); l; l = l->next)
    if (std::string(gtk_window_get_title(GTK_WINDOW(l->data)) ?: "") == "Murmel")
      view = gtk_bin_get_child(GTK_BIN(l->data));
  ASSERT_NE(view, nullptr);
  click(view, 20, 20);
  click(view, 20, 170);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (opened.empty() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  g_usleep(300'000);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.invalid/help"});
  EXPECT_EQ(eval("main", "location.href"), json("murmel://localhost/links.html"));
}

TEST_F(GtkShellTest, CloseRequestsGoToTheHookAndLeaveTheWindowAlive) {
  int closes = 0;
  shell->set_window_hook("main", [&](WindowEvent e) {
    if (e == WindowEvent::CloseRequested) {
      ++closes;
      shell->hide("main");
    }
  });
  Window* main = shell->window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(main->is_visible());
  // What the window manager sends when the user closes the window.
  GdkEvent* e = gdk_event_new(GDK_DELETE);
  GtkWidget* widget = nullptr;
  for (GList* l = gtk_window_list_toplevels(); l; l = l->next)
    if (std::string(gtk_window_get_title(GTK_WINDOW(l->data)) ?: "") == "Murmel") widget = GTK_WIDGET(l->data);
  ASSERT_NE(widget, nullptr);
  e->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  gtk_main_do_event(e);
  gdk_event_free(e);
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(main->is_visible());
  main->show();
  EXPECT_TRUE(main->is_visible());
}

TEST_F(GtkShellTest, RunServesTasksFromOtherThreadsUntilAnExitIsRequested) {
  std::vector<RunEvent> events;
  bool ran = false;
  shell->run([&](RunEvent e) {
    events.push_back(e);
    if (e == RunEvent::Ready)
      std::thread([&] {
        shell->run_on_main([&] {
          ran = shell->on_main_thread();
          shell->request_exit();
        });
      }).detach();
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));
  // Once the loop has ended, tasks are dropped rather than left waiting.
  bool late = false;
  std::thread([&] { shell->run_on_main([&] { late = true; }); }).join();
  EXPECT_FALSE(late);
  EXPECT_FALSE(shell->emit("navigate", "home"));
}

// The web views' script engine is built without run-time type information and carries
// its own copies of the C++ library's inline code, shared_ptr's release among them. A
// program that exported its copies would have the engine run them on the engine's own
// objects; in the sanitizer build those copies check each object's dynamic type, which
// the engine's objects do not carry, and the check stops the program when the engine
// lets go of a script context (as the pages' contexts are let go of while the program
// runs). The engine must keep to its own copies.
TEST(ScriptEngine, AScriptContextIsMadeUsedAndReleasedInsideTheProgram) {
  for (int i = 0; i < 3; ++i) {
    JSCContext* context = jsc_context_new();
    ASSERT_NE(context, nullptr);
    JSCValue* sum = jsc_context_evaluate(context, "1 + 2", -1);
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(jsc_value_to_int32(sum), 3);
    g_object_unref(sum);
    g_object_unref(context);
  }
}

}  // namespace
}  // namespace platform

#include <sys/stat.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake_pasteboard.h"
#include "platform/handoff.h"
#include "tests/testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A folder of stand-in desktop tools on PATH; each writes its arguments, one per line
// and ended by "--end--", to the log file.
struct Tools {
  testkit::TempDir dir;
  fs::path log = dir / "calls.log";
  std::unique_ptr<testkit::ScopedEnv> path;

  Tools() {
    fs::create_directory(dir / "bin");
    path = std::make_unique<testkit::ScopedEnv>("PATH", (dir / "bin").c_str());
  }
  void add(const std::string& name, const std::string& body) {
    const auto p = dir / "bin" / name;
    testkit::write_text(p, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() + "'; done\n" +
                               "echo --end-- >> '" + log.string() + "'\n" + body + "\n");
    ::chmod(p.c_str(), 0700);
  }
  void mail_handler(const std::string& desktop_id) { add("xdg-mime", "echo " + desktop_id); }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    if (!fs::exists(log)) return out;
    std::string text = testkit::read_text(log), cur;
    for (char ch : text) {
      if (ch != '\n') {
        cur += ch;
        continue;
      }
      out.push_back(cur);
      cur.clear();
    }
    return out;
  }
};

platform::LinuxHandoffOptions no_bus() {
  platform::LinuxHandoffOptions o;
  o.bus_address = "unix:path=/nonexistent/murmel-test-bus";
  o.compose_wait = 2s;
  return o;
}

platform::MailDraft draft(std::optional<fs::path> attachment = std::nullopt) {
  return {"help@example.org", "Murmel crash report \u2014 v1 $(touch pwned)", "line one\nline `two`\n", attachment};
}

TEST(LinuxHandoffCompose, AttachingClientGetsTheDraftAsPlainArguments) {
  Tools tools;
  tools.mail_handler("thunderbird.desktop");
  tools.add("xdg-email", "exit 0");
  auto handoff = platform::make_linux_handoff(no_bus());

  EXPECT_TRUE(handoff->compose_email(draft(), true));
  // The probe asks for the handler and starts no mail tool.
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{"query", "default", "x-scheme-handler/mailto", "--end--"}));
  fs::remove(tools.log);

  EXPECT_TRUE(handoff->compose_email(draft(fs::path("rel/bundle.zip")), false));
  const auto calls = tools.calls();
  const std::vector<std::string> expected_email = {
      "--utf8", "--subject", "Murmel crash report \u2014 v1 $(touch pwned)", "--body", "line one", "line `two`", "",
      "--attach", (fs::current_path() / "rel/bundle.zip").string(), "help@example.org", "--end--"};
  ASSERT_GE(calls.size(), expected_email.size());
  EXPECT_EQ(std::vector<std::string>(calls.end() - static_cast<long>(expected_email.size()), calls.end()),
            expected_email);
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST(LinuxHandoffCompose, NoUsableMailClientOpensNothing) {
  struct Case {
    std::string name;
    std::string handler;  // empty: xdg-mime not installed
    bool with_email_tool;
    std::string email_body;
    bool answer;
  };
  const std::vector<Case> cases = {
      {"webmail handler", "firefox-webmail.desktop", true, "exit 0", false},
      {"no handler", "", true, "exit 0", false},
      {"no xdg-email", "evolution.desktop", false, "", false},
      {"tool fails", "org.gnome.Evolution.desktop", true, "exit 3", false},
      {"client keeps the tool running", "kmail.desktop", true, "exec /bin/sleep 3", true},
  };
  for (const auto& c : cases) {
    Tools tools;
    if (!c.handler.empty()) tools.mail_handler(c.handler);
    if (c.with_email_tool) tools.add("xdg-email", c.email_body);
    auto o = no_bus();
    o.compose_wait = 300ms;
    auto handoff = platform::make_linux_handoff(o);
    EXPECT_EQ(handoff->compose_email(draft(), false), c.answer) << c.name;
  }
}

TEST(LinuxHandoffReveal, WithoutAFileManagerOnTheBusTheFolderOpens) {
  Tools tools;
  tools.add("xdg-open", "exit 0");
  auto handoff = platform::make_linux_handoff(no_bus());
  const auto file = tools.dir / "Desktop" / "b.zip";
  // Each opener runs on its own and may still be writing when the call returns, so
  // the second waits for the first's record; otherwise the two may land in either order.
  ASSERT_TRUE(handoff->reveal(file).has_value());
  ASSERT_TRUE(testkit::eventually([&] { return tools.calls().size() == 2; }));
  ASSERT_TRUE(handoff->open_folder("relative/logs").has_value());
  EXPECT_TRUE(testkit::eventually([&] { return tools.calls().size() == 4; }));
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{(tools.dir / "Desktop").string(), "--end--",
                                                     (fs::current_path() / "relative/logs").string(), "--end--"}));

  fs::remove(tools.dir / "bin" / "xdg-open");
  auto missing = handoff->open_folder(tools.dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "xdg-open is not installed");
  EXPECT_FALSE(handoff->reveal(file).has_value());
}

// A file manager on a private session bus: a bus daemon of its own and the
// FileManager1 object served from a thread of this test, recording what it is shown.
class FileManagerOnBus {
 public:
  FileManagerOnBus() {
    address = "unix:path=" + (dir / "bus").string();
    daemon = std::make_unique<testkit::Child>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address},
        std::map<std::string, std::string>{}, dir.path());
    EXPECT_TRUE(testkit::eventually([&] { return fs::exists(dir / "bus"); }));
    thread = std::thread([this] { serve(); });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started; });  // serve() always gets there, bus or not
  }
  ~FileManagerOnBus() {
    if (loop) g_main_loop_quit(loop);
    thread.join();
  }
  std::vector<std::string> shown() {
    std::lock_guard lk(mu);
    return uris;
  }

  testkit::TempDir dir;
  std::string address;
  bool owned = false;

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* call, gpointer self_ptr) {
    auto* self = static_cast<FileManagerOnBus*>(self_ptr);
    if (std::string_view(method) == "ShowItems") {
      GVariantIter* iter = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(params, "(as&s)", &iter, &startup);
      const gchar* uri = nullptr;
      std::lock_guard lk(self->mu);
      while (g_variant_iter_next(iter, "&s", &uri)) self->uris.push_back(uri);
      g_variant_iter_free(iter);
    }
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  void serve() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    // The daemon's socket file appears when it binds, a moment before it listens, so
    // the first connection may be refused on a busy machine.
    GDBusConnection* bus = nullptr;
    testkit::eventually([&] {
      bus = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      return bus != nullptr;
    });
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    if (bus && node) {
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        owned = code == 1;
        g_variant_unref(r);
      }
    }
    loop = g_main_loop_new(ctx, FALSE);
    {
      std::lock_guard lk(mu);
      started = true;
    }
    cv.notify_all();
    g_main_loop_run(loop);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::unique_ptr<testkit::Child> daemon;
  std::thread thread;
  GMainLoop* loop = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::vector<std::string> uris;
};

TEST(LinuxHandoffReveal, AFileManagerOnTheBusSelectsTheFile) {
  FileManagerOnBus manager;
  ASSERT_TRUE(manager.owned);
  Tools tools;
  tools.add("xdg-open", "exit 0");
  platform::LinuxHandoffOptions o;
  o.bus_address = manager.address;
  o.bus_timeout = 30s;  // the answer is what is checked here, not how soon it comes
  auto handoff = platform::make_linux_handoff(o);
  const auto file = tools.dir / "Desktop" / "Murmel Diagnostics ü.zip";
  ASSERT_TRUE(handoff->reveal(file).has_value());
  const auto shown = manager.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], "file://" + (tools.dir / "Desktop").string() + "/Murmel%20Diagnostics%20%C3%BC.zip");
  EXPECT_TRUE(tools.calls().empty());  // the folder was not opened as well
}

TEST(LinuxHandoffClipboard, CopiesToTheGivenClipboard) {
  auto board = std::make_shared<platform::fakes::FakePasteboard>();
  auto o = no_bus();
  o.clipboard = board;
  auto handoff = platform::make_linux_handoff(o);
  ASSERT_TRUE(handoff->copy_text("help@example.org").has_value());
  EXPECT_EQ(board->contents(), "help@example.org");
}

}  // namespace

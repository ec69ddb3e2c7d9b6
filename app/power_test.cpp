// The sleep/wake hub, and the logind observer against a private D-Bus daemon on which
// the test plays logind: it hands out inhibitor descriptors and sends PrepareForSleep.
#include "app/power.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/logging.h"
#include "platform/logind_sleep.h"
#include "tests/testkit/testkit.h"

namespace power {
namespace {

TEST(SleepWakeHub, DuplicateNamesAreRefusedAndAFailingConsumerIsLeftOutOfTheCount) {
  logging::ScopedCapture log;
  SleepWakeHub hub;
  std::vector<std::string> calls;
  hub.subscribe("dictation", [&](SleepEvent e) { calls.push_back("dictation " + std::string(name(e))); });
  hub.subscribe("meetings", [&](SleepEvent e) {
    if (e == SleepEvent::WillSleep) throw std::runtime_error("meeting stop failed");
    calls.push_back("meetings DidWake");
  });
  hub.subscribe("meetings", [&](SleepEvent) { calls.push_back("second meetings"); });
  hub.subscribe("permissions", [&](SleepEvent e) { calls.push_back("permissions " + std::string(name(e))); });
  EXPECT_TRUE(log.contains("sleep/wake consumer \"meetings\" subscribed twice — second ignored"));
  EXPECT_EQ(hub.size(), 3u);

  EXPECT_EQ(hub.publish(SleepEvent::WillSleep), 2u);
  EXPECT_TRUE(log.contains("sleep/wake consumer \"meetings\" panicked on WillSleep"));
  EXPECT_TRUE(log.contains("sleep/wake: WillSleep delivered to 2/3 consumers"));
  EXPECT_EQ(hub.publish(SleepEvent::DidWake), 3u);
  EXPECT_TRUE(log.contains("sleep/wake: DidWake delivered to 3/3 consumers"));
  EXPECT_EQ(calls, (std::vector<std::string>{"dictation WillSleep", "permissions WillSleep", "dictation DidWake",
                                             "meetings DidWake", "permissions DidWake"}));
}

// A private session bus for the test.
class PrivateBus {
 public:
  PrivateBus() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const std::string arg = "--print-address=" + std::to_string(fds[1]);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", arg.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(fds[0]);
    if (address_.empty()) throw std::runtime_error("dbus-daemon did not start");
  }
  ~PrivateBus() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// logind as far as the observer uses it, served from a thread of its own.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    thread_ = std::thread([this, address] { serve(address); });
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakeLogind() {
    g_main_loop_quit(loop_);
    thread_.join();
    for (int fd : held_) ::close(fd);
  }
  void prepare_for_sleep(bool sleeping) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", sleeping), nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }
  // True once every descriptor handed out for `mode` has been closed by the client.
  bool all_released(const std::string& mode) {
    std::lock_guard lk(mu_);
    for (auto& [m, fd] : locks_) {
      if (m != mode) continue;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) return false;  // no end-of-file yet: still held
    }
    return true;
  }
  int taken(const std::string& mode) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& [m, fd] : locks_) n += m == mode;
    return n;
  }

 private:
  void serve(const std::string& address) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    static const char* xml =
        "<node><interface name='org.freedesktop.login1.Manager'>"
        "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
        "<signal name='PrepareForSleep'><arg type='b'/></signal></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
           GDBusMethodInvocation* inv, gpointer p) {
          auto* self = static_cast<FakeLogind*>(p);
          const char *what, *who, *why, *mode;
          g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
          int pipe_fds[2];
          if (::pipe(pipe_fds) != 0) return;
          {
            std::lock_guard lk(self->mu_);
            self->locks_.emplace_back(mode, pipe_fds[0]);
            self->held_.push_back(pipe_fds[0]);
          }
          GUnixFDList* list = g_unix_fd_list_new();
          const int index = g_unix_fd_list_append(list, pipe_fds[1], nullptr);
          ::close(pipe_fds[1]);
          g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", index), list);
          g_object_unref(list);
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/login1", info->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_bus_own_name_on_connection(bus_, "org.freedesktop.login1", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                 nullptr, nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    // The name is ours once the daemon says so.
    while (!name_owned()) g_main_context_iteration(ctx, FALSE);
    ready_ = true;
    g_main_loop_run(loop_);
    g_dbus_node_info_unref(info);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }
  bool name_owned() {
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", "org.freedesktop.login1"), G_VARIANT_TYPE("(b)"),
                                              G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (r) {
      g_variant_get(r, "(b)", &owned);
      g_variant_unref(r);
    }
    return owned;
  }

  std::thread thread_;
  std::atomic<bool> ready_{false};
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mu_;
  std::vector<std::pair<std::string, int>> locks_;
  std::vector<int> held_;
};

bool pump_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(SleepWakeObserver, WillSleepRunsTheConsumersBeforeReleasingTheDelayAndWakeTakesItAgain) {
  PrivateBus bus;
  FakeLogind logind(bus.address());
  logging::ScopedCapture log;
  auto hub = std::make_shared<SleepWakeHub>();
  std::vector<std::string> seen;
  bool held_during_sleep = false;
  hub->subscribe("meetings", [&](SleepEvent e) {
    seen.emplace_back(name(e));
    if (e == SleepEvent::WillSleep) held_during_sleep = !logind.all_released("delay");
  });
  ASSERT_TRUE(install_sleep_wake_observer(hub, bus.address()));
  EXPECT_FALSE(install_sleep_wake_observer(hub, bus.address()));
  EXPECT_TRUE(log.contains("sleep/wake observer already installed — not registering a second"));
  EXPECT_EQ(logind.taken("delay"), 1);

  logind.prepare_for_sleep(true);
  ASSERT_TRUE(pump_until([&] { return seen.size() == 1; }));
  EXPECT_TRUE(held_during_sleep) << "the system must wait for the consumers";
  EXPECT_TRUE(testkit::eventually([&] { return logind.all_released("delay"); }));

  logind.prepare_for_sleep(false);
  ASSERT_TRUE(pump_until([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen, (std::vector<std::string>{"WillSleep", "DidWake"}));
  EXPECT_EQ(logind.taken("delay"), 2);
  EXPECT_FALSE(logind.all_released("delay"));

  EXPECT_TRUE(unregister_sleep_wake_observer());
  EXPECT_FALSE(unregister_sleep_wake_observer());
  EXPECT_TRUE(testkit::eventually([&] { return logind.all_released("delay"); }));
}

TEST(SleepWakeObserver, TheIdleInhibitorIsHeldForTheLifeOfTheRecording) {
  PrivateBus bus;
  FakeLogind logind(bus.address());
  auto conn = platform::connect_bus(bus.address());
  ASSERT_TRUE(conn) << conn.error();
  {
    auto hold = platform::IdleInhibitor::take(conn->get(), "a meeting");
    ASSERT_TRUE(hold) << hold.error();
    EXPECT_EQ(logind.taken("block"), 1);
    EXPECT_FALSE(logind.all_released("block"));
  }
  EXPECT_TRUE(testkit::eventually([&] { return logind.all_released("block"); }));
}

}  // namespace
}  // namespace power

#pragma once
// Tests: a private D-Bus daemon, and logind on it as far as the sleep observer uses it:
// it hands out inhibitor descriptors (and tells whether they are still held) and sends
// PrepareForSleep.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platform::test_support {

// A private session bus that ends with the object.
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

}  // namespace platform::test_support

#include "platform/logind_sleep.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "base/logging.h"

namespace platform {
namespace {

constexpr std::string_view kTarget = "murmel::power";
constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

std::string take_error(GError*& error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

std::expected<std::shared_ptr<GDBusConnection>, std::string> connect_bus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* c =
      address.empty()
          ? g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)
          : g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
  if (!c) return std::unexpected(take_error(error));
  return std::shared_ptr<GDBusConnection>(c, [](GDBusConnection* p) { g_object_unref(p); });
}

std::expected<int, std::string> logind_inhibit(GDBusConnection* bus, const std::string& what, const std::string& why,
                                               const std::string& mode) {
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, kLogind, kPath, kManager, "Inhibit", g_variant_new("(ssss)", what.c_str(), "Murmel", why.c_str(), mode.c_str()),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
  if (!reply) return std::unexpected(take_error(error));
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds) g_object_unref(fds);
  if (fd < 0) return std::unexpected(error ? take_error(error) : std::string("no inhibitor descriptor"));
  return fd;
}

LogindSleepWatch::LogindSleepWatch(std::shared_ptr<GDBusConnection> bus, Callbacks callbacks)
    : bus_(std::move(bus)), callbacks_(std::move(callbacks)) {}

std::expected<std::unique_ptr<LogindSleepWatch>, std::string> LogindSleepWatch::start(
    std::shared_ptr<GDBusConnection> bus, Callbacks callbacks) {
  if (!bus) return std::unexpected(std::string("no bus"));
  std::unique_ptr<LogindSleepWatch> watch(new LogindSleepWatch(std::move(bus), std::move(callbacks)));
  watch->subscription_ = g_dbus_connection_signal_subscribe(
      watch->bus_.get(), kLogind, kManager, "PrepareForSleep", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      reinterpret_cast<GDBusSignalCallback>(&LogindSleepWatch::on_signal), watch.get(), nullptr);
  watch->take_delay();
  return watch;
}

LogindSleepWatch::~LogindSleepWatch() {
  if (subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
  release_delay();
}

void LogindSleepWatch::take_delay() {
  if (delay_fd_ >= 0) return;
  auto fd = logind_inhibit(bus_.get(), "sleep", "Finish a meeting recording before the computer sleeps", "delay");
  if (!fd) {
    base::logging::warn(kTarget, "sleep delay refused ({}) — sleep cannot be held for a meeting", fd.error());
    return;
  }
  delay_fd_ = *fd;
  base::logging::info(kTarget, "sleep hold registered (logind delay inhibitor)");
}

void LogindSleepWatch::release_delay() {
  if (delay_fd_ < 0) return;
  ::close(delay_fd_);
  delay_fd_ = -1;
  base::logging::info(kTarget, "sleep acknowledged (delay inhibitor released)");
}

void LogindSleepWatch::on_signal(GDBusConnection*, const char*, const char*, const char*, const char*, void* params,
                                 void* p) {
  auto* self = static_cast<LogindSleepWatch*>(p);
  auto* v = static_cast<GVariant*>(params);
  if (!g_variant_is_of_type(v, G_VARIANT_TYPE("(b)"))) return;
  gboolean sleeping = FALSE;
  g_variant_get(v, "(b)", &sleeping);
  if (sleeping) {
    // The consumers run first; only then may the system go to sleep.
    try {
      if (self->callbacks_.will_sleep) self->callbacks_.will_sleep();
    } catch (const std::exception& e) {
      base::logging::error(kTarget, "sleep handler failed: {}", e.what());
    }
    self->release_delay();
  } else {
    self->take_delay();
    if (self->callbacks_.did_wake) self->callbacks_.did_wake();
  }
}

std::expected<IdleInhibitor, std::string> IdleInhibitor::take(GDBusConnection* bus, const std::string& what) {
  auto fd = logind_inhibit(bus, "idle", "Murmel is recording " + what, "block");
  if (!fd) return std::unexpected(fd.error());
  return IdleInhibitor(*fd);
}

IdleInhibitor::~IdleInhibitor() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform

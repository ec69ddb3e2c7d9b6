#pragma once
// What the desktop-portal clients share: the portal's names, the owned GVariant, and the
// connection to the session bus with the thread that serves it, on which every portal
// call and signal of the program runs (its own GLib main context, so nothing waits on
// the main loop or blocks it).
#include <gio/gio.h>

#include <atomic>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/build_identity.h"
#include "base/logging.h"

namespace platform::portal {

inline constexpr std::string_view kTarget = "murmel::portal";
inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kShortcutsIface = "org.freedesktop.portal.GlobalShortcuts";
inline constexpr const char* kRemoteIface = "org.freedesktop.portal.RemoteDesktop";
inline constexpr int kCallMs = 10'000;
// A request may wait for a dialog the user answers.
inline constexpr int kDialogSeconds = 300;

struct VariantDel {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantDel>;

inline std::string take_error(GError* err) {
  std::string text = err ? err->message : "no answer";
  if (err) g_error_free(err);
  return text;
}

// A request or session token of this process, unique within it.
std::string new_token(std::string_view what);

// The connection and the thread that serves it.
class PortalConnection {
 public:
  static std::expected<std::shared_ptr<PortalConnection>, std::string> open() {
    auto c = std::shared_ptr<PortalConnection>(new PortalConnection());
    std::promise<std::string> opened;
    auto ready = opened.get_future();
    c->thread_ = std::thread([raw = c.get(), &opened] { raw->serve(opened); });
    std::string why = ready.get();
    if (!why.empty()) {
      c->thread_.join();
      c->thread_ = {};
      return std::unexpected(why);
    }
    return c;
  }

  ~PortalConnection() {
    if (thread_.joinable()) {
      // A request still waiting (for a dialog, say) gives up: the thread must end.
      run([this] {
        closing_ = true;
        g_main_loop_quit(loop_);
      });
      thread_.join();
    }
    if (loop_) g_main_loop_unref(loop_);
    if (ctx_) g_main_context_unref(ctx_);
  }

  // Runs `job` on the portal's thread and waits for it to end.
  void run(std::function<void()> job) {
    if (std::this_thread::get_id() == thread_.get_id()) {
      job();
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto waited = done->get_future();
    // The job (and what it holds) ends before the caller goes on: the last reference to
    // this connection must never be dropped on its own thread.
    schedule([job = std::move(job), done]() mutable {
      {
        auto once = std::move(job);
        once();
      }
      done->set_value();
    });
    waited.wait();
  }

  // Runs `job` on the portal's thread later, after `delay_ms` when not zero; the id cancels
  // it.
  guint schedule(std::function<void()> job, guint delay_ms = 0) {
    auto* heap = new std::function<void()>(std::move(job));
    GSource* src = delay_ms ? g_timeout_source_new(delay_ms) : g_idle_source_new();
    g_source_set_callback(
        src,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    const guint id = g_source_attach(src, ctx_);
    g_source_unref(src);
    return id;
  }

  // Drops a job `schedule` has not run yet (portal thread only).
  void cancel(guint id) {
    if (GSource* src = g_main_context_find_source_by_id(ctx_, id)) g_source_destroy(src);
  }

  // Requests still waiting for the desktop give up: what they were for has ended (portal
  // thread only).
  void give_up_requests() { closing_ = true; }

  GDBusConnection* bus() const { return bus_; }

  // A method call on the portal (portal thread only).
  std::expected<Variant, std::string> call(const char* iface, const char* method, GVariant* params,
                                           const GVariantType* reply) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, kPortalName, kPortalPath, iface, method, params, reply,
                                              G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &err);
    if (!r) return std::unexpected(take_error(err));
    return Variant(r);
  }

  // A portal call answered through a Request object's Response signal: the results, or
  // why not. `params` holds the options with `token` as their handle_token (portal thread
  // only; the thread's context runs while it waits, so signals keep flowing).
  std::expected<Variant, std::string> request(const char* iface, const char* method, GVariant* params,
                                              const std::string& token, int timeout_s) {
    const std::string path = fmt::format("{}/request/{}/{}", kPortalPath, sender_, token);
    struct Wait {
      bool done = false;
      guint32 response = 2;
      Variant results;
    } wait;
    const guint sub = g_dbus_connection_signal_subscribe(
        bus_, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* p, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          GVariant* results = nullptr;
          g_variant_get(p, "(u@a{sv})", &w->response, &results);
          w->results.reset(results);
          w->done = true;
        },
        &wait, nullptr);
    auto handle = call(iface, method, params, G_VARIANT_TYPE("(o)"));
    std::expected<Variant, std::string> out = std::unexpected(std::string());
    if (!handle) {
      out = std::unexpected(handle.error());
    } else {
      bool timed_out = false;
      GSource* timer = g_timeout_source_new_seconds(static_cast<guint>(timeout_s));
      g_source_set_callback(
          timer,
          [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
          },
          &timed_out, nullptr);
      g_source_attach(timer, ctx_);
      while (!wait.done && !timed_out && !closing_) g_main_context_iteration(ctx_, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
      if (!wait.done)
        out = std::unexpected(std::string("the desktop did not answer"));
      else if (wait.response == 1)
        out = std::unexpected(std::string("the request was declined"));
      else if (wait.response != 0)
        out = std::unexpected(std::string("the desktop refused the request"));
      else
        out = std::move(wait.results);
    }
    g_dbus_connection_signal_unsubscribe(bus_, sub);
    return out;
  }

  std::uint32_t version(const char* iface) {
    auto r = [&]() -> std::expected<Variant, std::string> {
      GError* err = nullptr;
      GVariant* v = g_dbus_connection_call_sync(bus_, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", iface, "version"), G_VARIANT_TYPE("(v)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &err);
      if (!v) return std::unexpected(take_error(err));
      return Variant(v);
    }();
    if (!r) return 0;
    GVariant* inner = nullptr;
    g_variant_get(r->get(), "(v)", &inner);
    Variant held(inner);
    return inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(inner) : 0;
  }

  void close_session(const std::string& path) {
    if (path.empty()) return;
    GVariant* r = g_dbus_connection_call_sync(bus_, kPortalName, path.c_str(), "org.freedesktop.portal.Session", "Close",
                                              nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }

 private:
  PortalConnection() = default;

  void serve(std::promise<std::string>& opened) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (address)
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
    g_free(address);
    if (!bus_) {
      opened.set_value("the session bus cannot be reached: " + take_error(err));
      g_main_context_pop_thread_default(ctx_);
      return;
    }
    g_dbus_connection_set_exit_on_close(bus_, FALSE);
    // The request path names the caller by its unique name, ':' dropped and '.' as '_'.
    std::string unique = g_dbus_connection_get_unique_name(bus_);
    for (char& ch : unique) {
      if (ch == '.') ch = '_';
    }
    sender_ = unique.substr(unique.empty() || unique[0] != ':' ? 0 : 1);
    register_app_id();
    opened.set_value("");
    g_main_loop_run(loop_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    bus_ = nullptr;
    g_main_context_pop_thread_default(ctx_);
  }

  // Outside a sandbox the portal knows no application behind a connection: a portal that
  // has the host registry (1.19 and later) takes the desktop entry's id for it, asked
  // before any other call on the connection. An older one has no registry and answers
  // an error, which leaves the connection as it was.
  void register_app_id() {
    GError* err = nullptr;
    const std::string id(base::build_identity::kBundleId);
    GVariant* r = g_dbus_connection_call_sync(
        bus_, kPortalName, kPortalPath, "org.freedesktop.host.portal.Registry", "Register",
        g_variant_new("(s@a{sv})", id.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &err);
    if (r) {
      g_variant_unref(r);
      base::logging::info(kTarget, "the desktop portal knows Murmel as {}", id);
    } else {
      base::logging::debug(kTarget, "the desktop portal has no application registry: {}", take_error(err));
    }
  }

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool closing_ = false;  // portal thread
  GDBusConnection* bus_ = nullptr;
  std::string sender_;
  std::thread thread_;
};

}  // namespace platform::portal

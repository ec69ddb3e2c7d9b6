#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <gio/gio.h>
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/audio_input.h"
#include "platform/privacy_probes.h"

namespace platform {
namespace {

constexpr int kBusTimeoutMs = 2000;
constexpr auto kSoundServerBudget = std::chrono::milliseconds(1500);

// --- X11 -------------------------------------------------------------------------

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Errors of the probe's own connection are counted here; errors of any other connection
// (the windows' toolkit) go on to the handler that was installed before.
std::mutex x_error_mu;
Display* probing_display = nullptr;
int probe_errors = 0;
XErrorHandler previous_handler = nullptr;

int on_x_error(Display* d, XErrorEvent* e) {
  if (d == probing_display) {
    ++probe_errors;
    return 0;
  }
  return previous_handler ? previous_handler(d, e) : 0;
}

// Selecting raw key events on the root window is what a push-to-talk listener does; if
// the server takes the selection, key events will reach us.
bool raw_key_events_selectable(Display* d) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return false;
  int major = 2, minor = 0;
  if (XIQueryVersion(d, &major, &minor) != Success || major < 2) return false;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  std::lock_guard lk(x_error_mu);
  probing_display = d;
  probe_errors = 0;
  previous_handler = XSetErrorHandler(on_x_error);
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  XSync(d, False);
  const bool ok = probe_errors == 0;
  XSetErrorHandler(previous_handler);
  probing_display = nullptr;
  return ok;
}

DisplayPtr open_display() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  return DisplayPtr(XOpenDisplay(name));
}

// --- accessibility bus -------------------------------------------------------------

struct ConnectionUnref {
  void operator()(GDBusConnection* c) const {
    if (c) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
  }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionUnref>;

Connection connect_bus(const char* address) {
  GError* err = nullptr;
  auto* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (err) g_error_free(err);
  return Connection(c);
}

GVariant* call(GDBusConnection* c, const char* dest, const char* path, const char* iface, const char* method,
               const GVariantType* reply) {
  GError* err = nullptr;
  GVariant* v = g_dbus_connection_call_sync(c, dest, path, iface, method, nullptr, reply, G_DBUS_CALL_FLAGS_NONE,
                                            kBusTimeoutMs, nullptr, &err);
  if (err) g_error_free(err);
  return v;
}

// The session bus names the accessibility bus, and the registry on it answers.
bool accessibility_bus_answers() {
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!session || !*session) return false;
  auto bus = connect_bus(session);
  if (!bus) return false;
  GVariant* addr = call(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", G_VARIANT_TYPE("(s)"));
  if (!addr) return false;
  const gchar* a11y_address = nullptr;
  g_variant_get(addr, "(&s)", &a11y_address);
  const std::string address = a11y_address ? a11y_address : "";
  g_variant_unref(addr);
  if (address.empty()) return false;
  auto a11y = connect_bus(address.c_str());
  if (!a11y) return false;
  GVariant* pong = call(a11y.get(), "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                        "org.freedesktop.DBus.Peer", "Ping", nullptr);
  if (!pong) return false;
  g_variant_unref(pong);
  return true;
}

// --- sound server -------------------------------------------------------------------

struct SoundServerAnswer {
  MicAccess access = MicAccess::NoServer;
  bool monitor = false;
};

struct ServerState {
  bool listed = false;
  bool monitor = false;
  bool defaults_read = false;
  std::string default_source;
  bool source_read = false;
  bool source_is_microphone = false;
};

// Connects without starting a server and, once in, reads the default source and lists
// the sources. No stream is opened. No server (or none answering within the budget) is
// its own answer, apart from a server that rejects our credentials.
SoundServerAnswer ask_sound_server(bool want_sources) {
  SoundServerAnswer out;
  pa_mainloop* loop = pa_mainloop_new();
  if (!loop) return out;
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "Murmel permission probe");
  if (!ctx) {
    pa_mainloop_free(loop);
    return out;
  }
  ServerState st;
  pa_operation* list_op = nullptr;
  pa_operation* info_op = nullptr;
  pa_operation* source_op = nullptr;
  bool ready = false;
  const auto deadline = std::chrono::steady_clock::now() + kSoundServerBudget;
  auto refused = [&] {
    const int e = pa_context_errno(ctx);
    return e == PA_ERR_ACCESS || e == PA_ERR_AUTHKEY;
  };
  if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    while (std::chrono::steady_clock::now() < deadline) {
      pa_mainloop_iterate(loop, 0, nullptr);
      const auto s = pa_context_get_state(ctx);
      if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) {
        if (refused()) out.access = MicAccess::Refused;
        break;
      }
      if (s == PA_CONTEXT_READY) {
        ready = true;
        if (!info_op)
          info_op = pa_context_get_server_info(
              ctx,
              [](pa_context*, const pa_server_info* info, void* u) {
                auto* st = static_cast<ServerState*>(u);
                if (info && info->default_source_name) st->default_source = info->default_source_name;
                st->defaults_read = true;
              },
              &st);
        if (st.defaults_read && !source_op) {
          if (st.default_source.empty()) {
            st.source_read = true;
          } else {
            source_op = pa_context_get_source_info_by_name(
                ctx, st.default_source.c_str(),
                [](pa_context*, const pa_source_info* info, int eol, void* u) {
                  auto* st = static_cast<ServerState*>(u);
                  // A monitor hears what the speakers play, not the person.
                  if (info) st->source_is_microphone = info->monitor_of_sink == PA_INVALID_INDEX;
                  if (eol) st->source_read = true;
                },
                &st);
            if (!source_op) st.source_read = true;
          }
        }
        if (want_sources && !list_op)
          list_op = pa_context_get_source_info_list(
              ctx,
              [](pa_context*, const pa_source_info* info, int eol, void* u) {
                auto* st = static_cast<ServerState*>(u);
                if (eol) st->listed = true;
                else if (info && info->monitor_of_sink != PA_INVALID_INDEX) st->monitor = true;
              },
              &st);
        if (!info_op) break;
        if (st.source_read && (!want_sources || st.listed || !list_op)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  } else if (refused()) {
    out.access = MicAccess::Refused;
  }
  // A server that let us in but did not say what its default source is within the
  // budget has not shown a microphone.
  if (ready) out.access = st.source_is_microphone ? MicAccess::Ready : MicAccess::NoSource;
  out.monitor = st.monitor;
  for (pa_operation* op : {list_op, info_op, source_op}) {
    if (!op) continue;
    pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  pa_context_disconnect(ctx);
  pa_context_unref(ctx);
  pa_mainloop_free(loop);
  return out;
}

class DesktopPrivacyProbes final : public PrivacyProbes {
 public:
  bool accessibility() override { return accessibility_bus_answers(); }

  bool listen_events() override {
    auto d = open_display();
    return d && raw_key_events_selectable(d.get());
  }

  bool post_events() override {
    auto d = open_display();
    if (!d) return false;
    int event = 0, error = 0, major = 0, minor = 0;
    return XTestQueryExtension(d.get(), &event, &error, &major, &minor) == True;
  }

  MicAccess microphone() override { return ask_sound_server(false).access; }

  bool system_audio_readable() override { return ask_sound_server(true).monitor; }

  bool input_device_present() override {
    std::call_once(input_once_, [this] { input_ = audio_in::make_pulse_input(); });
    return input_ && input_->default_device().has_value();
  }

 private:
  std::once_flag input_once_;
  std::shared_ptr<audio_in::AudioInput> input_;
};

}  // namespace

std::shared_ptr<PrivacyProbes> make_desktop_privacy_probes() { return std::make_shared<DesktopPrivacyProbes>(); }

}  // namespace platform

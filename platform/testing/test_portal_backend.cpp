// A scripted desktop-portal backend for the tests: it serves the GlobalShortcuts and
// RemoteDesktop backend interfaces behind the real portal service, grants every request,
// writes each call it gets as one line to the file named by its first argument, and
// takes commands on a control interface of its own:
//   org.murmeltest.Control.Emit(s shortcut_id, b activated)  fires Activated/Deactivated
//   org.murmeltest.Control.HoldBinds(b held)  while held, BindShortcuts is answered only
//                                             when its session is closed
//   org.murmeltest.Control.Unbind(s id)      drops a bound shortcut, as a user would in the
//                                             desktop's settings, and says so (ShortcutsChanged)
// A shortcut bound without a proposed key gets the one a user would pick in the desktop's
// dialog. With "create-registers" as its second argument it binds as KDE Plasma 5.27 does:
// the shortcuts named in CreateSession's options are registered (one without a proposed
// key with no key at all), BindShortcuts registers nothing and answers without a list;
// ListShortcuts says what is bound.
// A RemoteDesktop start without restore data counts as asking the user ("Start asked");
// one with the data it handed out before, as not asking ("Start restored").
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kBusName = "org.freedesktop.impl.portal.desktop.murmeltest";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";

constexpr const char* kXml = R"X(<node>
  <interface name="org.freedesktop.impl.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/><arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/><arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/><arg type="t" name="timestamp"/>
      <arg type="a{sv}" name="options"/>
    </signal>
    <signal name="ShortcutsChanged">
      <arg type="o" name="session_handle"/><arg type="a(sa{sv})" name="shortcuts"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.RemoteDesktop">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="SelectDevices">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="Start">
      <arg type="o" name="handle" direction="in"/><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/><arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/><arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="NotifyKeyboardKeysym">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keysym" direction="in"/><arg type="u" name="state" direction="in"/>
    </method>
    <method name="NotifyKeyboardKeycode">
      <arg type="o" name="session_handle" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="i" name="keycode" direction="in"/><arg type="u" name="state" direction="in"/>
    </method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)X";

constexpr const char* kSessionXml = R"X(<node>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)X";

constexpr const char* kControlXml = R"X(<node>
  <interface name="org.murmeltest.Control">
    <method name="Emit"><arg type="s" name="id" direction="in"/><arg type="b" name="activated" direction="in"/></method>
    <method name="HoldBinds"><arg type="b" name="held" direction="in"/></method>
    <method name="Unbind"><arg type="s" name="id" direction="in"/></method>
  </interface>
</node>)X";

struct Backend {
  GDBusConnection* bus = nullptr;
  FILE* log = nullptr;
  std::string shortcut_session;
  GDBusNodeInfo* session_info = nullptr;
  bool restore_given = false;
  bool hold_binds = false;
  GDBusMethodInvocation* held_bind = nullptr;
  GVariant* held_results = nullptr;
  bool create_registers = false;
  std::vector<std::pair<std::string, std::string>> registered;  // id, trigger
};

// What is bound, as the portal lists it.
GVariant* registered_list(const Backend& b) {
  GVariantBuilder bound;
  g_variant_builder_init(&bound, G_VARIANT_TYPE("a(sa{sv})"));
  for (const auto& [id, trigger] : b.registered) {
    GVariantBuilder one;
    g_variant_builder_init(&one, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&one, "{sv}", "description", g_variant_new_string(id.c_str()));
    g_variant_builder_add(&one, "{sv}", "trigger_description", g_variant_new_string(trigger.c_str()));
    g_variant_builder_add(&bound, "(sa{sv})", id.c_str(), &one);
  }
  return g_variant_builder_end(&bound);
}

// The shortcuts of a list the client gave, as "id=trigger" pairs.
std::vector<std::pair<std::string, std::string>> shortcuts_of(GVariant* list) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!list) return out;
  GVariantIter it;
  g_variant_iter_init(&it, list);
  const gchar* id = nullptr;
  GVariant* props = nullptr;
  while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
    const gchar* trigger = "";
    g_variant_lookup(props, "preferred_trigger", "&s", &trigger);
    out.emplace_back(id, trigger);
    g_variant_unref(props);
  }
  return out;
}

void note(Backend& b, const std::string& line) {
  std::fputs((line + "\n").c_str(), b.log);
  std::fflush(b.log);
}

void on_session_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method, GVariant*,
                     GDBusMethodInvocation* inv, gpointer data) {
  auto& b = *static_cast<Backend*>(data);
  note(b, std::string("Session.") + method + " " + path);
  g_dbus_method_invocation_return_value(inv, nullptr);
  // A held bind is answered as its session closes: the answer meets the client ending it.
  if (b.held_bind) {
    g_dbus_method_invocation_return_value(b.held_bind, g_variant_new("(u@a{sv})", 0u, b.held_results));
    b.held_bind = nullptr;
    b.held_results = nullptr;
  }
}

GVariant* session_prop(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
  return g_variant_new_uint32(1);
}

const GDBusInterfaceVTable kSessionVtable = {on_session_call, session_prop, nullptr, {}};

// Each session the portal creates gets its backend object, which the portal closes.
void export_session(Backend& b, const char* path) {
  g_dbus_connection_register_object(b.bus, path, b.session_info->interfaces[0], &kSessionVtable, &b, nullptr, nullptr);
}

void reply(GDBusMethodInvocation* inv, GVariantBuilder* results) {
  g_dbus_method_invocation_return_value(inv, g_variant_new("(ua{sv})", 0u, results));
}

constexpr const char* kControlIface = "org.murmeltest.Control";
constexpr const char* kShortcutsIface = "org.freedesktop.impl.portal.GlobalShortcuts";
constexpr const char* kRemoteIface = "org.freedesktop.impl.portal.RemoteDesktop";

void done(GDBusMethodInvocation* inv) { g_dbus_method_invocation_return_value(inv, nullptr); }

void emit_edge(Backend& b, GVariant* params, GDBusMethodInvocation* inv) {
  const gchar* id = nullptr;
  gboolean on = FALSE;
  g_variant_get(params, "(&sb)", &id, &on);
  const guint64 stamp = static_cast<guint64>(g_get_monotonic_time() / 1000);
  g_dbus_connection_emit_signal(b.bus, nullptr, kPath, kShortcutsIface, on ? "Activated" : "Deactivated",
                                g_variant_new("(ost@a{sv})", b.shortcut_session.c_str(), id, stamp,
                                              g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                nullptr);
  note(b, std::string(on ? "Emit Activated " : "Emit Deactivated ") + id);
  done(inv);
}

void unbind(Backend& b, GVariant* params, GDBusMethodInvocation* inv) {
  const gchar* id = nullptr;
  g_variant_get(params, "(&s)", &id);
  std::erase_if(b.registered, [&](const auto& r) { return r.first == id; });
  g_dbus_connection_emit_signal(b.bus, nullptr, kPath, kShortcutsIface, "ShortcutsChanged",
                                g_variant_new("(o@a(sa{sv}))", b.shortcut_session.c_str(), registered_list(b)),
                                nullptr);
  note(b, std::string("Unbind ") + id);
  done(inv);
}

void hold_binds(Backend& b, GVariant* params, GDBusMethodInvocation* inv) {
  gboolean held = FALSE;
  g_variant_get(params, "(b)", &held);
  b.hold_binds = held;
  done(inv);
}

// Either portal's CreateSession; the shortcuts' one registers what its options name where
// the backend binds as KDE Plasma 5.27 does.
void create_session(Backend& b, const std::string& iface, GVariant* params, GDBusMethodInvocation* inv) {
  const bool gs = iface == kShortcutsIface;
  const gchar *session = nullptr, *app = nullptr;
  GVariant* options = nullptr;
  g_variant_get(params, "(&o&o&s@a{sv})", nullptr, &session, &app, &options);
  export_session(b, session);
  std::string line = std::string(gs ? "GlobalShortcuts" : "RemoteDesktop") + ".CreateSession app_id=" + app;
  if (gs) {
    b.shortcut_session = session;
    GVariant* list = g_variant_lookup_value(options, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    const auto named = shortcuts_of(list);
    if (list) g_variant_unref(list);
    line += " shortcuts=" + std::to_string(named.size());
    b.registered = b.create_registers ? named : decltype(named){};
  }
  g_variant_unref(options);
  note(b, line);
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  reply(inv, &results);
}

void bind_shortcuts(Backend& b, GVariant* params, GDBusMethodInvocation* inv) {
  GVariantIter* shortcuts = nullptr;
  g_variant_get(params, "(&o&oa(sa{sv})&s@a{sv})", nullptr, nullptr, &shortcuts, nullptr, nullptr);
  std::string line = "GlobalShortcuts.BindShortcuts";
  std::vector<std::pair<std::string, std::string>> asked;
  GVariantBuilder bound;
  g_variant_builder_init(&bound, G_VARIANT_TYPE("a(sa{sv})"));
  const gchar* id = nullptr;
  GVariant* props = nullptr;
  while (g_variant_iter_next(shortcuts, "(&s@a{sv})", &id, &props)) {
    const gchar* preferred = "";
    g_variant_lookup(props, "preferred_trigger", "&s", &preferred);
    line += std::string(" ") + id + "=" + preferred;
    // The key the user picks in the desktop's dialog where none was proposed.
    const gchar* trigger = *preferred ? preferred : "CTRL+ALT+F12";
    asked.emplace_back(id, trigger);
    GVariantBuilder one;
    g_variant_builder_init(&one, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&one, "{sv}", "description", g_variant_new_string(id));
    g_variant_builder_add(&one, "{sv}", "trigger_description", g_variant_new_string(trigger));
    g_variant_builder_add(&bound, "(sa{sv})", id, &one);
    g_variant_unref(props);
  }
  g_variant_iter_free(shortcuts);
  note(b, line);
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  if (b.create_registers) {
    // Registers nothing and answers without the list.
    g_variant_builder_clear(&bound);
    reply(inv, &results);
    return;
  }
  b.registered = std::move(asked);
  g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&bound));
  if (b.hold_binds && !b.held_bind) {
    b.held_bind = inv;
    b.held_results = g_variant_ref_sink(g_variant_builder_end(&results));
    return;
  }
  reply(inv, &results);
}

void list_shortcuts(Backend& b, GVariant*, GDBusMethodInvocation* inv) {
  note(b, "GlobalShortcuts.ListShortcuts " + std::to_string(b.registered.size()));
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&results, "{sv}", "shortcuts", registered_list(b));
  reply(inv, &results);
}

void select_devices(Backend& b, GVariant* params, GDBusMethodInvocation* inv) {
  GVariant* options = nullptr;
  g_variant_get(params, "(&o&o&s@a{sv})", nullptr, nullptr, nullptr, &options);
  guint32 types = 0, persist = 0;
  g_variant_lookup(options, "types", "u", &types);
  g_variant_lookup(options, "persist_mode", "u", &persist);
  GVariant* restore = g_variant_lookup_value(options, "restore_data", nullptr);
  b.restore_given = restore != nullptr;
  if (restore) g_variant_unref(restore);
  note(b, "RemoteDesktop.SelectDevices types=" + std::to_string(types) + " persist_mode=" + std::to_string(persist) +
              " restore_data=" + (b.restore_given ? "yes" : "no"));
  g_variant_unref(options);
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  reply(inv, &results);
}

void start(Backend& b, GVariant*, GDBusMethodInvocation* inv) {
  note(b, b.restore_given ? "RemoteDesktop.Start restored" : "RemoteDesktop.Start asked");
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(1));
  g_variant_builder_add(&results, "{sv}", "persist_mode", g_variant_new_uint32(2));
  g_variant_builder_add(&results, "{sv}", "restore_data",
                        g_variant_new("(suv)", "murmeltest", 1u, g_variant_new_string("keyboard granted")));
  reply(inv, &results);
}

void notify_key(Backend& b, const std::string& method, GVariant* params, GDBusMethodInvocation* inv) {
  gint32 key = 0;
  guint32 state = 0;
  g_variant_get(params, "(&o@a{sv}iu)", nullptr, nullptr, &key, &state);
  note(b, "RemoteDesktop." + method + " " + std::to_string(key) + " " + std::to_string(state));
  done(inv);
}

// What each method of each interface does.
struct Route {
  const char* iface;
  const char* method;
  void (*handle)(Backend&, GVariant*, GDBusMethodInvocation*);
};
constexpr Route kRoutes[] = {
    {kControlIface, "Emit", emit_edge},
    {kControlIface, "Unbind", unbind},
    {kControlIface, "HoldBinds", hold_binds},
    {kShortcutsIface, "BindShortcuts", bind_shortcuts},
    {kShortcutsIface, "ListShortcuts", list_shortcuts},
    {kRemoteIface, "SelectDevices", select_devices},
    {kRemoteIface, "Start", start},
};

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method, GVariant* params,
             GDBusMethodInvocation* inv, gpointer data) {
  auto& b = *static_cast<Backend*>(data);
  const std::string i = iface;
  const std::string m = method;
  for (const auto& r : kRoutes)
    if (i == r.iface && m == r.method) return r.handle(b, params, inv);
  if (m == "CreateSession") return create_session(b, i, params, inv);
  if (i == kRemoteIface && (m == "NotifyKeyboardKeysym" || m == "NotifyKeyboardKeycode"))
    return notify_key(b, m, params, inv);
  g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
}

GVariant* on_prop(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* prop, GError**,
                  gpointer) {
  if (std::string(prop) == "AvailableDeviceTypes") return g_variant_new_uint32(7);
  return g_variant_new_uint32(std::string(iface) == kRemoteIface ? 2 : 1);
}

const GDBusInterfaceVTable kVtable = {on_call, on_prop, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: test_portal_backend LOG\n", stderr);
    return 2;
  }
  Backend b;
  b.create_registers = argc > 2 && std::string(argv[2]) == "create-registers";
  b.log = std::fopen(argv[1], "a");
  if (!b.log) return 1;
  GError* err = nullptr;
  b.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!b.bus) {
    std::fprintf(stderr, "no session bus: %s\n", err ? err->message : "?");
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  GDBusNodeInfo* control = g_dbus_node_info_new_for_xml(kControlXml, nullptr);
  b.session_info = g_dbus_node_info_new_for_xml(kSessionXml, nullptr);
  for (int k = 0; info->interfaces[k]; ++k)
    g_dbus_connection_register_object(b.bus, kPath, info->interfaces[k], &kVtable, &b, nullptr, nullptr);
  g_dbus_connection_register_object(b.bus, "/org/murmeltest", control->interfaces[0], &kVtable, &b, nullptr, nullptr);
  GVariant* owned = g_dbus_connection_call_sync(b.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", kBusName, 4u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (!owned) {
    std::fprintf(stderr, "name not taken: %s\n", err ? err->message : "?");
    return 1;
  }
  g_variant_unref(owned);
  note(b, "ready");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}

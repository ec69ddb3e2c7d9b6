// The focused element through the accessibility bus (AT-SPI): one Collection query for
// the FOCUSED state in the application that owns the active window, then its text,
// caret, selection and editable-text interfaces. libatspi is not thread-safe, so every
// call goes through one lock.
#include <atspi/atspi.h>

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/accessibility.h"
#include "platform/desktop_entries.h"

namespace platform {

namespace {

std::mutex g_atspi;

bool init_once() {
  static const bool ok = [] {
    const int r = atspi_init();
    if (r == 0 || r == 1) atspi_set_timeout(1000, 1000);
    return r == 0 || r == 1;
  }();
  return ok;
}

// Whether a failed call ran into the bus's time limit rather than being refused.
bool timed_out(const GError* err) {
  const std::string_view m = err && err->message ? err->message : "";
  return m.find("imeout") != std::string_view::npos || m.find("NoReply") != std::string_view::npos ||
         m.find("did not receive a reply") != std::string_view::npos;
}

struct GErrorHolder {
  GError* err = nullptr;
  ~GErrorHolder() {
    if (err) g_error_free(err);
  }
  GError** out() { return &err; }
  explicit operator bool() const { return err != nullptr; }
};

template <class T>
struct Ref {
  T* p = nullptr;
  explicit Ref(T* x = nullptr) : p(x) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p) g_object_unref(p);
  }
};

std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

bool has_state(AtspiAccessible* a, AtspiStateType st) {
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  if (!set) return false;
  const bool on = atspi_state_set_contains(set, st);
  g_object_unref(set);
  return on;
}

class AtspiElement final : public FocusedElement {
 public:
  explicit AtspiElement(AtspiAccessible* a) : a_(a) {}
  ~AtspiElement() override {
    std::lock_guard lk(g_atspi);
    g_object_unref(a_);
  }

  std::optional<std::string> role() override {
    std::lock_guard lk(g_atspi);
    GErrorHolder e;
    gchar* r = atspi_accessible_get_role_name(a_, e.out());
    if (!r) return std::nullopt;
    std::string role = take_string(r);
    if (e) return std::nullopt;
    return role;
  }
  bool secure() override {
    std::lock_guard lk(g_atspi);
    return secure_locked();
  }
  std::optional<bool> editable() override {
    std::lock_guard lk(g_atspi);
    return has_state(a_, ATSPI_STATE_EDITABLE);
  }
  std::optional<std::string> value() override {
    std::lock_guard lk(g_atspi);
    if (secure_locked()) return std::nullopt;
    Ref<AtspiText> t(atspi_accessible_get_text_iface(a_));
    if (!t.p) return std::nullopt;
    GErrorHolder e;
    const gint n = atspi_text_get_character_count(t.p, e.out());
    if (e || n < 0) return std::nullopt;
    GErrorHolder e2;
    // The library hands back a copy of "" when the call fails: it is freed either way.
    std::string text = take_string(atspi_text_get_text(t.p, 0, n, e2.out()));
    if (e2) return std::nullopt;
    return text;
  }
  std::optional<std::int64_t> char_count() override {
    std::lock_guard lk(g_atspi);
    Ref<AtspiText> t(atspi_accessible_get_text_iface(a_));
    if (!t.p) return std::nullopt;
    GErrorHolder e;
    const gint n = atspi_text_get_character_count(t.p, e.out());
    if (e || n < 0) return std::nullopt;
    return n;
  }
  std::optional<std::pair<std::int64_t, std::int64_t>> selection() override {
    std::lock_guard lk(g_atspi);
    return selection_locked();
  }
  std::optional<std::string> selected_text() override {
    std::lock_guard lk(g_atspi);
    if (secure_locked()) return std::nullopt;
    auto sel = selection_locked();
    if (!sel || sel->second <= 0) return std::nullopt;
    Ref<AtspiText> t(atspi_accessible_get_text_iface(a_));
    if (!t.p) return std::nullopt;
    GErrorHolder e;
    std::string text = take_string(
        atspi_text_get_text(t.p, static_cast<gint>(sel->first), static_cast<gint>(sel->first + sel->second), e.out()));
    if (e) return std::nullopt;
    return text;
  }
  bool text_settable() override {
    std::lock_guard lk(g_atspi);
    Ref<AtspiEditableText> et(atspi_accessible_get_editable_text_iface(a_));
    return et.p && has_state(a_, ATSPI_STATE_EDITABLE);
  }
  WriteResult replace_selection(std::string_view text) override {
    std::lock_guard lk(g_atspi);
    Ref<AtspiEditableText> et(atspi_accessible_get_editable_text_iface(a_));
    if (!et.p) return {WriteResult::Code::Refused, "no editable text"};
    auto sel = selection_locked();
    if (!sel) return {WriteResult::Code::Refused, "no caret"};
    if (sel->second > 0) {
      GErrorHolder e;
      const bool ok = atspi_editable_text_delete_text(et.p, static_cast<gint>(sel->first),
                                                      static_cast<gint>(sel->first + sel->second), e.out());
      if (e) return failure(e.err);
      if (!ok) return {WriteResult::Code::Refused, "the selection could not be removed"};
    }
    GErrorHolder e;
    const std::string owned(text);
    const bool ok = atspi_editable_text_insert_text(et.p, static_cast<gint>(sel->first), owned.c_str(),
                                                    static_cast<gint>(owned.size()), e.out());
    // A selection already removed means something was written: that is never "refused".
    if (e) return failure(e.err);
    if (!ok) return {sel->second > 0 ? WriteResult::Code::Failed : WriteResult::Code::Refused, "insert refused"};
    return {};
  }
  std::optional<std::string> page_address() override {
    std::lock_guard lk(g_atspi);
    AtspiAccessible* cur = static_cast<AtspiAccessible*>(g_object_ref(a_));
    std::optional<std::string> out;
    for (int i = 0; i < 32 && cur; ++i) {
      if (atspi_accessible_get_role(cur, nullptr) == ATSPI_ROLE_DOCUMENT_WEB) {
        Ref<AtspiDocument> doc(atspi_accessible_get_document_iface(cur));
        if (doc.p) {
          for (const char* key : {"DocURL", "URI"}) {
            GErrorHolder e;
            gchar* v = atspi_document_get_document_attribute_value(doc.p, const_cast<gchar*>(key), e.out());
            if (!e && v && *v) {
              out = take_string(v);
              break;
            }
            g_free(v);
          }
        }
        break;
      }
      GErrorHolder e;
      AtspiAccessible* parent = atspi_accessible_get_parent(cur, e.out());
      g_object_unref(cur);
      cur = e ? nullptr : parent;
    }
    if (cur) g_object_unref(cur);
    return out;
  }

 private:
  bool secure_locked() { return atspi_accessible_get_role(a_, nullptr) == ATSPI_ROLE_PASSWORD_TEXT; }

  std::optional<std::pair<std::int64_t, std::int64_t>> selection_locked() {
    Ref<AtspiText> t(atspi_accessible_get_text_iface(a_));
    if (!t.p) return std::nullopt;
    GErrorHolder e;
    const gint n = atspi_text_get_n_selections(t.p, e.out());
    if (!e && n > 0) {
      GErrorHolder e2;
      AtspiRange* r = atspi_text_get_selection(t.p, 0, e2.out());
      if (!e2 && r) {
        std::pair<std::int64_t, std::int64_t> out{r->start_offset, r->end_offset - r->start_offset};
        g_free(r);
        return out;
      }
      g_free(r);
    }
    GErrorHolder e3;
    const gint caret = atspi_text_get_caret_offset(t.p, e3.out());
    if (e3 || caret < 0) return std::nullopt;
    return std::pair<std::int64_t, std::int64_t>{caret, 0};
  }

  static WriteResult failure(const GError* err) {
    const std::string m = err && err->message ? err->message : "unknown error";
    return {timed_out(err) ? WriteResult::Code::TimedOut : WriteResult::Code::Failed, m};
  }

  AtspiAccessible* a_;
};

class AtspiAccessibility final : public Accessibility {
 public:
  bool available() override {
    std::lock_guard lk(g_atspi);
    if (!init_once()) return false;
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop.p) return false;
    GErrorHolder e;
    const gint n = atspi_accessible_get_child_count(desktop.p, e.out());
    return !e && n >= 0;
  }

  std::unique_ptr<FocusedElement> focused(int pid) override { return query_focused(pid).element; }

  // A busy machine can keep an application from answering within the time limit; such
  // a query says nothing about the focus, so it is reported as unanswered, not as none.
  FocusQuery query_focused(int pid) override {
    std::lock_guard lk(g_atspi);
    if (!init_once()) return {};
    Ref<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop.p) return {};
    GErrorHolder e;
    const gint apps = atspi_accessible_get_child_count(desktop.p, e.out());
    if (e) return {nullptr, !timed_out(e.err)};
    bool answered = true;
    for (gint i = 0; i < apps; ++i) {
      GErrorHolder ce;
      Ref<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.p, i, ce.out()));
      if (ce || !app.p) {
        if (timed_out(ce.err)) answered = false;
        continue;
      }
      if (pid != 0) {
        GErrorHolder pe;
        const int app_pid = static_cast<int>(atspi_accessible_get_process_id(app.p, pe.out()));
        if (pe && timed_out(pe.err)) answered = false;
        if (pe || app_pid != pid) continue;
      }
      if (AtspiAccessible* found = focused_in(app.p, answered)) return {std::make_unique<AtspiElement>(found), true};
    }
    return {nullptr, answered};
  }

 private:
  // The deepest FOCUSED element of `app`, with a reference the caller owns; a query that
  // timed out clears `answered`.
  static AtspiAccessible* focused_in(AtspiAccessible* app, bool& answered) {
    Ref<AtspiCollection> coll(atspi_accessible_get_collection_iface(app));
    if (!coll.p) return nullptr;
    AtspiStateSet* states = atspi_state_set_new(nullptr);
    atspi_state_set_add(states, ATSPI_STATE_FOCUSED);
    Ref<AtspiMatchRule> rule(atspi_match_rule_new(states, ATSPI_Collection_MATCH_ALL, nullptr,
                                                  ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE,
                                                  nullptr, ATSPI_Collection_MATCH_NONE, FALSE));
    g_object_unref(states);
    GErrorHolder e;
    GArray* found = atspi_collection_get_matches(coll.p, rule.p, ATSPI_Collection_SORT_ORDER_CANONICAL, 0, TRUE, e.out());
    if (e && timed_out(e.err)) answered = false;
    if (e || !found) return nullptr;
    AtspiAccessible* best = nullptr;
    for (guint i = 0; i < found->len; ++i) {
      auto* a = g_array_index(found, AtspiAccessible*, i);
      if (best) g_object_unref(best);
      best = a;  // canonical order: the last match is the deepest
    }
    g_array_free(found, TRUE);
    return best;
  }
};

// The application whose window is active, as the accessibility bus sees it: on Wayland
// no other source knows it. It is asked over a connection of its own to that bus:
// libatspi's connection is shared with the toolkit's side of this process, which the
// main loop serves, and a call made on it from another thread now and then got its
// answer only at the time limit, which read as no application in front.
class AtspiFrontmost final : public FrontmostApp {
 public:
  AtspiFrontmost() : entries_(application_dirs()) {}
  ~AtspiFrontmost() override {
    if (bus_) g_object_unref(bus_);
  }
  AtspiFrontmost(const AtspiFrontmost&) = delete;
  AtspiFrontmost& operator=(const AtspiFrontmost&) = delete;

  std::optional<FrontmostInfo> frontmost() override {
    auto info = active_app();
    if (!info) return std::nullopt;
    info->name = entries_.name_for(info->app_id, info->app_id);
    if (!info->name) info->name = info->app_id;
    return info;
  }

 private:
  struct Node {
    std::string name;  // its connection's name on the bus
    std::string path;
  };

  // The program's own application is asked last, and only when no other one has the
  // active window: its answers come from its own main thread, which may be busy with the
  // take's windows. Which process owns an application the bus itself says.
  std::optional<FrontmostInfo> active_app() {
    std::lock_guard lk(mu_);
    GDBusConnection* bus = connection();
    if (!bus) return std::nullopt;
    std::vector<Node> own;
    for (auto& app : children(bus, {"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"})) {
      const int pid = pid_of(bus, app.name);
      if (pid == ::getpid()) {
        own.push_back(std::move(app));
        continue;
      }
      if (auto info = if_active(bus, app, pid)) return info;
    }
    for (const auto& app : own)
      if (auto info = if_active(bus, app, ::getpid())) return info;
    return std::nullopt;
  }

  // The application when one of its windows is the active one.
  static std::optional<FrontmostInfo> if_active(GDBusConnection* bus, const Node& app, int pid) {
    for (const auto& window : children(bus, app)) {
      if (!active(bus, window)) continue;
      FrontmostInfo info;
      info.app_id = name_of(bus, app);
      info.pid = pid;
      if (info.pid > 0) {
        char buf[4096];
        const std::string link = "/proc/" + std::to_string(info.pid) + "/exe";
        if (auto n = ::readlink(link.c_str(), buf, sizeof buf); n > 0) info.path = std::string(buf, static_cast<std::size_t>(n));
      }
      if (info.app_id.empty()) continue;
      return info;
    }
    return std::nullopt;
  }

  static GVariant* call(GDBusConnection* bus, const Node& at, const char* iface, const char* method, GVariant* args,
                        const char* reply) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, at.name.c_str(), at.path.c_str(), iface, method, args,
                                              G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallMs,
                                              nullptr, &err);
    g_clear_error(&err);
    return r;
  }

  static std::vector<Node> children(GDBusConnection* bus, const Node& of) {
    std::vector<Node> out;
    GVariant* r = call(bus, of, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
    if (!r) return out;
    GVariantIter* it = nullptr;
    g_variant_get(r, "(a(so))", &it);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(it, "(&s&o)", &name, &path)) out.push_back({name, path});
    g_variant_iter_free(it);
    g_variant_unref(r);
    return out;
  }

  static bool active(GDBusConnection* bus, const Node& window) {
    GVariant* r = call(bus, window, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)");
    if (!r) return false;
    GVariant* words = g_variant_get_child_value(r, 0);
    gsize n = 0;
    const auto* bits = static_cast<const guint32*>(g_variant_get_fixed_array(words, &n, sizeof(guint32)));
    const bool on = n > 0 && (bits[0] & (1u << ATSPI_STATE_ACTIVE)) != 0;
    g_variant_unref(words);
    g_variant_unref(r);
    return on;
  }

  static std::string name_of(GDBusConnection* bus, const Node& app) {
    GVariant* r = call(bus, app, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), "(v)");
    if (!r) return {};
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }

  static int pid_of(GDBusConnection* bus, const std::string& name) {
    GVariant* r = call(bus, {"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                       "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
    if (!r) return 0;
    guint32 pid = 0;
    g_variant_get(r, "(u)", &pid);
    g_variant_unref(r);
    return static_cast<int>(pid);
  }

  // The accessibility bus, as libatspi finds it: the variable that names it, else the
  // session bus's launcher; made again once it has closed.
  GDBusConnection* connection() {
    if (bus_ && !g_dbus_connection_is_closed(bus_)) return bus_;
    if (bus_) g_object_unref(std::exchange(bus_, nullptr));
    std::string address;
    if (const char* a = std::getenv("AT_SPI_BUS_ADDRESS"); a && *a) {
      address = a;
    } else if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      GVariant* r = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kLaunchMs,
                                                nullptr, nullptr);
      g_object_unref(session);
      if (r) {
        const gchar* text = nullptr;
        g_variant_get(r, "(&s)", &text);
        address = text ? text : "";
        g_variant_unref(r);
      }
    }
    if (address.empty()) return nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    return bus_;
  }

  static constexpr int kCallMs = 1000;    // as long as libatspi's calls may take
  static constexpr int kLaunchMs = 5000;  // the session bus may start the accessibility bus first

  std::mutex mu_;
  GDBusConnection* bus_ = nullptr;  // guarded by mu_
  DesktopEntries entries_;
};

// XWayland: the accessibility bus sees native and X windows alike; the X server's active
// window (WM_CLASS) answers only where the bus knows no active window.
class LayeredFrontmost final : public FrontmostApp {
 public:
  LayeredFrontmost(std::shared_ptr<FrontmostApp> first, std::shared_ptr<FrontmostApp> then)
      : first_(std::move(first)), then_(std::move(then)) {}
  std::optional<FrontmostInfo> frontmost() override {
    if (auto f = first_->frontmost()) return f;
    return then_ ? then_->frontmost() : std::nullopt;
  }

 private:
  std::shared_ptr<FrontmostApp> first_, then_;
};

}  // namespace

std::shared_ptr<Accessibility> make_atspi_accessibility() { return std::make_shared<AtspiAccessibility>(); }

std::shared_ptr<FrontmostApp> make_atspi_frontmost() { return std::make_shared<AtspiFrontmost>(); }

std::shared_ptr<FrontmostApp> make_layered_frontmost(std::shared_ptr<FrontmostApp> first,
                                                     std::shared_ptr<FrontmostApp> then) {
  return std::make_shared<LayeredFrontmost>(std::move(first), std::move(then));
}

}  // namespace platform

#include "platform/portal_desktop.h"

#include "base/text.h"

#include <X11/Xlib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/logging.h"
#include "platform/key_names.h"
#include "platform/portal_connection.h"

// The GlobalShortcuts portal: the session that binds the program's set, the push-to-talk
// tap and the chords over it.
namespace platform {

using namespace portal;

namespace {

constexpr guint kSettleMs = 300;

// The shortcut session's own token is the same at every launch: where the portal knows
// no app id, KDE Plasma files the shortcuts under it (and shows it in System Settings),
// so a new token each time lost the key the person had bound there at the next launch.
// One session is open at a time: the last is closed before the next is made.
constexpr const char* kShortcutSessionToken = "murmel";


}  // namespace

struct PortalShortcutSession::Impl {
  std::shared_ptr<PortalConnection> conn;
  std::string session;  // portal thread only
  guint activated = 0, deactivated = 0, changed = 0;
  mutable std::mutex mu;
  std::vector<std::function<void(const std::string&, bool, std::uint64_t)>> handlers;
  std::vector<BoundShortcut> bound;
  std::set<std::string> held;  // shortcuts activated and not yet deactivated
  // Whether the desktop has said what it bound for the set wanted now (under mu).
  bool answered = false;
  std::map<std::string, PortalShortcut> wanted;
  // Portal thread only: the settling bind's timer, whether a settling bind waits for the
  // desktop, whether the session has ended, and what the ending waits on meanwhile.
  bool settle_pending = false;
  guint settle_source = 0;
  bool binding = false;
  bool ended = false;
  std::shared_ptr<std::promise<void>> bind_finished;

  static void on_edge(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant* p,
                      gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    guint64 stamp = 0;
    g_variant_get(p, "(&o&st@a{sv})", &session, &id, &stamp, nullptr);
    if (self->session != session) return;
    const bool active = std::string_view(member) == "Activated";
    std::vector<std::function<void(const std::string&, bool, std::uint64_t)>> hs;
    bool edge = true;
    {
      std::lock_guard lk(self->mu);
      hs = self->handlers;
      // A held key repeats its Activated (KWin sends one per key repeat): the log has
      // the press and the release.
      if (active)
        edge = self->held.insert(id).second;
      else
        self->held.erase(id);
    }
    if (edge) base::logging::info(kTarget, "shortcut {} {} at {} ms", id, active ? "activated" : "deactivated", stamp);
    for (const auto& h : hs) h(id, active, stamp);
  }

  // The desktop changed what is bound (its settings, or a backend that binds later).
  static void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* p,
                         gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const gchar* session = nullptr;
    GVariant* list = nullptr;
    g_variant_get(p, "(&o@a(sa{sv}))", &session, &list);
    if (self->session == session) {
      auto now = parse_bound(list);
      base::logging::info(kTarget, "the desktop changed the shortcuts: {} bound ({})", now.size(), ids_of(now));
      std::lock_guard lk(self->mu);
      self->bound = std::move(now);
      self->answered = true;
    }
    if (list) g_variant_unref(list);
  }

  static std::vector<BoundShortcut> parse_bound(GVariant* shortcuts) {
    std::vector<BoundShortcut> out;
    if (!shortcuts) return out;
    GVariantIter it;
    g_variant_iter_init(&it, shortcuts);
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
      const gchar* trigger = "";
      g_variant_lookup(props, "trigger_description", "&s", &trigger);
      out.push_back({id, trigger});
      g_variant_unref(props);
    }
    return out;
  }

  static std::string ids_of(const std::vector<BoundShortcut>& list) {
    std::string out;
    for (const auto& b : list) out += (out.empty() ? "" : ", ") + b.id + (b.trigger.empty() ? "" : "=" + b.trigger);
    return out;
  }

  // The set as the portal takes it, in CreateSession's options and in BindShortcuts.
  static GVariant* shortcut_list(const std::vector<PortalShortcut>& set) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& s : set) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(s.description.c_str()));
      if (!s.preferred_trigger.empty())
        g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(s.preferred_trigger.c_str()));
      g_variant_builder_add(&list, "(sa{sv})", s.id.c_str(), &props);
    }
    return g_variant_builder_end(&list);
  }

  // What the desktop says is bound in the session now (portal thread).
  std::expected<std::vector<BoundShortcut>, std::string> list_now() {
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    const std::string token = new_token("list");
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    auto r = conn->request(kShortcutsIface, "ListShortcuts", g_variant_new("(oa{sv})", session.c_str(), &opts), token,
                           30);
    if (!r) return std::unexpected(r.error());
    GVariant* shortcuts = g_variant_lookup_value(r->get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    auto out = parse_bound(shortcuts);
    if (shortcuts) g_variant_unref(shortcuts);
    return out;
  }

  void unsubscribe() {
    for (guint* s : {&activated, &deactivated, &changed}) {
      if (*s) g_dbus_connection_signal_unsubscribe(conn->bus(), *s);
      *s = 0;
    }
  }

  // Portal thread.
  std::expected<std::vector<BoundShortcut>, std::string> bind_now(const std::vector<PortalShortcut>& set) {
    unsubscribe();
    conn->close_session(session);
    session.clear();
    // A shortcut held in the closed session sends no Deactivated any more: it ends here,
    // so that no take waits for a release that cannot come.
    std::vector<std::function<void(const std::string&, bool, std::uint64_t)>> hs;
    std::vector<BoundShortcut> old;
    {
      std::lock_guard lk(mu);
      hs = handlers;
      old = std::exchange(bound, {});
      held.clear();
      answered = false;
    }
    for (const auto& b : old)
      for (const auto& h : hs) h(b.id, false, 0);
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    const std::string token = new_token("gs");
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&opts, "{sv}", "session_handle_token", g_variant_new_string(kShortcutSessionToken));
    // Some backends (KDE Plasma 5.27) register only the shortcuts named when the session
    // is made, and leave BindShortcuts' list aside: the set goes in both.
    g_variant_builder_add(&opts, "{sv}", "shortcuts", shortcut_list(set));
    auto created = conn->request(kShortcutsIface, "CreateSession", g_variant_new("(a{sv})", &opts), token, 30);
    if (!created) return std::unexpected("the desktop's shortcut service did not open a session: " + created.error());
    const gchar* handle = nullptr;
    if (!g_variant_lookup(created->get(), "session_handle", "&s", &handle) || !handle)
      return std::unexpected(std::string("the desktop's shortcut service answered without a session"));
    // The session ended while the desktop answered (see the destructor): nothing is kept.
    if (ended) {
      conn->close_session(handle);
      return std::unexpected(std::string("the shortcut session ended"));
    }
    session = handle;
    for (auto [slot, member] : {std::pair{&activated, "Activated"}, std::pair{&deactivated, "Deactivated"}})
      *slot = g_dbus_connection_signal_subscribe(conn->bus(), kPortalName, kShortcutsIface, member, kPortalPath,
                                                 nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_edge, this, nullptr);
    changed = g_dbus_connection_signal_subscribe(conn->bus(), kPortalName, kShortcutsIface, "ShortcutsChanged",
                                                 kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_changed,
                                                 this, nullptr);
    GVariantBuilder bopts;
    g_variant_builder_init(&bopts, G_VARIANT_TYPE_VARDICT);
    const std::string btoken = new_token("bind");
    g_variant_builder_add(&bopts, "{sv}", "handle_token", g_variant_new_string(btoken.c_str()));
    auto bound_r = conn->request(kShortcutsIface, "BindShortcuts",
                                 g_variant_new("(o@a(sa{sv})sa{sv})", session.c_str(), shortcut_list(set), "", &bopts),
                                 btoken,
                                 kDialogSeconds);
    if (!bound_r) return std::unexpected("the desktop did not bind the shortcuts: " + bound_r.error());
    if (ended) {
      unsubscribe();
      conn->close_session(session);
      session.clear();
      return std::unexpected(std::string("the shortcut session ended"));
    }
    GVariant* answer = g_variant_lookup_value(bound_r->get(), "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    std::vector<BoundShortcut> out = parse_bound(answer);
    if (answer) g_variant_unref(answer);
    // What counts is what the desktop lists as bound: a backend may answer the bind
    // without the list, or bind other shortcuts than it answers.
    if (auto listed = list_now())
      out = std::move(*listed);
    else
      base::logging::warn(kTarget, "the desktop did not list its shortcuts ({}): trusting the bind's answer",
                          listed.error());
    // Said before it is seen: whoever reads the binding as answered finds this line.
    base::logging::info(kTarget, "shortcuts bound: {} ({})", out.size(), ids_of(out));
    {
      std::lock_guard lk(mu);
      bound = out;
      answered = true;
    }
    return out;
  }

  // Binds the wanted set once the changes of a moment have settled (portal thread).
  void settle() {
    if (settle_pending || ended) return;
    settle_pending = true;
    settle_source = conn->schedule(
        [this] {
          settle_pending = false;
          settle_source = 0;
          std::vector<PortalShortcut> set;
          {
            std::lock_guard lk(mu);
            for (const auto& [id, s] : wanted) set.push_back(s);
          }
          binding = true;
          auto r = bind_now(set);
          binding = false;
          if (!r) {
            base::logging::warn(kTarget, "shortcuts not bound: {}", r.error());
            std::lock_guard lk(mu);
            answered = true;
          }
          // The session's end ran inside the wait and waits for this: nothing after it
          // may touch the session.
          if (bind_finished) bind_finished->set_value();
        },
        kSettleMs);
  }

  void want(const PortalShortcut& s, bool on) {
    {
      std::lock_guard lk(mu);
      if (on)
        wanted[s.id] = s;
      else
        wanted.erase(s.id);
      answered = false;  // until the set is bound again
    }
    conn->run([this] { settle(); });
  }
};

std::expected<std::shared_ptr<PortalShortcutSession>, std::string> PortalShortcutSession::open() {
  auto conn = PortalConnection::open();
  if (!conn) return std::unexpected(conn.error());
  auto impl = std::make_shared<Impl>();
  impl->conn = *conn;
  return std::shared_ptr<PortalShortcutSession>(new PortalShortcutSession(impl));
}

PortalShortcutSession::~PortalShortcutSession() {
  Impl* impl = impl_.get();
  auto finished = std::make_shared<std::promise<void>>();
  auto waited = finished->get_future();
  impl->conn->run([impl, finished] {
    impl->ended = true;
    if (impl->settle_source != 0) impl->conn->cancel(impl->settle_source);
    impl->settle_source = 0;
    impl->unsubscribe();
    impl->conn->close_session(impl->session);
    impl->session.clear();
    // A settling bind that waits for the desktop runs this from inside its wait, and goes
    // on with the session when it returns: it gives up at once, and the session lives
    // until it has.
    if (impl->binding) {
      impl->conn->give_up_requests();
      impl->bind_finished = finished;
    } else {
      finished->set_value();
    }
  });
  waited.wait();
}

std::expected<std::vector<BoundShortcut>, std::string> PortalShortcutSession::bind(
    std::vector<PortalShortcut> shortcuts) {
  std::expected<std::vector<BoundShortcut>, std::string> out = std::unexpected(std::string());
  {
    std::lock_guard lk(impl_->mu);
    impl_->wanted.clear();
    for (const auto& s : shortcuts) impl_->wanted[s.id] = s;
  }
  impl_->conn->run([&] { out = impl_->bind_now(shortcuts); });
  return out;
}

void PortalShortcutSession::add_edge_handler(std::function<void(const std::string&, bool, std::uint64_t)> h) {
  std::lock_guard lk(impl_->mu);
  impl_->handlers.push_back(std::move(h));
}

void PortalShortcutSession::want(const PortalShortcut& shortcut, bool on) { impl_->want(shortcut, on); }

std::vector<BoundShortcut> PortalShortcutSession::bound() const {
  std::lock_guard lk(impl_->mu);
  return impl_->bound;
}

DesktopBinding PortalShortcutSession::binding_of(std::string_view id) const {
  std::lock_guard lk(impl_->mu);
  // A shortcut the desktop lists with no trigger has no key that fires it (KDE Plasma
  // registers one named without a preferred key that way, for the user to set).
  for (const auto& b : impl_->bound)
    if (b.id == id) return b.trigger.empty() ? DesktopBinding::NotBound : DesktopBinding::Bound;
  if (!impl_->answered) return DesktopBinding::Waiting;
  return DesktopBinding::NotBound;
}

namespace {

bool is_modifier_keysym(std::string_view key) {
  for (std::string_view m : {"Control_", "Alt_", "Shift_", "Super_", "Meta_", "Hyper_", "ISO_Level3_Shift",
                             "ISO_Level5_Shift", "Mode_switch"})
    if (key.starts_with(m)) return true;
  return false;
}

// The push-to-talk tap: the shortcuts' edges as modifier changes, delivered on the thread
// that runs the loop.
class PortalTap final : public EventTap, public std::enable_shared_from_this<PortalTap> {
 public:
  explicit PortalTap(std::shared_ptr<PortalShortcutSession> s) : session_(std::move(s)) {}

  std::expected<TapHandle, TapCreateError> create(TapCallback callback) override {
    TapHandle h = 0;
    bool first = false;
    {
      std::lock_guard lk(mu_);
      h = ++next_;
      callbacks_[h] = std::move(callback);
      enabled_.insert(h);
      first = !wired_;
      wired_ = true;
    }
    // Outside the lock: binding waits for the portal's thread, which delivers edges here.
    if (first) {
      session_->add_edge_handler([weak = weak_from_this()](const std::string& id, bool active, std::uint64_t) {
        if (auto self = weak.lock()) self->edge(id, active);
      });
      // The key chosen in Settings is offered as the preferred trigger; the desktop's
      // dialog has the last word. A modifier alone is no trigger in the shortcuts' form:
      // KDE Plasma bound "Control_R" to a key of its own invention, so none is offered
      // for one and the desktop asks the person.
      const std::string key = keys::ptt_keysym();
      session_->want({std::string(kPortalPtt), "Hold to dictate", is_modifier_keysym(key) ? "" : key}, true);
      session_->want({std::string(kPortalPttCommand), "Hold to dictate a command", ""}, true);
      session_->want({std::string(kPortalCancel), "Cancel the take", ""}, true);
    }
    return h;
  }
  void enable(TapHandle tap, bool on) override {
    std::lock_guard lk(mu_);
    if (on)
      enabled_.insert(tap);
    else
      enabled_.erase(tap);
  }
  bool is_enabled(TapHandle tap) override {
    std::lock_guard lk(mu_);
    return enabled_.count(tap) > 0;
  }
  void invalidate(TapHandle tap) override {
    std::lock_guard lk(mu_);
    callbacks_.erase(tap);
    enabled_.erase(tap);
  }
  void release(TapHandle tap) override { invalidate(tap); }
  void run_loop() override {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      TapEvent ev = queue_.front();
      queue_.pop_front();
      std::vector<TapCallback> targets;
      for (const auto& [h, cb] : callbacks_)
        if (enabled_.count(h)) targets.push_back(cb);
      lk.unlock();
      for (const auto& cb : targets) cb(ev);
      lk.lock();
    }
  }
  void stop() override {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  std::uint64_t hardware_flags() override { return flags_.load(std::memory_order_acquire); }

 private:
  void edge(const std::string& id, bool active) {
    constexpr std::uint64_t kHold = kTapFlagFn | kTapFlagControl;
    constexpr std::uint64_t kCommand = kTapFlagCommand | kTapFlagOption;
    TapEvent ev;
    if (id == kPortalPtt || id == kPortalPttCommand) {
      const std::uint64_t bits = id == kPortalPtt ? kHold : (kHold | kCommand);
      const std::uint64_t before = active ? flags_.fetch_or(bits) : flags_.fetch_and(~bits);
      const std::uint64_t now = active ? (before | bits) : (before & ~bits);
      if (now == before) return;  // a repeat, or the end of a press that never began
      ev.type = TapEvent::Type::FlagsChanged;
      ev.flags = now;
      ev.modifier_key = true;
    } else if (id == kPortalCancel) {
      if (!active) return;
      ev.type = TapEvent::Type::KeyDown;
      ev.flags = flags_.load();
      ev.keycode = 9;  // Escape on the evdev keymap, for the log
      ev.modifier_key = false;
    } else {
      return;
    }
    std::lock_guard lk(mu_);
    queue_.push_back(ev);
    cv_.notify_all();
  }

  std::shared_ptr<PortalShortcutSession> session_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TapEvent> queue_;
  std::map<TapHandle, TapCallback> callbacks_;
  std::set<TapHandle> enabled_;
  TapHandle next_ = 0;
  bool wired_ = false;
  bool stopped_ = false;
  std::atomic<std::uint64_t> flags_{0};
};


// The chords as portal shortcuts; edges go to the one handler through `post`.
class PortalChords final : public GlobalShortcuts, public std::enable_shared_from_this<PortalChords> {
 public:
  PortalChords(std::shared_ptr<PortalShortcutSession> s, std::function<void(std::function<void()>)> post)
      : session_(std::move(s)), post_(std::move(post)) {}

  void wire() {
    session_->add_edge_handler([weak = weak_from_this()](const std::string& id, bool active, std::uint64_t) {
      if (auto self = weak.lock()) self->edge(id, active);
    });
  }

  std::expected<void, std::string> register_chord(const KeyChord& chord) override {
    if (keysym_of_code(chord.code) == 0)
      return std::unexpected(fmt::format("the key {} has no name the desktop knows", chord.code));
    {
      std::lock_guard lk(mu_);
      chords_[id_of(chord)] = chord;
    }
    // The cancel key, taken only while a take runs, is the session's standing cancel
    // shortcut: binding again mid-take would close the session that holds the press.
    if (!is_cancel(chord)) session_->want({id_of(chord), "Murmel shortcut", portal_trigger(chord)}, true);
    return {};
  }
  std::expected<void, std::string> unregister_chord(const KeyChord& chord) override {
    {
      std::lock_guard lk(mu_);
      chords_.erase(id_of(chord));
    }
    if (!is_cancel(chord)) session_->want({id_of(chord), "", ""}, false);
    return {};
  }
  bool is_registered(const KeyChord& chord) override {
    std::lock_guard lk(mu_);
    return chords_.count(id_of(chord)) > 0;
  }
  // The desktop settles clashes itself, in the dialog where the user binds the shortcut.
  std::optional<std::string> probe(const KeyChord&) override { return std::nullopt; }
  DesktopBinding desktop_binding(const KeyChord& chord) override {
    {
      std::lock_guard lk(mu_);
      if (!chords_.count(id_of(chord))) return DesktopBinding::NotAsked;
    }
    return session_->binding_of(id_of(chord));
  }
  DesktopBinding push_to_talk_binding() override { return session_->binding_of(kPortalPtt); }
  std::string push_to_talk_trigger() override {
    for (const auto& b : session_->bound())
      if (b.id == kPortalPtt) return b.trigger;
    return {};
  }
  void set_handler(std::function<void(const KeyChord&, ChordState)> handler) override {
    std::lock_guard lk(mu_);
    handler_ = std::move(handler);
  }

 private:
  void edge(const std::string& id, bool active) {
    std::function<void(const KeyChord&, ChordState)> h;
    KeyChord chord;
    {
      std::lock_guard lk(mu_);
      auto it = chords_.find(id);
      if (it == chords_.end() || !handler_) return;
      // A held chord's repeats arrive as further activations: only edges count.
      if (held_.count(id) == (active ? 1u : 0u)) return;
      if (active)
        held_.insert(id);
      else
        held_.erase(id);
      chord = it->second;
      h = handler_;
    }
    auto deliver = [h, chord, active] { h(chord, active ? ChordState::Pressed : ChordState::Released); };
    if (post_)
      post_(deliver);
    else
      deliver();
  }

  static bool is_cancel(const KeyChord& c) {
    return !c.ctrl && !c.alt && !c.shift && !c.super && c.code == "Escape";
  }
  static std::string id_of(const KeyChord& c) {
    return is_cancel(c) ? std::string(kPortalCancel) : portal_chord_id(c);
  }

  std::shared_ptr<PortalShortcutSession> session_;
  std::function<void(std::function<void()>)> post_;
  std::mutex mu_;
  std::map<std::string, KeyChord> chords_;
  std::set<std::string> held_;
  std::function<void(const KeyChord&, ChordState)> handler_;
};

}  // namespace

std::string portal_trigger(const KeyChord& chord) {
  std::string t;
  if (chord.ctrl) t += "CTRL+";
  if (chord.alt) t += "ALT+";
  if (chord.shift) t += "SHIFT+";
  if (chord.super) t += "LOGO+";
  const unsigned long sym = keysym_of_code(chord.code);
  const char* name = sym ? XKeysymToString(sym) : nullptr;
  t += name ? name : base::text::ascii_lower(chord.code);
  return t;
}

std::string portal_chord_id(const KeyChord& chord) {
  return "chord-" + base::text::ascii_lower(portal_trigger(chord));
}

std::shared_ptr<EventTap> make_portal_event_tap(std::shared_ptr<PortalShortcutSession> session) {
  return std::make_shared<PortalTap>(std::move(session));
}

std::shared_ptr<GlobalShortcuts> make_portal_global_shortcuts(std::shared_ptr<PortalShortcutSession> session,
                                                              std::function<void(std::function<void()>)> post) {
  auto chords = std::make_shared<PortalChords>(std::move(session), std::move(post));
  chords->wire();
  return chords;
}

}  // namespace platform

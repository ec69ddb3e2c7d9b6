// The clipboard, synthesized keys and the active window on X11: the GTK clipboard
// (CLIPBOARD selection) with a lazily provided item, XTest key events, and the
// window manager's _NET_ACTIVE_WINDOW with its class, desktop entry name and process.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/app_paths.h"
#include "platform/accessibility.h"
#include "platform/call_signal_source.h"
#include "platform/desktop_entries.h"
#include "platform/pasteboard.h"
#include "platform/wayland_keyboard.h"

namespace platform {

namespace {

// ---- clipboard ----

struct LazyItem {
  std::string text;
  std::function<void()> on_read, on_owner_change;
};

// Text formats a pasting application may ask for; the last entry is the marker that
// keeps password managers' and clipboard managers' histories out.
constexpr std::array<const char*, 6> kTextTargets = {"UTF8_STRING", "STRING", "TEXT", "COMPOUND_TEXT", "text/plain",
                                                     "text/plain;charset=utf-8"};
constexpr const char* kMarkerTarget = "x-kde-passwordManagerHint";
constexpr guint kMarkerInfo = 100;

class GtkPasteboard final : public Pasteboard {
 public:
  std::optional<std::string> read_text() override {
    gchar* t = gtk_clipboard_wait_for_text(board());
    if (!t) return std::nullopt;
    std::string out(t);
    g_free(t);
    return out;
  }

  std::int64_t publish_lazy(std::string text, std::function<void()> on_read,
                            std::function<void()> on_owner_change) override {
    std::vector<GtkTargetEntry> targets;
    for (guint i = 0; i < kTextTargets.size(); ++i)
      targets.push_back({const_cast<gchar*>(kTextTargets[i]), 0, i});
    targets.push_back({const_cast<gchar*>(kMarkerTarget), 0, kMarkerInfo});
    auto* item = new LazyItem{std::move(text), std::move(on_read), std::move(on_owner_change)};
    ++count_;  // the earlier owner's clear callback may run inside the call below
    if (!gtk_clipboard_set_with_data(board(), targets.data(), static_cast<guint>(targets.size()), &GtkPasteboard::get,
                                     &GtkPasteboard::clear_cb, item)) {
      delete item;
      return 0;
    }
    gtk_clipboard_set_can_store(board(), nullptr, 0);
    return ++count_;
  }

  std::int64_t change_count() override { return count_; }

  std::expected<void, std::string> write_text(std::string_view text) override {
    gtk_clipboard_set_text(board(), text.data(), static_cast<gint>(text.size()));
    ++count_;
    return {};
  }

  std::expected<void, std::string> clear() override {
    gtk_clipboard_clear(board());
    ++count_;
    return {};
  }

 private:
  static GtkClipboard* board() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

  static void get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer p) {
    auto* item = static_cast<LazyItem*>(p);
    if (info == kMarkerInfo) {
      static constexpr char secret[] = "secret";
      gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(secret),
                             sizeof(secret) - 1);
      return;
    }
    if (item->on_read) item->on_read();
    gtk_selection_data_set_text(data, item->text.data(), static_cast<gint>(item->text.size()));
  }

  static void clear_cb(GtkClipboard*, gpointer p) {
    auto* item = static_cast<LazyItem*>(p);
    ++count_;
    if (item->on_owner_change) item->on_owner_change();
    delete item;
  }

  static inline std::int64_t count_ = 0;  // main thread only
};

// ---- X11 helpers ----

int ignore_errors(Display*, XErrorEvent*) { return 0; }

// A display connection of our own, used under its lock.
struct OwnDisplay {
  std::mutex mu;
  Display* dpy = nullptr;
  Display* get() {
    if (!dpy) dpy = XOpenDisplay(nullptr);
    return dpy;
  }
  ~OwnDisplay() {
    if (dpy) XCloseDisplay(dpy);
  }
};

// ---- keys ----

// How one character is typed: its key, and whether Shift is held around it.
struct Stroke {
  KeyCode code = 0;
  bool shift = false;
};

// The keyboard's core mapping: `per` keysyms for each key from `min` to `max`.
struct CoreMap {
  int min = 0, max = 0, per = 0;
  std::vector<KeySym> syms;

  std::span<const KeySym> row(int code) const {
    return {syms.data() + static_cast<std::ptrdiff_t>(code - min) * per, static_cast<std::size_t>(per)};
  }
  bool empty(int code) const {
    for (KeySym s : row(code))
      if (s != NoSymbol) return false;
    return true;
  }
  // Whether the key holds `sym` and nothing else: a key we lent that nobody changed since.
  bool holds_only(int code, KeySym sym) const {
    bool seen = false;
    for (KeySym s : row(code)) {
      if (s != NoSymbol && s != sym) return false;
      seen = seen || s == sym;
    }
    return seen;
  }
};

std::optional<CoreMap> read_core_map(Display* dpy) {
  CoreMap m;
  XDisplayKeycodes(dpy, &m.min, &m.max);
  KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(m.min), m.max - m.min + 1, &m.per);
  if (!map) return std::nullopt;
  m.syms.assign(map, map + static_cast<std::ptrdiff_t>(m.max - m.min + 1) * m.per);
  XFree(map);
  return m;
}

// The first key the server counts as Shift, or 0.
KeyCode shift_key(Display* dpy) {
  KeyCode out = 0;
  if (XModifierKeymap* m = XGetModifierMapping(dpy)) {
    for (int i = 0; i < m->max_keypermod && !out; ++i) out = m->modifiermap[ShiftMapIndex * m->max_keypermod + i];
    XFreeModifiermap(m);
  }
  return out;
}

// What each keysym the keyboard has is typed with, as the receiving program will read
// it: its key alone, else with Shift (0 for no Shift key), under the keyboard's current
// layout group and locks (with Caps Lock on, Shift+a is "a"). A key alone wins over
// Shift, a lower key over a higher one.
std::map<KeySym, Stroke> reachable(Display* dpy, const CoreMap& core, KeyCode shift) {
  std::map<KeySym, Stroke> out;
  XkbDescPtr xkb = XkbGetMap(dpy, XkbAllClientInfoMask, XkbUseCoreKbd);
  if (!xkb) {
    // A server without the keyboard extension: the core rule, Shift picks the second keysym.
    for (int level = 0; level < std::min(core.per, shift ? 2 : 1); ++level)
      for (int code = core.min; code <= core.max; ++code)
        if (const KeySym s = core.row(code)[level]; s != NoSymbol)
          out.try_emplace(s, Stroke{static_cast<KeyCode>(code), level == 1});
    return out;
  }
  XkbStateRec state{};
  XkbGetState(dpy, XkbUseCoreKbd, &state);
  for (const bool shifted : {false, true}) {
    if (shifted && !shift) break;
    const unsigned mods = XkbBuildCoreState(state.locked_mods | (shifted ? ShiftMask : 0), state.locked_group);
    for (int code = core.min; code <= core.max; ++code) {
      unsigned consumed = 0;
      KeySym sym = NoSymbol;
      if (!XkbTranslateKeyCode(xkb, static_cast<KeyCode>(code), mods, &consumed, &sym) || sym == NoSymbol) continue;
      // A Caps Lock the key's type does not use still makes its letter a capital.
      if ((mods & LockMask) && !(consumed & LockMask)) {
        KeySym lower = sym, upper = sym;
        XConvertCase(sym, &lower, &upper);
        sym = upper;
      }
      out.try_emplace(sym, Stroke{static_cast<KeyCode>(code), shifted});
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
  return out;
}

class XTestKeys final : public KeySynth {
 public:
  // The keys lent to characters go back to empty, as the keyboard had them.
  ~XTestKeys() override {
    std::lock_guard lk(d_.mu);
    if (lent_.empty() || !d_.dpy) return;
    Display* dpy = d_.dpy;
    if (auto core = read_core_map(dpy)) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      for (const auto& [code, key] : lent_)
        if (code >= core->min && code <= core->max && core->holds_only(code, key.sym))
          XChangeKeyboardMapping(dpy, code, 2, none, 1);
      XSync(dpy, False);
    }
  }

  std::expected<void, std::string> post_paste(bool terminal) override {
    std::lock_guard lk(d_.mu);
    Display* dpy = d_.get();
    if (auto ok = ready(dpy); !ok) return ok;
    const KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L);
    const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
    const KeyCode v = XKeysymToKeycode(dpy, XK_v);
    if (!ctrl || !v || (terminal && !shift)) return std::unexpected(std::string("no key code for the paste chord"));
    XTestFakeKeyEvent(dpy, ctrl, True, CurrentTime);
    if (terminal) XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
    XTestFakeKeyEvent(dpy, v, True, CurrentTime);
    XTestFakeKeyEvent(dpy, v, False, CurrentTime);
    if (terminal) XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
    XTestFakeKeyEvent(dpy, ctrl, False, CurrentTime);
    XSync(dpy, False);
    return {};
  }

  // Types the text as keys. A character the keyboard has is typed with its key, with
  // Shift held where it is on the key's second level. Any other character is put on a key
  // the keyboard leaves empty, one key per character, and stays there after the text:
  // the receiving program looks a key up when it reads the event, which may be long after
  // it was sent (a busy or stopped program), so a key is never changed while an event of
  // this text may still need it. A later text takes empty keys first, then the keys lent
  // longest ago that it does not use itself. The keys the keyboard has are never changed.
  std::expected<void, std::string> type_text(std::string_view text) override {
    std::lock_guard lk(d_.mu);
    Display* dpy = d_.get();
    if (auto ok = ready(dpy); !ok) return ok;
    auto typed = typing_keysyms(text);
    if (!typed) return std::unexpected(typed.error());
    auto core = read_core_map(dpy);
    if (!core) return std::unexpected(std::string("the X server did not give its keyboard map"));
    forget_changed_keys(*core);
    const KeyCode shift = shift_key(dpy);
    auto plan = plan_strokes(*typed, *core, reachable(dpy, *core, shift));
    if (!plan) return std::unexpected(plan.error());
    for (const auto& [code, sym] : plan->lends) {
      KeySym both[2] = {sym, sym};
      XChangeKeyboardMapping(dpy, code, 2, both, 1);
    }
    for (const Stroke& s : plan->strokes) {
      if (s.shift) XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
      XTestFakeKeyEvent(dpy, s.code, True, CurrentTime);
      XTestFakeKeyEvent(dpy, s.code, False, CurrentTime);
      if (s.shift) XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
    }
    XSync(dpy, False);
    return {};
  }

  std::expected<void, std::string> post_backspace() override {
    std::lock_guard lk(d_.mu);
    Display* dpy = d_.get();
    if (auto ok = ready(dpy); !ok) return ok;
    const KeyCode bs = XKeysymToKeycode(dpy, XK_BackSpace);
    if (!bs) return std::unexpected(std::string("no key code for BackSpace"));
    XTestFakeKeyEvent(dpy, bs, True, CurrentTime);
    XTestFakeKeyEvent(dpy, bs, False, CurrentTime);
    XSync(dpy, False);
    return {};
  }

 private:
  // A key the keyboard left empty, holding a character of ours, and the text that last
  // typed with it.
  struct LentKey {
    KeySym sym = NoSymbol;
    std::uint64_t text = 0;
  };

  static std::expected<void, std::string> ready(Display* dpy) {
    if (!dpy) return std::unexpected(std::string("cannot open the X display"));
    int ev, err, major, minor;
    if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor))
      return std::unexpected(std::string("the X display has no XTest extension"));
    return {};
  }

  // A lent key someone else changed since (a new layout) is no longer ours to change.
  void forget_changed_keys(const CoreMap& core) {
    std::erase_if(lent_, [&](const auto& entry) {
      const auto& [code, key] = entry;
      return code < core.min || code > core.max || !core.holds_only(code, key.sym);
    });
  }

  // A text's keys, and the empty or idle keys to put its missing characters on first.
  struct Plan {
    std::vector<Stroke> strokes;
    std::vector<std::pair<KeyCode, KeySym>> lends;
  };

  // The key of each keysym of a text, and the keys lent to the characters the keyboard
  // does not have: all found before any key is sent, so a text that cannot be typed whole
  // is not begun.
  std::expected<Plan, std::string> plan_strokes(const std::vector<std::uint32_t>& syms,
                                                               const CoreMap& core,
                                                               const std::map<KeySym, Stroke>& reach) {
    const std::uint64_t text = ++texts_;
    std::vector<KeySym> missing;  // in the order the text first has them
    for (const KeySym sym : syms) {
      if (auto r = reach.find(sym); r != reach.end()) {
        if (auto l = lent_.find(r->second.code); l != lent_.end()) l->second.text = text;
      } else if (std::find(missing.begin(), missing.end(), sym) == missing.end()) {
        missing.push_back(sym);
      }
    }
    std::vector<KeyCode> free;
    for (int code = core.min; code <= core.max; ++code)
      if (core.empty(code)) free.push_back(static_cast<KeyCode>(code));
    std::vector<std::pair<std::uint64_t, KeyCode>> idle;  // lent keys this text does not use, oldest first
    for (const auto& [code, key] : lent_)
      if (key.text != text) idle.emplace_back(key.text, code);
    std::sort(idle.begin(), idle.end());
    for (const auto& [last, code] : idle) free.push_back(code);
    if (missing.size() > free.size())
      return std::unexpected(fmt::format(
          "the text has {} different characters the keyboard has no key for, and only {} keys are free to type them",
          missing.size(), free.size()));

    Plan plan;
    std::map<KeySym, KeyCode> lent_now;
    for (std::size_t i = 0; i < missing.size(); ++i) {
      plan.lends.emplace_back(free[i], missing[i]);
      lent_[free[i]] = {missing[i], text};
      lent_now[missing[i]] = free[i];
    }
    plan.strokes.reserve(syms.size());
    for (const KeySym sym : syms) {
      if (auto r = reach.find(sym); r != reach.end())
        plan.strokes.push_back(r->second);
      else
        plan.strokes.push_back({lent_now.at(sym), false});
    }
    return plan;
  }

  OwnDisplay d_;
  std::map<KeyCode, LentKey> lent_;  // under d_.mu
  std::uint64_t texts_ = 0;          // under d_.mu
};

// ---- the active window ----

std::optional<unsigned long> cardinal_property(Display* dpy, Window w, const char* name, Atom type) {
  Atom actual;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  const Atom prop = XInternAtom(dpy, name, True);
  if (prop == None) return std::nullopt;
  if (XGetWindowProperty(dpy, w, prop, 0, 1, False, type, &actual, &format, &n, &after, &data) != Success) return std::nullopt;
  std::optional<unsigned long> out;
  if (data && n == 1 && format == 32) out = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return out;
}

std::optional<std::string> utf8_property(Display* dpy, Window w, const char* name) {
  Atom actual;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  const Atom prop = XInternAtom(dpy, name, True), utf8 = XInternAtom(dpy, "UTF8_STRING", True);
  if (prop == None || utf8 == None) return std::nullopt;
  if (XGetWindowProperty(dpy, w, prop, 0, 4096, False, utf8, &actual, &format, &n, &after, &data) != Success)
    return std::nullopt;
  std::optional<std::string> out;
  if (data && format == 8 && n > 0) out = std::string(reinterpret_cast<char*>(data), n);
  if (data) XFree(data);
  return out;
}

class X11Frontmost final : public FrontmostApp {
 public:
  std::optional<FrontmostInfo> frontmost() override {
    std::lock_guard lk(d_.mu);
    Display* dpy = d_.get();
    if (!dpy) return std::nullopt;
    // A window that went away between the two reads answers BadWindow; that is "none".
    auto old = XSetErrorHandler(ignore_errors);
    std::string instance;
    auto info = read(dpy, instance);
    XSync(dpy, False);
    XSetErrorHandler(old);
    // The application's name, never the window's title: a title carries document names
    // and mail subjects, which would pick the dictation mode and be kept in history.
    if (info) {
      info->name = entries_.name_for(info->app_id, instance);
      if (!info->name && base::app_paths::is_valid_utf8(info->app_id)) info->name = info->app_id;
    }
    return info;
  }

 private:
  // The class, process and program of the active window; its instance name in `instance`.
  static std::optional<FrontmostInfo> read(Display* dpy, std::string& instance) {
    auto active = cardinal_property(dpy, DefaultRootWindow(dpy), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active || *active == 0) return std::nullopt;
    const Window w = static_cast<Window>(*active);
    XClassHint hint{};
    if (!XGetClassHint(dpy, w, &hint)) return std::nullopt;
    FrontmostInfo info;
    if (hint.res_class) info.app_id = hint.res_class;
    if (hint.res_name) instance = hint.res_name;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    if (info.app_id.empty()) return std::nullopt;
    if (auto pid = cardinal_property(dpy, w, "_NET_WM_PID", XA_CARDINAL); pid && *pid > 0 && *pid < INT_MAX) {
      info.pid = static_cast<int>(*pid);
      char buf[PATH_MAX];
      const auto link = fmt::format("/proc/{}/exe", info.pid);
      if (auto n = ::readlink(link.c_str(), buf, sizeof buf); n > 0) info.path = std::string(buf, static_cast<std::size_t>(n));
    }
    return info;
  }
  OwnDisplay d_;
  DesktopEntries entries_{application_dirs()};  // under d_.mu
};

// ---- window titles ----

// One connection for the title reads, opened on first use and kept.
OwnDisplay& title_display() {
  static auto* d = new OwnDisplay;  // outlives static destruction: a late read finds it
  return *d;
}

}  // namespace

std::optional<std::vector<std::string>> x11_window_titles(std::int32_t pid, std::chrono::milliseconds budget) {
  auto& d = title_display();
  std::lock_guard lk(d.mu);
  Display* dpy = d.get();
  if (!dpy) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::vector<std::string> titles;
  const Atom list = XInternAtom(dpy, "_NET_CLIENT_LIST_STACKING", True);
  if (list == None) return titles;
  Atom actual;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), list, 0, 4096, False, XA_WINDOW, &actual, &format, &n, &after,
                         &data) != Success || !data || format != 32) {
    if (data) XFree(data);
    return titles;
  }
  std::vector<Window> windows(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
  XFree(data);
  // A window may close between the listing and the reads; that window is skipped.
  auto old = XSetErrorHandler(ignore_errors);
  for (Window w : windows) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    auto owner = cardinal_property(dpy, w, "_NET_WM_PID", XA_CARDINAL);
    if (!owner || static_cast<std::int64_t>(*owner) != pid) continue;
    if (auto title = utf8_property(dpy, w, "_NET_WM_NAME")) titles.push_back(std::move(*title));
  }
  XSync(dpy, False);
  XSetErrorHandler(old);
  return titles;
}

std::shared_ptr<Pasteboard> make_gtk_pasteboard() { return std::make_shared<GtkPasteboard>(); }
std::shared_ptr<KeySynth> make_xtest_keys() { return std::make_shared<XTestKeys>(); }
std::shared_ptr<FrontmostApp> make_x11_frontmost() { return std::make_shared<X11Frontmost>(); }

}  // namespace platform

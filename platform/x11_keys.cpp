// Keyboard input on X11: chord grabs on the root window (the global shortcuts) and
// XInput2 raw key events (the push-to-talk listener). Each runs on a display
// connection of its own, served by a thread that waits on the connection and a wake-up
// pipe, so neither depends on the toolkit's loop.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/threads.h"
#include "platform/event_tap.h"
#include "platform/global_shortcuts.h"
#include "platform/key_names.h"

namespace platform {
namespace {

constexpr std::string_view kTarget = "murmel::platform::x11_keys";

// ---- errors of our own connections ----

// Xlib reports protocol errors through one process-wide handler. Ours records the
// errors of the connections registered here (on the thread that made the request) and
// hands every other error to the handler that was installed before it.
// Never destroyed: a listener held by a static object may close its display while the
// process exits, after ordinary globals of this file are gone.
std::mutex& g_err_mu = *new std::mutex;
std::set<Display*>& g_ours = *new std::set<Display*>;
XErrorHandler g_previous = nullptr;
thread_local int t_error = 0;

int on_x_error(Display* dpy, XErrorEvent* e) {
  bool ours;
  {
    std::lock_guard lk(g_err_mu);
    ours = g_ours.contains(dpy);
  }
  if (ours) {
    if (!t_error) t_error = e->error_code;
    return 0;
  }
  return g_previous ? g_previous(dpy, e) : 0;
}

Display* open_own_display() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return nullptr;
  std::lock_guard lk(g_err_mu);
  if (g_ours.empty() && !g_previous) g_previous = XSetErrorHandler(on_x_error);
  g_ours.insert(dpy);
  return dpy;
}

void close_own_display(Display* dpy) {
  if (!dpy) return;
  {
    std::lock_guard lk(g_err_mu);
    g_ours.erase(dpy);
  }
  XCloseDisplay(dpy);
}

// Runs `requests`, waits for the server to answer them all, and returns the first
// protocol error they caused (0: none).
template <class Fn>
int checked(Display* dpy, Fn&& requests) {
  t_error = 0;
  requests();
  XSync(dpy, False);
  return std::exchange(t_error, 0);
}

// A pipe that wakes a thread waiting on a connection.
struct WakePipe {
  int fds[2] = {-1, -1};
  bool open() { return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0; }
  void wake() const {
    if (fds[1] >= 0) (void)!::write(fds[1], "x", 1);
  }
  void drain() const {
    char buf[64];
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
  }
  ~WakePipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

// Waits until the connection has data or the pipe is written; false on the pipe. The
// caller has checked that nothing is queued already.
bool wait_readable(Display* dpy, const WakePipe& wake) {
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake.fds[0], POLLIN, 0}};
  if (::poll(fds, 2, 1000) < 0) return true;
  if (fds[1].revents & POLLIN) {
    wake.drain();
    return false;
  }
  return true;
}

// ---- key codes ----

std::optional<int> number_after(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  int n = 0;
  auto rest = text.substr(prefix.size());
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) return std::nullopt;
  return n;
}

// The keysym of a W3C key-code name; NoSymbol for keys this mapping does not know.
KeySym keysym_of(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') return XK_a + (code[3] - 'A');
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') return XK_0 + (code[5] - '0');
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9')
    return XK_KP_0 + (code[6] - '0');
  if (auto f = number_after(code, "F"); f && *f >= 1 && *f <= 24) return XK_F1 + (*f - 1);
  static const std::map<std::string_view, KeySym> named = {
      {"Space", XK_space},          {"Escape", XK_Escape},         {"Enter", XK_Return},
      {"Tab", XK_Tab},              {"Backspace", XK_BackSpace},   {"Delete", XK_Delete},
      {"Insert", XK_Insert},        {"Home", XK_Home},             {"End", XK_End},
      {"PageUp", XK_Prior},         {"PageDown", XK_Next},         {"ArrowUp", XK_Up},
      {"ArrowDown", XK_Down},       {"ArrowLeft", XK_Left},        {"ArrowRight", XK_Right},
      {"Minus", XK_minus},          {"Equal", XK_equal},           {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright}, {"Backslash", XK_backslash}, {"Semicolon", XK_semicolon},
      {"Quote", XK_apostrophe},     {"Backquote", XK_grave},       {"Comma", XK_comma},
      {"Period", XK_period},        {"Slash", XK_slash},           {"CapsLock", XK_Caps_Lock},
      {"NumLock", XK_Num_Lock},     {"ScrollLock", XK_Scroll_Lock}, {"Pause", XK_Pause},
      {"PrintScreen", XK_Print},    {"ContextMenu", XK_Menu},      {"NumpadAdd", XK_KP_Add},
      {"NumpadSubtract", XK_KP_Subtract}, {"NumpadMultiply", XK_KP_Multiply}, {"NumpadDivide", XK_KP_Divide},
      {"NumpadDecimal", XK_KP_Decimal}, {"NumpadEnter", XK_KP_Enter}, {"NumpadEqual", XK_KP_Equal},
  };
  auto it = named.find(code);
  return it == named.end() ? NoSymbol : it->second;
}

unsigned modifier_mask(const KeyChord& c) {
  return (c.ctrl ? ControlMask : 0) | (c.alt ? Mod1Mask : 0) | (c.shift ? ShiftMask : 0) | (c.super ? Mod4Mask : 0);
}

constexpr unsigned kChordMods = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;

// The modifier bit that Num Lock sets on this keyboard (Mod2 when it cannot be told).
unsigned num_lock_mask(Display* dpy) {
  unsigned mask = Mod2Mask;
  const KeyCode num = XKeysymToKeycode(dpy, XK_Num_Lock);
  if (XModifierKeymap* map = XGetModifierMapping(dpy)) {
    for (int m = 0; m < 8 && num; ++m)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (map->modifiermap[m * map->max_keypermod + k] == num) mask = 1u << m;
    XFreeModifiermap(map);
  }
  return mask;
}

std::string chord_text(const KeyChord& c) {
  return fmt::format("{}{}{}{}{}", c.ctrl ? "Ctrl+" : "", c.alt ? "Alt+" : "", c.shift ? "Shift+" : "",
                     c.super ? "Super+" : "", c.code);
}

// ---- global shortcuts ----

class X11Shortcuts final : public GlobalShortcuts, public std::enable_shared_from_this<X11Shortcuts> {
 public:
  X11Shortcuts(Display* dpy, std::function<void(std::function<void()>)> post) : dpy_(dpy), post_(std::move(post)) {
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy_, True, &supported);
    lock_mask_ = num_lock_mask(dpy_);
    XSelectInput(dpy_, DefaultRootWindow(dpy_), KeyPressMask | KeyReleaseMask);
    XFlush(dpy_);
  }
  ~X11Shortcuts() override {
    stop_.store(true);
    wake_.wake();
    if (thread_.joinable()) thread_.join();
    close_own_display(dpy_);
  }

  bool start() {
    if (!wake_.open()) return false;
    try {
      thread_ = base::spawn_named("tv-x11-chords", [this] { serve(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  std::expected<void, std::string> register_chord(const KeyChord& chord) override {
    std::lock_guard lk(mu_);
    const KeyCode code = keycode(chord);
    if (!code) return std::unexpected(fmt::format("{} has no key on this keyboard", chord_text(chord)));
    if (grabbed_.contains({code, modifier_mask(chord)})) return {};
    if (int err = grab(code, modifier_mask(chord))) {
      ungrab(code, modifier_mask(chord));
      if (err == BadAccess) return std::unexpected(std::string(kChordTakenText));
      return std::unexpected(fmt::format("{} could not be grabbed (X error {})", chord_text(chord), err));
    }
    grabbed_[{code, modifier_mask(chord)}] = chord;
    return {};
  }

  std::expected<void, std::string> unregister_chord(const KeyChord& chord) override {
    std::lock_guard lk(mu_);
    const KeyCode code = keycode(chord);
    auto it = grabbed_.find({code, modifier_mask(chord)});
    if (!code || it == grabbed_.end()) return std::unexpected(fmt::format("{} is not registered", chord_text(chord)));
    ungrab(code, modifier_mask(chord));
    grabbed_.erase(it);
    down_.erase(code);
    return {};
  }

  bool is_registered(const KeyChord& chord) override {
    std::lock_guard lk(mu_);
    const KeyCode code = keycode(chord);
    return code && grabbed_.contains({code, modifier_mask(chord)});
  }

  std::optional<std::string> probe(const KeyChord& chord) override {
    std::lock_guard lk(mu_);
    const KeyCode code = keycode(chord);
    if (!code) return std::nullopt;
    const unsigned mods = modifier_mask(chord);
    if (grabbed_.contains({code, mods})) return std::nullopt;  // ours already
    const int err = grab(code, mods);
    ungrab(code, mods);
    if (!err) return std::nullopt;
    if (err == BadAccess) return std::string(kChordTakenText);
    return fmt::format("exclusive key grab failed, X error {}", err);
  }

  void set_handler(std::function<void(const KeyChord&, ChordState)> handler) override {
    std::lock_guard lk(handler_mu_);
    handler_ = std::move(handler);
  }

 private:
  KeyCode keycode(const KeyChord& c) {
    const KeySym sym = keysym_of(c.code);
    return sym == NoSymbol ? 0 : XKeysymToKeycode(dpy_, sym);
  }
  // All four lock variants, so Caps Lock and Num Lock do not hide the chord.
  int grab(KeyCode code, unsigned mods) {
    wake_.wake();
    return checked(dpy_, [&] {
      for (unsigned extra : {0u, unsigned(LockMask), lock_mask_, LockMask | lock_mask_})
        XGrabKey(dpy_, code, mods | extra, DefaultRootWindow(dpy_), False, GrabModeAsync, GrabModeAsync);
    });
  }
  void ungrab(KeyCode code, unsigned mods) {
    (void)checked(dpy_, [&] {
      for (unsigned extra : {0u, unsigned(LockMask), lock_mask_, LockMask | lock_mask_})
        XUngrabKey(dpy_, code, mods | extra, DefaultRootWindow(dpy_));
    });
  }

  void deliver(const KeyChord& chord, ChordState state) {
    std::function<void(const KeyChord&, ChordState)> handler;
    {
      std::lock_guard lk(handler_mu_);
      handler = handler_;
    }
    if (!handler) return;
    post_([handler, chord, state] { handler(chord, state); });
  }

  void serve() {
    while (!stop_.load()) {
      bool queued;
      {
        std::lock_guard lk(mu_);
        queued = XPending(dpy_) > 0;
      }
      // Requests on other threads may have read events into the queue: they wake us.
      if (!queued && !wait_readable(dpy_, wake_)) continue;
      std::vector<std::pair<KeyChord, ChordState>> edges;
      {
        std::lock_guard lk(mu_);
        while (XPending(dpy_) > 0) {
          XEvent ev;
          XNextEvent(dpy_, &ev);
          if (ev.type != KeyPress && ev.type != KeyRelease) continue;
          const KeyCode code = static_cast<KeyCode>(ev.xkey.keycode);
          if (ev.type == KeyPress) {
            auto it = grabbed_.find({code, ev.xkey.state & kChordMods});
            // A press of a chord that is already down is the key repeating.
            if (it == grabbed_.end() || !down_.insert(code).second) continue;
            edges.emplace_back(it->second, ChordState::Pressed);
          } else if (down_.erase(code)) {
            for (const auto& [key, chord] : grabbed_)
              if (key.first == code && key.second == (ev.xkey.state & kChordMods)) {
                edges.emplace_back(chord, ChordState::Released);
                goto next;
              }
            for (const auto& [key, chord] : grabbed_)
              if (key.first == code) {
                edges.emplace_back(chord, ChordState::Released);
                break;
              }
          next:;
          }
        }
      }
      for (const auto& [chord, state] : edges) deliver(chord, state);
    }
  }

  Display* dpy_;
  std::function<void(std::function<void()>)> post_;
  std::mutex mu_;  // the connection and the tables below
  std::map<std::pair<KeyCode, unsigned>, KeyChord> grabbed_;
  std::set<KeyCode> down_;
  unsigned lock_mask_ = Mod2Mask;
  std::mutex handler_mu_;
  std::function<void(const KeyChord&, ChordState)> handler_;
  WakePipe wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- the push-to-talk listener ----

class X11Tap final : public EventTap {
 public:
  ~X11Tap() override {
    close_own_display(dpy_);
    close_own_display(query_);
  }

  std::expected<TapHandle, TapCreateError> create(TapCallback callback) override {
    std::lock_guard lk(mu_);
    if (!dpy_ && !connect()) return std::unexpected(TapCreateError::NoTap);
    if (!selected_) {
      XIEventMask mask;
      unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
      XISetMask(bits, XI_RawKeyPress);
      XISetMask(bits, XI_RawKeyRelease);
      mask.deviceid = XIAllMasterDevices;
      mask.mask_len = sizeof bits;
      mask.mask = bits;
      if (checked(dpy_, [&] { XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1); }))
        return std::unexpected(TapCreateError::NoTap);
      selected_ = true;
    }
    if (wake_.fds[0] < 0 && !wake_.open()) return std::unexpected(TapCreateError::NoSource);
    const TapHandle h = ++next_;
    taps_[h] = {std::move(callback), true};
    live_ = h;
    return h;
  }
  void enable(TapHandle tap, bool on) override {
    std::lock_guard lk(mu_);
    if (auto it = taps_.find(tap); it != taps_.end()) it->second.enabled = on;
  }
  bool is_enabled(TapHandle tap) override {
    std::lock_guard lk(mu_);
    auto it = taps_.find(tap);
    return it != taps_.end() && it->second.enabled && it->second.callback;
  }
  void invalidate(TapHandle tap) override {
    std::lock_guard lk(mu_);
    if (auto it = taps_.find(tap); it != taps_.end()) it->second.callback = nullptr;
  }
  void release(TapHandle tap) override {
    std::lock_guard lk(mu_);
    taps_.erase(tap);
  }

  void run_loop() override {
    Display* dpy;
    {
      std::lock_guard lk(mu_);
      dpy = dpy_;
    }
    if (!dpy) return;
    while (!stop_.load()) {
      if (XPending(dpy) == 0 && !wait_readable(dpy, wake_)) continue;
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        XGenericEventCookie* cookie = &ev.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != xi_opcode_ || !XGetEventData(dpy, cookie)) continue;
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
          const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
          handle_key(raw->detail, cookie->evtype == XI_RawKeyPress, (raw->flags & XIKeyRepeat) != 0);
        }
        XFreeEventData(dpy, cookie);
      }
    }
  }
  void stop() override {
    stop_.store(true);
    wake_.wake();
  }

  std::uint64_t hardware_flags() override {
    std::lock_guard lk(query_mu_);
    if (!query_) query_ = open_own_display();
    if (!query_) return 0;
    char keys[32] = {};
    XQueryKeymap(query_, keys);
    std::uint64_t flags = 0;
    for (int code = 8; code < 256; ++code)
      if (keys[code / 8] & (1 << (code % 8))) flags |= bits_[code];
    return flags;
  }

 private:
  bool connect() {
    dpy_ = open_own_display();
    if (!dpy_) return false;
    int event, error, major = 2, minor = 0;
    if (!XQueryExtension(dpy_, "XInputExtension", &xi_opcode_, &event, &error) ||
        XIQueryVersion(dpy_, &major, &minor) != Success) {
      close_own_display(dpy_);
      dpy_ = nullptr;
      return false;
    }
    // Which flag bit each key sets: the push-to-talk key, and the modifier map's rows.
    if (XModifierKeymap* map = XGetModifierMapping(dpy_)) {
      const std::array<std::pair<int, std::uint64_t>, 4> rows = {{{ShiftMapIndex, kTapFlagShift},
                                                                   {ControlMapIndex, kTapFlagControl},
                                                                   {Mod1MapIndex, kTapFlagOption},
                                                                   {Mod4MapIndex, kTapFlagCommand}}};
      for (auto [row, bit] : rows)
        for (int k = 0; k < map->max_keypermod; ++k)
          if (KeyCode c = map->modifiermap[row * map->max_keypermod + k]) bits_[c] |= bit;
      XFreeModifiermap(map);
    }
    resolve_ptt();
    // Keys already down when the listener starts count as held.
    char keys[32] = {};
    XQueryKeymap(dpy_, keys);
    for (int code = 8; code < 256; ++code)
      if (keys[code / 8] & (1 << (code % 8))) held_.set(code);
    return true;
  }

  // The key chosen in Settings may change while the listener runs: the code that sets
  // the push-to-talk bit follows it.
  void resolve_ptt() {
    ptt_generation_ = keys::ptt_keysym_generation();
    if (ptt_code_) bits_[ptt_code_] &= ~kTapFlagFn;
    const std::string name = keys::ptt_keysym();
    KeySym ptt = XStringToKeysym(name.c_str());
    if (ptt == NoSymbol) ptt = XK_Control_R;
    ptt_code_ = XKeysymToKeycode(dpy_, ptt);
    // The Right Alt key is AltGr on many layouts, which map no Alt_R at all: the same
    // key, under its other name.
    if (!ptt_code_ && ptt == XK_Alt_R) ptt_code_ = XKeysymToKeycode(dpy_, XK_ISO_Level3_Shift);
    if (ptt_code_) bits_[ptt_code_] |= kTapFlagFn;
    base::logging::info(kTarget, "push-to-talk key: {} (keycode {})", XKeysymToString(ptt) ? XKeysymToString(ptt) : "?",
                        static_cast<int>(ptt_code_));
  }

  void handle_key(int code, bool press, bool repeat) {
    if (code < 0 || code > 255 || repeat) return;
    if (keys::ptt_keysym_generation() != ptt_generation_) resolve_ptt();
    const bool modifier = bits_[code] != 0;
    if (press)
      held_.set(code);
    else
      held_.reset(code);
    TapEvent ev;
    ev.keycode = code;
    ev.modifier_key = modifier;
    for (int c = 0; c < 256; ++c)
      if (held_.test(c)) ev.flags |= bits_[c];
    if (modifier)
      ev.type = TapEvent::Type::FlagsChanged;
    else if (press)
      ev.type = TapEvent::Type::KeyDown;
    else
      return;  // the release of a key that types tells the listener nothing
    TapCallback cb;
    {
      std::lock_guard lk(mu_);
      auto it = taps_.find(live_);
      if (it == taps_.end() || !it->second.enabled) return;
      cb = it->second.callback;
    }
    if (cb) cb(ev);
  }

  struct Tap {
    TapCallback callback;
    bool enabled = false;
  };
  std::mutex mu_;
  Display* dpy_ = nullptr;
  int xi_opcode_ = 0;
  bool selected_ = false;
  std::map<TapHandle, Tap> taps_;
  TapHandle next_ = 0, live_ = 0;
  KeyCode ptt_code_ = 0;
  std::uint64_t ptt_generation_ = 0;
  // Atomic: hardware_flags() reads them from another thread while the listener
  // re-resolves the push-to-talk key.
  std::array<std::atomic<std::uint64_t>, 256> bits_{};
  std::bitset<256> held_;
  WakePipe wake_;
  std::atomic<bool> stop_{false};
  std::mutex query_mu_;
  Display* query_ = nullptr;
};

}  // namespace

std::shared_ptr<GlobalShortcuts> make_x11_global_shortcuts(std::function<void(std::function<void()>)> post) {
  Display* dpy = open_own_display();
  if (!dpy) return nullptr;
  auto s = std::make_shared<X11Shortcuts>(dpy, std::move(post));
  if (!s->start()) {
    base::logging::warn(kTarget, "global shortcuts: the key thread could not be started");
    return nullptr;
  }
  return s;
}

std::shared_ptr<EventTap> make_x11_event_tap() { return std::make_shared<X11Tap>(); }

namespace keys {

std::optional<std::string> keysym_of_recorded_key(std::string_view code, std::string_view key) {
  // Modifier keys are hold keys too; the chord table leaves them out.
  static const std::map<std::string_view, std::string_view> modifiers = {
      {"ControlRight", "Control_R"}, {"ControlLeft", "Control_L"}, {"AltLeft", "Alt_L"},
      {"ShiftRight", "Shift_R"},     {"ShiftLeft", "Shift_L"},     {"MetaRight", "Super_R"},
      {"MetaLeft", "Super_L"},       {"OSRight", "Super_R"},       {"OSLeft", "Super_L"},
  };
  if (code == "AltRight") return std::string(key == "AltGraph" ? "ISO_Level3_Shift" : "Alt_R");
  if (auto it = modifiers.find(code); it != modifiers.end()) return std::string(it->second);
  const KeySym sym = keysym_of(code);
  const char* name = sym == NoSymbol ? nullptr : XKeysymToString(sym);
  if (!name) return std::nullopt;
  return std::string(name);
}

unsigned long keysym_value(std::string_view keysym) {
  return keysym.empty() ? 0 : XStringToKeysym(std::string(keysym).c_str());
}

bool keysym_known(std::string_view keysym) { return keysym_value(keysym) != NoSymbol; }

}  // namespace keys

unsigned long keysym_of_code(std::string_view code) {
  const KeySym sym = keysym_of(code);
  return sym == NoSymbol ? 0 : static_cast<unsigned long>(sym);
}

}  // namespace platform

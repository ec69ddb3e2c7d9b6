#include "platform/wayland_keyboard.h"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace platform {
namespace {

constexpr std::uint32_t kShiftMask = 1u << 0;    // the core Shift modifier
constexpr std::uint32_t kControlMask = 1u << 2;  // the core Control modifier
constexpr std::uint32_t kKeyReleased = 0;        // wl_keyboard's key_state
constexpr std::uint32_t kKeyPressed = 1;
constexpr std::size_t kKeysPerTrip = 128;

// Decodes one UTF-8 character at `at`, moving past it; 0 with `bad` set on an invalid
// sequence.
char32_t next_char(std::string_view s, std::size_t& at, bool& bad) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || at + len > s.size()) {
    bad = true;
    return 0;
  }
  char32_t c = len == 1 ? b0 : b0 & (0x7f >> len);
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xc0) != 0x80) {
      bad = true;
      return 0;
    }
    c = (c << 6) | (b & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
    bad = true;
    return 0;
  }
  at += len;
  return c;
}

std::string keysym_name(xkb_keysym_t sym) {
  char buf[64];
  const int n = xkb_keysym_get_name(sym, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : fmt::format("0x{:x}", sym);
}

// The keymap text with one key per symbol (the first on keycode 9, evdev 1); modifier
// keys named in `modifiers` ("Control", "Shift") are mapped to them.
std::string keymap_text(const std::vector<xkb_keysym_t>& syms,
                        const std::vector<std::pair<std::string, std::size_t>>& modifiers = {}) {
  std::string out = "xkb_keymap {\nxkb_keycodes \"murmel\" {\nminimum = 8;\n";
  out += fmt::format("maximum = {};\n", syms.size() + 9);
  for (std::size_t i = 0; i < syms.size(); ++i) out += fmt::format("<K{}> = {};\n", i + 1, i + 9);
  out += "};\nxkb_types \"murmel\" { include \"complete\" };\nxkb_compatibility \"murmel\" { include \"complete\" };\n";
  out += "xkb_symbols \"murmel\" {\n";
  for (std::size_t i = 0; i < syms.size(); ++i) out += fmt::format("key <K{}> {{[ {} ]}};\n", i + 1, keysym_name(syms[i]));
  for (const auto& [mod, index] : modifiers) out += fmt::format("modifier_map {} {{ <K{}> }};\n", mod, index + 1);
  out += "};\n};\n";
  return out;
}

std::uint32_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// One connection to the compositor with its seat and virtual keyboard, let go on exit.
struct Connection {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
  zwp_virtual_keyboard_v1* keyboard = nullptr;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
    if (manager) zwp_virtual_keyboard_manager_v1_destroy(manager);
    if (seat) wl_seat_destroy(seat);
    if (registry) wl_registry_destroy(registry);
    if (display) {
      wl_display_roundtrip(display);
      wl_display_disconnect(display);
    }
  }

  static void global(void* data, wl_registry* registry, std::uint32_t id, const char* iface, std::uint32_t) {
    auto* c = static_cast<Connection*>(data);
    if (std::strcmp(iface, wl_seat_interface.name) == 0 && !c->seat)
      c->seat = static_cast<wl_seat*>(wl_registry_bind(registry, id, &wl_seat_interface, 1));
    else if (std::strcmp(iface, zwp_virtual_keyboard_manager_v1_interface.name) == 0 && !c->manager)
      c->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
          wl_registry_bind(registry, id, &zwp_virtual_keyboard_manager_v1_interface, 1));
  }
  static void global_remove(void*, wl_registry*, std::uint32_t) {}

  // Connects and reads the registry; an error when there is no compositor.
  std::expected<void, std::string> open() {
    display = wl_display_connect(nullptr);
    if (!display) return std::unexpected(std::string("the Wayland compositor cannot be reached (WAYLAND_DISPLAY)"));
    static const wl_registry_listener listener = {&Connection::global, &Connection::global_remove};
    registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, this);
    if (wl_display_roundtrip(display) < 0) return std::unexpected(std::string("the Wayland compositor hung up"));
    return {};
  }

  std::expected<void, std::string> checked(std::string_view what) {
    if (wl_display_roundtrip(display) >= 0) return {};
    const int err = wl_display_get_error(display);
    return std::unexpected(fmt::format("the compositor refused the virtual keyboard's {} ({})", what, std::strerror(err)));
  }

  std::expected<void, std::string> keyboard_ready() {
    if (auto r = open(); !r) return r;
    if (!manager)
      return std::unexpected(std::string("the compositor offers no virtual keyboard (zwp_virtual_keyboard_manager_v1)"));
    if (!seat) return std::unexpected(std::string("the compositor offers no seat for a keyboard"));
    keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager, seat);
    return checked("creation");
  }

  std::expected<void, std::string> upload(const std::string& xkb) {
    const int fd = memfd_create("murmel-keymap", MFD_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("no memory file for the keymap ({})", std::strerror(errno)));
    // The compositor maps the size given, the terminating NUL included.
    const std::size_t size = xkb.size() + 1;
    std::size_t done = 0;
    while (done < size) {
      const auto n = ::write(fd, xkb.c_str() + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(fmt::format("the keymap could not be written ({})", std::strerror(e)));
      }
      done += static_cast<std::size_t>(n);
    }
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<std::uint32_t>(size));
    auto r = checked("keymap");
    ::close(fd);
    return r;
  }

  // A press and a release with a short gap each, so that the focused client sees every
  // key as its own stroke.
  std::expected<void, std::string> stroke(std::uint32_t key) {
    zwp_virtual_keyboard_v1_key(keyboard, now_ms(), key, kKeyPressed);
    if (auto r = checked("key"); !r) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    zwp_virtual_keyboard_v1_key(keyboard, now_ms(), key, kKeyReleased);
    if (auto r = checked("key"); !r) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return {};
  }
};

// The keymap the paste chord and Backspace are sent with: the desktop's usual one (the
// XKB_DEFAULT_* layout, else the system's), with each key where a physical keyboard has
// it. GTK 3 matches its key bindings (Ctrl+V pastes) by the keycodes of the first keymap
// it was given and never looks again, so a chord whose V sits on another keycode is
// taken as plain keys and nothing is pasted. Keys are evdev codes.
struct ChordKeymap {
  std::string xkb;
  std::uint32_t control = 1, shift = 2, v = 3, backspace = 4;
  std::uint32_t control_mask = kControlMask, shift_mask = kShiftMask;
};

ChordKeymap small_chord_keymap() {
  ChordKeymap m;
  m.xkb = keymap_text({XKB_KEY_Control_L, XKB_KEY_Shift_L, XKB_KEY_v, XKB_KEY_BackSpace}, {{"Control", 0}, {"Shift", 1}});
  return m;
}

ChordKeymap build_chord_keymap() {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (!ctx) return small_chord_keymap();
  xkb_keymap* km = xkb_keymap_new_from_names(ctx, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
  ChordKeymap m;
  std::uint32_t found[4] = {0, 0, 0, 0};
  const xkb_keysym_t wanted[4] = {XKB_KEY_Control_L, XKB_KEY_Shift_L, XKB_KEY_v, XKB_KEY_BackSpace};
  if (km) {
    for (xkb_keycode_t code = xkb_keymap_min_keycode(km); code <= xkb_keymap_max_keycode(km); ++code) {
      const xkb_keysym_t* syms = nullptr;
      const int n = xkb_keymap_key_get_syms_by_level(km, code, 0, 0, &syms);
      for (int i = 0; i < n; ++i)
        for (int w = 0; w < 4; ++w)
          if (syms[i] == wanted[w] && !found[w] && code >= 8) found[w] = code - 8;
    }
    const auto ctrl = xkb_keymap_mod_get_index(km, XKB_MOD_NAME_CTRL);
    const auto shift = xkb_keymap_mod_get_index(km, XKB_MOD_NAME_SHIFT);
    if (found[0] && found[1] && found[2] && found[3] && ctrl != XKB_MOD_INVALID && shift != XKB_MOD_INVALID) {
      if (char* text = xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1)) {
        m.xkb = text;
        std::free(text);
      }
      m.control = found[0];
      m.shift = found[1];
      m.v = found[2];
      m.backspace = found[3];
      m.control_mask = 1u << ctrl;
      m.shift_mask = 1u << shift;
    }
    xkb_keymap_unref(km);
  }
  xkb_context_unref(ctx);
  // No keyboard data on this system: a keymap of our own, which still pastes where the
  // application reads its keys by symbol.
  return m.xkb.empty() ? small_chord_keymap() : m;
}

const ChordKeymap& chord_keymap() {
  static const ChordKeymap map = build_chord_keymap();
  return map;
}

// The keyboard is made once and kept while the program runs. A seat whose only keyboards
// are virtual loses its keyboard capability whenever the last of them goes; every client
// then has to bind a new wl_keyboard once one comes back, and keys the compositor sends
// before a busy client has done so are dropped. A keyboard made per text lost the first
// keys of a take that way, so it comes and goes only with the program (or when the
// compositor drops the connection).
class VirtualKeyboardKeys final : public KeySynth {
 public:
  explicit VirtualKeyboardKeys(bool types_text) : types_text_(types_text) {
    std::lock_guard lk(mu_);
    (void)keyboard();  // no compositor yet: the first call connects and says why it cannot
  }

  bool types_text() const override { return types_text_; }

  std::expected<void, std::string> type_text(std::string_view text) override {
    auto maps = typing_keymaps(text);
    if (!maps) return std::unexpected(maps.error());
    std::lock_guard lk(mu_);
    return on_keyboard([&](Connection* c) -> std::expected<void, std::string> {
      // The keys of one keymap go out together and are checked once: the compositor keeps
      // their order, and waiting on each one made a long text take seconds.
      for (const auto& map : *maps) {
        if (auto r = c->upload(map.xkb); !r) return r;
        const std::uint32_t at = now_ms();
        std::size_t sent = 0;
        for (auto key : map.keys) {
          zwp_virtual_keyboard_v1_key(c->keyboard, at, key, kKeyPressed);
          zwp_virtual_keyboard_v1_key(c->keyboard, at, key, kKeyReleased);
          // A round trip now and then keeps the socket's buffer from filling.
          if (++sent % kKeysPerTrip == 0)
            if (auto r = c->checked("keys"); !r) return r;
        }
        if (auto r = c->checked("keys"); !r) return r;
      }
      return {};
    });
  }

  std::expected<void, std::string> post_paste(bool terminal) override {
    const auto& map = chord_keymap();
    std::lock_guard lk(mu_);
    return on_keyboard([&](Connection* c) -> std::expected<void, std::string> {
      if (auto r = c->upload(map.xkb); !r) return r;
      const std::uint32_t mods = map.control_mask | (terminal ? map.shift_mask : 0);
      zwp_virtual_keyboard_v1_key(c->keyboard, now_ms(), map.control, kKeyPressed);
      if (terminal) zwp_virtual_keyboard_v1_key(c->keyboard, now_ms(), map.shift, kKeyPressed);
      zwp_virtual_keyboard_v1_modifiers(c->keyboard, mods, 0, 0, 0);
      if (auto r = c->stroke(map.v); !r) return r;
      if (terminal) zwp_virtual_keyboard_v1_key(c->keyboard, now_ms(), map.shift, kKeyReleased);
      zwp_virtual_keyboard_v1_key(c->keyboard, now_ms(), map.control, kKeyReleased);
      zwp_virtual_keyboard_v1_modifiers(c->keyboard, 0, 0, 0, 0);
      return c->checked("key");
    });
  }

  std::expected<void, std::string> post_backspace() override {
    const auto& map = chord_keymap();
    std::lock_guard lk(mu_);
    return on_keyboard([&](Connection* c) -> std::expected<void, std::string> {
      if (auto r = c->upload(map.xkb); !r) return r;
      return c->stroke(map.backspace);
    });
  }

 private:
  // The kept keyboard, or a new one where there is none yet or the compositor has hung
  // up on the old one (it restarted, or refused a request). Called with mu_ held.
  std::expected<Connection*, std::string> keyboard() {
    if (conn_ && wl_display_roundtrip(conn_->display) >= 0) return conn_.get();
    conn_.reset();
    auto c = std::make_unique<Connection>();
    if (auto r = c->keyboard_ready(); !r) return std::unexpected(r.error());
    conn_ = std::move(c);
    return conn_.get();
  }

  // Runs `use` on the kept keyboard. A failed call leaves the connection in an unknown
  // state: the next one starts afresh. Called with mu_ held.
  template <class Use>
  std::expected<void, std::string> on_keyboard(Use&& use) {
    auto c = keyboard();
    if (!c) return std::unexpected(c.error());
    auto r = use(*c);
    if (!r) conn_.reset();
    return r;
  }

  const bool types_text_;
  std::mutex mu_;  // one typing at a time: two would mix their keymaps
  std::unique_ptr<Connection> conn_;
};

}  // namespace

std::expected<std::vector<std::uint32_t>, std::string> typing_keysyms(std::string_view utf8) {
  std::vector<std::uint32_t> out;
  for (std::size_t at = 0; at < utf8.size();) {
    const std::size_t start = at;
    bool bad = false;
    const char32_t c = next_char(utf8, at, bad);
    if (bad) return std::unexpected(fmt::format("the text is not valid UTF-8 at byte {}", start));
    if (c == U'\r') continue;
    xkb_keysym_t sym = c == U'\n' ? XKB_KEY_Return : c == U'\t' ? XKB_KEY_Tab : XKB_KEY_NoSymbol;
    if (sym == XKB_KEY_NoSymbol && c >= 0x20 && c != 0x7f && !(c >= 0x80 && c < 0xa0))
      sym = xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
    if (sym == XKB_KEY_NoSymbol)
      return std::unexpected(fmt::format("U+{:04X} cannot be typed as a key", static_cast<std::uint32_t>(c)));
    out.push_back(sym);
  }
  return out;
}

std::expected<std::vector<TypingKeymap>, std::string> typing_keymaps(std::string_view utf8, std::size_t max_keys) {
  if (max_keys == 0) max_keys = 1;
  auto all = typing_keysyms(utf8);
  if (!all) return std::unexpected(all.error());
  std::vector<TypingKeymap> out;
  std::vector<xkb_keysym_t> syms;  // of the keymap being filled
  std::vector<std::uint32_t> keys;
  auto finish = [&] {
    if (keys.empty()) return;
    out.push_back({keymap_text(syms), std::move(keys)});
    syms.clear();
    keys.clear();
  };
  for (const auto sym : *all) {
    auto it = std::find(syms.begin(), syms.end(), sym);
    if (it == syms.end()) {
      if (syms.size() == max_keys) finish();
      syms.push_back(sym);
      it = syms.end() - 1;
    }
    keys.push_back(static_cast<std::uint32_t>(it - syms.begin()) + 1);
  }
  finish();
  return out;
}

bool wayland_offers_virtual_keyboard() {
  Connection c;
  return c.open().has_value() && c.manager != nullptr;
}

std::shared_ptr<KeySynth> make_virtual_keyboard_keys(bool types_text) {
  return std::make_shared<VirtualKeyboardKeys>(types_text);
}

}  // namespace platform

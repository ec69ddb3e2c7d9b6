#include "platform/portal_desktop.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/fsutil.h"
#include "base/logging.h"
#include "platform/portal_connection.h"
#include "platform/wayland_keyboard.h"

// The RemoteDesktop portal: its keyboard types the paste chord, or the text itself.
namespace platform {

using namespace portal;

namespace {

// Keysyms of the paste chord.
constexpr int kControlL = 0xffe3;
constexpr int kShiftL = 0xffe1;
constexpr int kLetterV = 0x0076;
constexpr int kBackSpace = 0xff08;
constexpr std::uint32_t kReturn = 0xff0d;
constexpr std::uint32_t kTab = 0xff09;

class PortalKeySynth final : public KeySynth {
 public:
  PortalKeySynth(std::filesystem::path token_file, bool type_keysyms)
      : token_file_(std::move(token_file)), type_keysyms_(type_keysyms) {
    auto conn = PortalConnection::open();
    if (!conn) {
      set_state(State::Failed, conn.error());
      return;
    }
    conn_ = *conn;
    // Started on the portal's thread: the desktop may ask the user first.
    conn_->schedule([this] { start(); });
  }
  ~PortalKeySynth() override {
    if (!conn_) return;
    conn_->run([this] { conn_->close_session(session_); });
    conn_.reset();
  }

  std::expected<void, std::string> post_paste(bool terminal) override {
    std::vector<int> down = {kControlL};
    if (terminal) down.push_back(kShiftL);
    down.push_back(kLetterV);
    return press(down);
  }
  std::expected<void, std::string> post_backspace() override { return press({kBackSpace}); }

  bool types_text() const override { return type_keysyms_; }
  // Each character as its key symbol, pressed and released in turn: the desktop finds
  // the key for it. Where a window without the keyboard focus cannot own the clipboard
  // (KDE Plasma), this is how the text reaches the window that has it.
  std::expected<void, std::string> type_text(std::string_view text) override {
    auto syms = typing_keysyms(text);
    if (!syms) return std::unexpected(syms.error());
    // The desktop drops, without a word, a key symbol its layout has no key for (KWin
    // does): only what every layout types is sent, and a text with anything else is
    // left whole for the copy card instead of arriving with holes.
    for (const auto sym : *syms) {
      const bool plain = (sym >= 0x20 && sym <= 0x7e) || sym == kReturn || sym == kTab;
      if (!plain)
        return std::unexpected(fmt::format(
            "U+{:04X} may not be on the desktop's keyboard layout, which drops keys it lacks",
            sym >= 0x01000000 ? sym - 0x01000000 : sym));
    }
    if (auto r = ready(); !r) return r;
    std::expected<void, std::string> out;
    conn_->run([&] {
      for (const auto sym : *syms) {
        if (!send(static_cast<int>(sym), true, out)) return;
        if (!send(static_cast<int>(sym), false, out)) return;
      }
    });
    return out;
  }

  std::expected<void, std::string> ready() {
    std::unique_lock lk(mu_);
    // A paste right after start-up waits briefly for a start that needs no dialog.
    cv_.wait_for(lk, std::chrono::seconds(3), [&] { return state_ != State::Starting; });
    if (state_ == State::Started) return {};
    if (state_ == State::Starting)
      return std::unexpected(std::string("the desktop has not yet allowed Murmel to type into other applications"));
    return std::unexpected(why_);
  }

 private:
  enum class State { Starting, Started, Failed };

  void set_state(State s, std::string why = {}) {
    std::lock_guard lk(mu_);
    state_ = s;
    why_ = std::move(why);
    cv_.notify_all();
  }

  std::optional<std::string> stored_token() const {
    std::error_code ec;
    if (token_file_.empty() || !std::filesystem::exists(token_file_, ec)) return std::nullopt;
    auto text = base::fsutil::read_file(token_file_);
    if (!text || text->empty() || text->size() > 256) return std::nullopt;
    std::string t = *text;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
  }

  // Portal thread.
  void start() {
    const std::uint32_t version = conn_->version(kRemoteIface);
    if (version == 0) {
      set_state(State::Failed, "the desktop portal has no RemoteDesktop service");
      return;
    }
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
    std::string token = new_token("rd");
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&opts, "{sv}", "session_handle_token", g_variant_new_string(new_token("rds").c_str()));
    auto created = conn_->request(kRemoteIface, "CreateSession", g_variant_new("(a{sv})", &opts), token, 30);
    const gchar* handle = nullptr;
    if (!created || !g_variant_lookup(created->get(), "session_handle", "&s", &handle) || !handle) {
      set_state(State::Failed, "the desktop did not open a typing session: " +
                                   (created ? std::string("no session in the answer") : created.error()));
      return;
    }
    session_ = handle;
    GVariantBuilder sel;
    g_variant_builder_init(&sel, G_VARIANT_TYPE_VARDICT);
    token = new_token("rdsel");
    g_variant_builder_add(&sel, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&sel, "{sv}", "types", g_variant_new_uint32(1));  // the keyboard
    // Consent kept by the desktop: persist until revoked, handed back next time. Portals
    // before version 2 keep none; they ask at each start.
    if (version >= 2) {
      g_variant_builder_add(&sel, "{sv}", "persist_mode", g_variant_new_uint32(2));
      if (auto kept = stored_token())
        g_variant_builder_add(&sel, "{sv}", "restore_token", g_variant_new_string(kept->c_str()));
    }
    auto selected = conn_->request(kRemoteIface, "SelectDevices",
                                   g_variant_new("(oa{sv})", session_.c_str(), &sel), token, 30);
    if (!selected) {
      set_state(State::Failed, "the desktop did not offer a keyboard: " + selected.error());
      return;
    }
    GVariantBuilder st;
    g_variant_builder_init(&st, G_VARIANT_TYPE_VARDICT);
    token = new_token("rdstart");
    g_variant_builder_add(&st, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    auto started = conn_->request(kRemoteIface, "Start", g_variant_new("(osa{sv})", session_.c_str(), "", &st), token,
                                  kDialogSeconds);
    if (!started) {
      set_state(State::Failed, "the desktop did not allow Murmel to type into other applications: " + started.error());
      return;
    }
    guint32 devices = 0;
    g_variant_lookup(started->get(), "devices", "u", &devices);
    if ((devices & 1) == 0) {
      set_state(State::Failed, std::string("the desktop allowed no keyboard for Murmel"));
      return;
    }
    const gchar* restore = nullptr;
    if (g_variant_lookup(started->get(), "restore_token", "&s", &restore) && restore && !token_file_.empty()) {
      auto w = base::fsutil::write_file_atomic(token_file_, std::string(restore) + "\n");
      if (!w) base::logging::warn(kTarget, "the typing consent's token was not kept: {}", w.error());
    }
    base::logging::info(kTarget, "RemoteDesktop session started (v{}), keyboard allowed", version);
    set_state(State::Started);
  }

  // One key edge (portal thread); a refusal is kept in `out`.
  bool send(int keysym, bool down, std::expected<void, std::string>& out) {
    auto r = conn_->call(kRemoteIface, "NotifyKeyboardKeysym",
                         g_variant_new("(oa{sv}iu)", session_.c_str(), nullptr, keysym, down ? 1u : 0u), nullptr);
    if (!r) out = std::unexpected("the desktop refused a key: " + r.error());
    return r.has_value();
  }

  std::expected<void, std::string> press(const std::vector<int>& keysyms) {
    if (auto r = ready(); !r) return r;
    std::expected<void, std::string> out;
    conn_->run([&] {
      std::size_t pressed = 0;
      for (; pressed < keysyms.size(); ++pressed)
        if (!send(keysyms[pressed], true, out)) break;
      // Every key that went down goes up again, also after a refusal.
      for (std::size_t k = pressed; k > 0; --k) send(keysyms[k - 1], false, out);
    });
    return out;
  }

  std::filesystem::path token_file_;
  bool type_keysyms_;
  std::shared_ptr<PortalConnection> conn_;
  std::string session_;  // portal thread
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Starting;
  std::string why_;
};

}  // namespace

std::shared_ptr<KeySynth> make_portal_key_synth(std::filesystem::path token_file, bool type_keysyms) {
  return std::make_shared<PortalKeySynth>(std::move(token_file), type_keysyms);
}

std::expected<void, std::string> portal_keyboard_ready(KeySynth& keys) {
  if (auto* p = dynamic_cast<PortalKeySynth*>(&keys)) return p->ready();
  return {};
}

}  // namespace platform

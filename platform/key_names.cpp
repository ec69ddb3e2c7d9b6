#include "platform/key_names.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <atomic>
#include <fstream>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace platform::keys {

namespace {

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

struct Chosen {
  std::mutex mu;
  std::string keysym;
  std::optional<std::string> fallback;  // the default, worked out once
  std::atomic<std::uint64_t> generation{0};
};
Chosen& chosen() {
  static Chosen c;
  return c;
}

}  // namespace

std::string default_keysym(bool laptop) { return laptop ? "Alt_R" : "Control_R"; }

bool has_battery(const std::filesystem::path& power_supply) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(power_supply, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream type(it->path() / "type");
    std::string word;
    if (type >> word && word == "Battery") return true;
  }
  return false;
}

std::string effective_keysym(std::string_view choice) {
  if (const char* name = std::getenv("MURMEL_FN_KEYSYM"))
    if (auto v = trimmed(name); !v.empty()) return std::string(v);
  if (auto v = trimmed(choice); !v.empty()) return std::string(v);
  auto& c = chosen();
  std::lock_guard lk(c.mu);
  if (!c.fallback) c.fallback = default_keysym(has_battery("/sys/class/power_supply"));
  return *c.fallback;
}

std::string ptt_keysym() {
  std::string choice;
  {
    auto& c = chosen();
    std::lock_guard lk(c.mu);
    choice = c.keysym;
  }
  return effective_keysym(choice);
}

void set_chosen_keysym(std::string keysym) {
  auto& c = chosen();
  {
    std::lock_guard lk(c.mu);
    c.keysym = std::string(trimmed(keysym));
  }
  c.generation.fetch_add(1, std::memory_order_acq_rel);
}

std::uint64_t ptt_keysym_generation() { return chosen().generation.load(std::memory_order_acquire); }

bool keysym_acts_in_apps(std::string_view keysym) {
  if (keysym.size() == 1) return std::isprint(static_cast<unsigned char>(keysym[0])) != 0;
  static constexpr std::array<std::string_view, 18> kTyping = {
      "space", "minus", "equal", "bracketleft", "bracketright", "backslash", "semicolon", "apostrophe", "grave",
      "comma", "period", "slash", "Return", "Tab", "BackSpace", "Delete", "KP_Enter", "Escape"};
  for (auto t : kTyping)
    if (t == keysym) return true;
  return keysym.starts_with("KP_") && keysym.size() == 4 && std::isdigit(static_cast<unsigned char>(keysym[3]));
}

std::string keysym_label(std::string_view keysym) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kNames = {{
      {"Control_R", "Right Ctrl"},
      {"Control_L", "Left Ctrl"},
      {"Alt_R", "Right Alt"},
      {"Alt_L", "Left Alt"},
      {"Super_R", "Right Super"},
      {"Super_L", "Left Super"},
      {"Shift_R", "Right Shift"},
      {"Shift_L", "Left Shift"},
      {"Meta_R", "Right Meta"},
      {"Meta_L", "Left Meta"},
      {"Hyper_R", "Right Hyper"},
      {"Hyper_L", "Left Hyper"},
      {"ISO_Level3_Shift", "AltGr"},
      {"Caps_Lock", "Caps Lock"},
      {"Scroll_Lock", "Scroll Lock"},
      {"Menu", "Menu"},
  }};
  for (const auto& [sym, label] : kNames)
    if (sym == keysym) return std::string(label);
  if (keysym.size() == 1) return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(keysym[0]))));
  std::string out(keysym);
  for (char& c : out)
    if (c == '_') c = ' ';
  return out;
}

bool keysym_is_ctrl(std::string_view keysym) { return keysym == "Control_R" || keysym == "Control_L"; }

std::string ptt_key_label() { return keysym_label(ptt_keysym()); }

std::string chord_text(bool ctrl, bool alt, bool shift, bool super, std::string_view key) {
  std::string out;
  for (auto [held, word] : {std::pair{ctrl, kCtrl}, {alt, kAlt}, {shift, kShift}, {super, kSuper}})
    if (held) out += fmt::format("{}+", word);
  out += key;
  return out;
}

std::string hold_label(std::string_view binding, std::string_view keysym) {
  const std::string key = keysym_label(keysym);
  if (keysym_is_ctrl(keysym) || binding == "fn" || binding == "globe") return key;
  const std::string with_ctrl = fmt::format("{}+{}", kCtrl, key);
  if (binding == "both" || binding == "fn_or_fn_control") return fmt::format("{} / {}", key, with_ctrl);
  return with_ctrl;
}

std::string hold_label(std::string_view binding) { return hold_label(binding, ptt_keysym()); }

}  // namespace platform::keys

#include "platform/key_names.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

namespace platform::keys {

std::string ptt_keysym() {
  const char* name = std::getenv("MURMEL_FN_KEYSYM");
  if (!name) return "Control_R";
  std::string_view v(name);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v.empty() ? std::string("Control_R") : std::string(v);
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

#include "platform/wayland_keyboard.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>

namespace {

using platform::typing_keymaps;

struct Compiled {
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> ctx{xkb_context_new(XKB_CONTEXT_NO_FLAGS),
                                                                 &xkb_context_unref};
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> map{nullptr, &xkb_keymap_unref};
  std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state{nullptr, &xkb_state_unref};
  explicit Compiled(const std::string& text) {
    map.reset(xkb_keymap_new_from_string(ctx.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                         XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (map) state.reset(xkb_state_new(map.get()));
  }
  // What the focused client reads from one evdev key under this keymap.
  xkb_keysym_t sym(std::uint32_t key) const { return xkb_state_key_get_one_sym(state.get(), key + 8); }
};

// What a client types for the keys of each keymap, as UTF-8 (Return as a newline).
std::string typed(const std::vector<platform::TypingKeymap>& maps) {
  std::string out;
  for (const auto& m : maps) {
    Compiled c(m.xkb);
    EXPECT_TRUE(c.map) << "the compositor could not compile:\n" << m.xkb;
    if (!c.map) return out;
    for (auto key : m.keys) {
      const auto sym = c.sym(key);
      if (sym == XKB_KEY_Return) {
        out += '\n';
        continue;
      }
      char buf[8];
      const int n = xkb_keysym_to_utf8(sym, buf, sizeof buf);
      EXPECT_GT(n, 1) << "key " << key << " has no character";
      if (n > 1) out.append(buf, static_cast<std::size_t>(n - 1));
    }
  }
  return out;
}

TEST(TypingKeymaps, EveryTextTypesBackAsItselfThroughTheCompiledKeymap) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"And so, my fellow Americans.", "And so, my fellow Americans."},
      {"ünïcode ✓ — 日本語 🎙", "ünïcode ✓ — 日本語 🎙"},
      {"line one\r\nline two\tend", "line one\nline two\tend"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto maps = typing_keymaps(c.text);
    ASSERT_TRUE(maps) << maps.error();
    EXPECT_EQ(typed(*maps), c.expected) << c.text;
  }
  auto none = typing_keymaps("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "an empty text uploads no keymap";
}

TEST(TypingKeymaps, RepeatedCharactersShareOneKeycodeInOrderOfFirstUse) {
  auto maps = typing_keymaps("abba cab");
  ASSERT_TRUE(maps) << maps.error();
  ASSERT_EQ(maps->size(), 1u);
  EXPECT_EQ(maps->at(0).keys, (std::vector<std::uint32_t>{1, 2, 2, 1, 3, 4, 1, 2}));
  // One key line per distinct character, nothing more.
  const auto& xkb = maps->at(0).xkb;
  EXPECT_NE(xkb.find("<K4> = 12;"), std::string::npos) << xkb;
  EXPECT_EQ(xkb.find("<K5>"), std::string::npos) << xkb;
  EXPECT_NE(xkb.find("key <K3> {[ space ]};"), std::string::npos) << xkb;
  // A character with no named key symbol gets the Unicode one.
  auto check = typing_keymaps("🎙");
  ASSERT_TRUE(check) << check.error();
  EXPECT_NE(check->at(0).xkb.find("key <K1> {[ U0001F399 ]};"), std::string::npos) << check->at(0).xkb;
}

TEST(TypingKeymaps, ATextWithMoreDistinctCharactersThanKeysIsSplitIntoKeymaps) {
  std::string text;
  for (char32_t c = 0x3b1; c < 0x3b1 + 20; ++c) {  // twenty Greek letters, each typed twice
    char buf[8];
    const int n = xkb_keysym_to_utf8(xkb_utf32_to_keysym(c), buf, sizeof buf);
    text.append(buf, static_cast<std::size_t>(n - 1));
    text.append(buf, static_cast<std::size_t>(n - 1));
  }
  auto maps = typing_keymaps(text, 8);
  ASSERT_TRUE(maps) << maps.error();
  ASSERT_EQ(maps->size(), 3u);
  EXPECT_EQ(maps->at(0).keys.size(), 16u);
  EXPECT_EQ(maps->at(2).keys.size(), 8u);
  for (const auto& m : *maps)
    for (auto k : m.keys) EXPECT_LE(k, 8u);
  EXPECT_EQ(typed(*maps), text);
}

TEST(TypingKeymaps, BrokenUtf8AndControlCharactersAreErrorsThatNameThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ok \xc3", "not valid UTF-8 at byte 3"},
      {"\xe2\x28\xa1", "not valid UTF-8 at byte 0"},
      {"\xc0\xaf", "not valid UTF-8 at byte 0"},  // an overlong slash
      {std::string("a\x07", 2), "U+0007 cannot be typed"},
      {"\xc2\x85", "U+0085 cannot be typed"},
  };
  for (const auto& [text, why] : cases) {
    auto maps = typing_keymaps(text);
    ASSERT_FALSE(maps) << text;
    EXPECT_NE(maps.error().find(why), std::string::npos) << maps.error();
  }
}

}  // namespace

#include "delivery/focus.h"

#include <functional>

#include <gtest/gtest.h>

#include "dictation/modes.h"
#include "platform/fake_accessibility.h"

namespace delivery::focus {
namespace {

using platform::fakes::ElementState;
using platform::fakes::FakeAccessibility;
using platform::fakes::FakeFrontmost;

std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(CaretText, PrefixAndSuffixCountUtf16AndDecodeLossily) {
  const std::string field = repeat("a", 1000) + repeat("b", 4000);
  EXPECT_EQ(prefix_before_caret(field, 1000, 500), repeat("a", 500));
  EXPECT_EQ(suffix_after_caret(field, 1000, 200), repeat("b", 200));

  const std::string emoji = "hi 😀 there";  // the emoji is two UTF-16 units
  struct C {
    std::int64_t caret;
    std::string before, after;
  };
  for (const auto& c : std::vector<C>{{5, "hi 😀", " there"},
                                      {4, "hi \xEF\xBF\xBD", "\xEF\xBF\xBD there"},  // a split pair
                                      {-3, "", "hi 😀 there"},
                                      {999, "hi 😀 there", ""}}) {
    SCOPED_TRACE(c.caret);
    EXPECT_EQ(prefix_before_caret(emoji, c.caret, 500), c.before);
    EXPECT_EQ(suffix_after_caret(emoji, c.caret, 200), c.after);
  }
  EXPECT_EQ(prefix_before_caret("abcdef", 6, 2), "ef");
  EXPECT_EQ(suffix_after_caret("abcdef", 1, 2), "bc");
  EXPECT_EQ(utf16_offset(emoji, 4), 5);
  EXPECT_EQ(prefix_before_caret("a\xFF" "b", 3, 10), "a\xEF\xBF\xBD" "b");
}

struct Fixture : ::testing::Test {
  FakeAccessibility a11y;
  FakeFrontmost front;
  Sources src{&a11y, &front};
  ElementState& el() { return *a11y.element; }
};

using FocusContext = Fixture;

TEST_F(FocusContext, ReadsAroundTheCaretAndTheSelection) {
  el().value = repeat("x", 1000) + "SEL" + repeat("y", 300);
  el().selection = {{1000, 3}};
  auto ctx = read_ax_context(src, std::string("gedit"));
  EXPECT_EQ(ctx.before_caret, repeat("x", 500));
  EXPECT_EQ(ctx.selected_text, "SEL");
  EXPECT_EQ(ctx.after_caret, repeat("y", 200));
  EXPECT_EQ(ctx.url_mode, std::nullopt);

  el().selection = {{2, 0}};
  ctx = read_ax_context(src, std::string("gedit"));
  EXPECT_EQ(ctx.selected_text, std::nullopt);
  EXPECT_EQ(ctx.before_caret, "xx");
}

TEST_F(FocusContext, PasswordFieldGivesNoTextButABrowserStillGivesItsMode) {
  el().value = "hunter2";
  el().secure = true;
  el().selection = {{7, 0}};
  el().page_address = "https://mail.google.com/mail/u/0/";
  auto ctx = read_ax_context(src, std::string(" Firefox "));
  EXPECT_EQ(ctx.before_caret, std::nullopt);
  EXPECT_EQ(ctx.after_caret, std::nullopt);
  EXPECT_EQ(ctx.selected_text, std::nullopt);
  EXPECT_EQ(ctx.url_mode, dictation::mode_for_browser_url("https://mail.google.com/mail/u/0/"));
  EXPECT_EQ(focused_is_secure(src), Secure::Yes);

  a11y.up = false;
  EXPECT_EQ(read_ax_context(src, std::string("firefox")), platform::focus::AxContext{});
  EXPECT_EQ(focused_is_secure(src), Secure::Unknown);
}

// Only an element that is read and plainly takes no text refuses; where nothing can be
// read the focused window is the target. Each answer says why, for the log and the card.
TEST_F(FocusContext, FieldCheckRefusesOnlyAnElementReadAsNoTextInput) {
  struct C {
    std::optional<std::string> role;
    std::optional<bool> editable;
    bool want;
  };
  for (const auto& c : std::vector<C>{{"push button", false, false},
                                      {"push button", true, true},
                                      {"entry", false, true},
                                      {"spin text thing", std::nullopt, true},
                                      {std::nullopt, std::nullopt, false}}) {
    el().role = c.role;
    el().editable = c.editable;
    EXPECT_EQ(should_auto_paste(src).takes_text, c.want) << c.role.value_or("(none)");
  }
  el().role = "push button";
  el().editable = false;
  auto refused = should_auto_paste(src);
  EXPECT_FALSE(refused.takes_text);
  EXPECT_NE(refused.why.find("push button"), std::string::npos) << refused.why;
  EXPECT_NE(refused.why.find("does not take text"), std::string::npos) << refused.why;

  // An application not on the bus (a terminal, a program started without its bridge):
  // its focused window is pasted into.
  a11y.element.reset();
  auto unread = should_auto_paste(src);
  EXPECT_TRUE(unread.takes_text);
  EXPECT_NE(unread.why.find("no focused element"), std::string::npos) << unread.why;
  // A query the bus did not answer in time says nothing about the focus: try the paste.
  a11y.answers = false;
  EXPECT_TRUE(should_auto_paste(src).takes_text);
  a11y.answers = true;
  a11y.up = false;
  EXPECT_TRUE(should_auto_paste(src).takes_text);
}

using AxInsert = Fixture;

TEST_F(AxInsert, VerdictFollowsWhatReadsBack) {
  el().value = "hello ";
  el().selection = {{6, 0}};
  EXPECT_EQ(insert_selected_text(src, "world").kind, paste::AxVerdict::Kind::Confirmed);
  EXPECT_EQ(el().value, "hello world");

  // Accepts the write, stays readable, never moves: nothing landed, so paste may follow.
  el().swallow_writes = true;
  auto v = insert_selected_text(src, "again");
  EXPECT_EQ(v.kind, paste::AxVerdict::Kind::Refused);
  EXPECT_TRUE(v.reason.starts_with("ax_unverified_unchanged: the element accepted AXSelectedText")) << v.reason;

  // Caret and count unreadable: the write may have landed; no paste may follow.
  el().count_readable = false;
  el().selection.reset();
  v = insert_selected_text(src, "again");
  EXPECT_EQ(v.kind, paste::AxVerdict::Kind::Unverified);
  EXPECT_TRUE(v.reason.ends_with("so the re-read cannot prove nothing landed")) << v.reason;
}

TEST_F(AxInsert, RefusalsBeforeAndAtTheWrite) {
  using St = platform::WriteResult::Code;
  struct C {
    std::function<void(ElementState&)> setup;
    paste::AxVerdict::Kind kind;
    std::string reason_start;
  };
  const std::vector<C> cases = {
      {[](ElementState& e) { e.settable = false; }, paste::AxVerdict::Kind::Refused, "AXSelectedText is not settable"},
      {[](ElementState& e) { e.value.reset(); }, paste::AxVerdict::Kind::Refused, "AXValue is unreadable"},
      {[](ElementState& e) {
         e.write = {St::Refused, "read-only"};
       },
       paste::AxVerdict::Kind::Refused, "setting AXSelectedText was refused (read-only)"},
      {[](ElementState& e) {
         e.write = {St::TimedOut, "no reply"};
       },
       paste::AxVerdict::Kind::Unverified, "setting AXSelectedText timed out"},
      {[](ElementState& e) {
         e.write = {St::Failed, "odd"};
       },
       paste::AxVerdict::Kind::Unverified, "setting AXSelectedText returned an error"},
  };
  for (const auto& c : cases) {
    a11y.element = std::make_shared<ElementState>();
    c.setup(el());
    auto v = insert_selected_text(src, "x");
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_TRUE(v.reason.starts_with(c.reason_start)) << v.reason;
  }
  a11y.element.reset();
  EXPECT_EQ(insert_selected_text(src, "x"), paste::AxVerdict::refused("no focused element (AX error 0)"));
}

TEST(SettleUnverified, MovementOrReadabilityDecides) {
  const CaretSnapshot s0{10, std::pair<std::int64_t, std::int64_t>{3, 0}};
  EXPECT_EQ(settle_unverified("r", s0, {s0, {11, s0.selection}}).kind, paste::AxVerdict::Kind::Confirmed);
  EXPECT_EQ(settle_unverified("r", s0, {s0}).kind, paste::AxVerdict::Kind::Refused);
  EXPECT_EQ(settle_unverified("r", s0, {{std::nullopt, s0.selection}}).kind, paste::AxVerdict::Kind::Refused);
  EXPECT_EQ(settle_unverified("r", s0, {{}}).kind, paste::AxVerdict::Kind::Unverified);
  EXPECT_EQ(settle_unverified("r", s0, {}).kind, paste::AxVerdict::Kind::Unverified);
}

TEST(Frontmost, BrowsersAndIdentity) {
  EXPECT_TRUE(is_url_browser(" com.Google.Chrome"));
  EXPECT_TRUE(is_url_browser("firefox-esr"));
  EXPECT_FALSE(is_url_browser("gedit"));
  FakeFrontmost f;
  Sources s{nullptr, &f};
  EXPECT_EQ(frontmost_bundle_id(s), std::nullopt);
  f.set(platform::FrontmostInfo{"gedit", "/usr/bin/gedit", "Text Editor", 42});
  EXPECT_EQ(frontmost_bundle_id(s), "gedit");
  EXPECT_EQ(frontmost_bundle_path(s), "/usr/bin/gedit");
  EXPECT_EQ(frontmost_app_name(s), "Text Editor");
  f.set(platform::FrontmostInfo{"", "", std::nullopt, 0});
  EXPECT_EQ(frontmost_bundle_id(s), std::nullopt);
  EXPECT_EQ(frontmost_bundle_path(s), std::nullopt);
}

}  // namespace
}  // namespace delivery::focus

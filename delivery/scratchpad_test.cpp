#include "delivery/scratchpad.h"

#include <gtest/gtest.h>

#include "platform/fake_panel.h"

namespace delivery::scratchpad {
namespace {

using platform::fakes::FakePanels;

TEST(ScratchpadFocus, OnlyANonEmptyFocusedIdIsKept) {
  struct C {
    bool focused;
    std::optional<std::string> id;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<C>{{true, "n1", "n1"},
                                      {true, "", std::nullopt},
                                      {true, std::nullopt, std::nullopt},
                                      {false, "n1", std::nullopt}}) {
    set_focused_note(true, "stale");
    set_focused_note(c.focused, c.id);
    EXPECT_EQ(dictation_note(), c.want);
  }
}

TEST(ScratchpadPanel, FirstOpenConvertsLaterOpensOnlyShow) {
  auto panels = std::make_shared<FakePanels>();
  panels->hold_tasks = true;
  ASSERT_TRUE(open(panels));
  EXPECT_TRUE(panels->calls.empty());  // nothing waits for the main thread
  panels->run_tasks();
  ASSERT_TRUE(open(panels));
  panels->run_tasks();
  EXPECT_EQ(panels->calls, (std::vector<std::string>{"convert scratchpad", "front scratchpad", "key scratchpad",
                                                     "emit scratchpad scratchpad-shown null", "front scratchpad",
                                                     "key scratchpad", "emit scratchpad scratchpad-shown null"}));
  EXPECT_TRUE(panels->win("scratchpad")->visible);
}

TEST(ScratchpadPanel, OpenFailures) {
  auto missing = std::make_shared<FakePanels>();
  missing->windows.clear();
  EXPECT_EQ(open(missing).error(), "The Scratchpad window is missing from the application configuration.");
  auto no_post = std::make_shared<FakePanels>();
  no_post->post_error = "loop ended";
  EXPECT_EQ(open(no_post).error(), "main-thread dispatch: loop ended");
  // A conversion that fails after the reply only reaches the log; the panel stays hidden.
  auto refused = std::make_shared<FakePanels>();
  refused->convert_error = "not a toplevel";
  EXPECT_TRUE(open(refused));
  EXPECT_EQ(open_on_main(*refused).error(), "not a toplevel");
  EXPECT_FALSE(refused->win("scratchpad")->visible);
}

TEST(ScratchpadPanel, CloseHidesAndDeliveryThenFails) {
  auto panels = std::make_shared<FakePanels>();
  ASSERT_TRUE(open(panels));
  set_focused_note(true, "n1");
  ASSERT_TRUE(deliver(*panels, "n1", "hello"));
  EXPECT_EQ(panels->calls.back(), R"(emit * scratchpad-dictation {"noteId":"n1","text":"hello"})");

  on_window_event(*panels, platform::WindowEvent::CloseRequested);
  EXPECT_FALSE(panels->win("scratchpad")->visible);
  EXPECT_EQ(dictation_note(), std::nullopt);
  EXPECT_EQ(deliver(*panels, "n1", "late").error(), "the Scratchpad was closed before the take finished");

  ASSERT_TRUE(open(panels));  // the same window comes back
  panels->visibility_unreadable = true;
  EXPECT_EQ(deliver(*panels, "n1", "x").error(), "the Scratchpad was closed before the take finished");
  panels->visibility_unreadable = false;
  panels->emit_error = "page gone";
  EXPECT_EQ(deliver(*panels, "n1", "x").error(), "emit scratchpad-dictation: page gone");
  panels->windows.clear();
  EXPECT_EQ(deliver(*panels, "n1", "x").error(), "the Scratchpad window does not exist");
}

TEST(ScratchpadPanel, LosingFocusClearsTheNote) {
  FakePanels panels;
  set_focused_note(true, "n2");
  on_window_event(panels, platform::WindowEvent::FocusGained);
  EXPECT_EQ(dictation_note(), "n2");
  on_window_event(panels, platform::WindowEvent::FocusLost);
  EXPECT_EQ(dictation_note(), std::nullopt);
}

}  // namespace
}  // namespace delivery::scratchpad

#include "delivery/live_insert.h"

#include <gtest/gtest.h>

#include "base/diagnostics.h"
#include "base/smoke.h"
#include "delivery/fake_desktop.h"
#include "delivery/scratchpad.h"
#include "transcription/take_stage.h"

namespace delivery::paste {
namespace {

using delivery::fakes::FakeDesktop;

struct StageLog : transcription::take_stage::StageSink {
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  std::expected<void, std::string> send(const transcription::take_stage::TakeStagePayload& p) override {
    seen->push_back(transcription::take_stage::to_json(p).dump());
    return {};
  }
};

TEST(LiveInsert, PastesIntoTheFocusedAppAndRestoresThePriorClipboard) {
  FakeDesktop f;
  f.board->write_text("what I had");
  auto out = insert_take(f.desktop, "hello world", true, InsertTarget::app("gedit"));
  EXPECT_EQ(out, (PasteOutcome{"Pasted into frontmost app", true, true}));
  EXPECT_EQ(f.app->typed, "hello world");
  f.wait_settled();
  EXPECT_EQ(f.board->contents(), "what I had");
  EXPECT_EQ(base::diagnostics::state("insert.path"), "PasteBridge/none");
}

TEST(LiveInsert, AxPathFallsBackOnlyWhenNothingCanHaveLanded) {
  // Keys may not be posted; the accessibility insert is tried first.
  FakeDesktop f;
  f.probes->post_on = false;
  f.a11y->element->value = "abc";
  f.a11y->element->selection = {{3, 0}};
  f.a11y->element->swallow_writes = true;  // readable, accepts, never moves
  auto [out, trace] = insert_serialized(*std::make_unique<LiveInsert>(f.desktop), InsertPath::Ax, "x", true,
                                        InsertTarget::app("gedit"));
  EXPECT_TRUE(out.pasted);
  EXPECT_EQ(trace, (InsertTrace{"gedit", InsertPath::PasteBridge, InsertFallback::AxUnverifiedUnchanged}));
  EXPECT_EQ(f.app->typed, "x");

  FakeDesktop g;
  g.a11y->element->value = "abc";
  g.a11y->element->swallow_writes = true;
  g.a11y->element->count_readable = false;
  g.a11y->element->selection.reset();  // caret unreadable
  LiveInsert live(g.desktop);
  auto [out2, trace2] = insert_serialized(live, InsertPath::Ax, "x", true, InsertTarget::app("gedit"));
  EXPECT_FALSE(out2.pasted);
  EXPECT_EQ(trace2, (InsertTrace{"gedit", InsertPath::CopyCard, InsertFallback::AxUnverified}));
  EXPECT_TRUE(g.app->chords.empty());  // no paste chord after a write that may have landed
  ASSERT_EQ(g.held.size(), 1u);
  EXPECT_EQ(g.held[0].reason, CopyCardReason::AxUnverified);
  ASSERT_EQ(g.emitted.size(), 1u);
  EXPECT_EQ(g.emitted[0].first, "insert-copy-card");
  EXPECT_EQ(g.emitted[0].second["reason"], "ax_unverified");
}

TEST(LiveInsert, PasswordFieldHoldsTheTextOffTheClipboard) {
  FakeDesktop f;
  f.board->write_text("mine");
  f.a11y->element->secure = true;
  auto out = insert_take(f.desktop, "secret words", false, InsertTarget::app("gedit"));
  EXPECT_EQ(out.message, "Not pasted: that's a password field. Held in the pill, not on your clipboard.");
  EXPECT_EQ(f.board->contents(), "mine");
  EXPECT_TRUE(f.app->chords.empty());
}

TEST(LiveInsert, NoteTakeFinishingWhileTheScratchpadIsHidden) {
  FakeDesktop f;
  ASSERT_TRUE(scratchpad::open(f.panels));
  ASSERT_EQ(insert_take(f.desktop, "first", true, InsertTarget::note("n1")).message, "Added to your Scratchpad note");
  scratchpad::on_window_event(*f.panels, platform::WindowEvent::CloseRequested);
  LiveInsert live(f.desktop);
  auto [out, trace] = insert_serialized(live, InsertPath::PasteBridge, "late", true, InsertTarget::note("n1"));
  EXPECT_EQ(trace, (InsertTrace{"murmel.scratchpad", InsertPath::CopyCard, InsertFallback::WrongTarget}));
  ASSERT_EQ(f.held.size(), 1u);
  EXPECT_EQ(f.held[0].detail, "the Scratchpad was closed before the take finished");
  EXPECT_EQ(f.board->contents(), "late");
}

TEST(LiveInsert, SmokeGuardNoPermissionsAndStages) {
  {
    FakeDesktop f;
    base::smoke::ARMED = true;
    auto out = insert_take(f.desktop, "t", true, InsertTarget::frontmost());
    base::smoke::ARMED = false;
    EXPECT_EQ(out, (PasteOutcome{"--smoke: refusing to synthesize a paste — transcript left on the clipboard", true,
                                 false}));
    EXPECT_EQ(f.board->contents(), "t");
    EXPECT_TRUE(f.app->chords.empty());
  }
  {
    FakeDesktop f;
    f.probes->grant_all(false);
    auto out = insert_take(f.desktop, "t", true, InsertTarget::frontmost());
    EXPECT_EQ(out.message, "Copied — press Ctrl+V. Repair to auto-insert.");
    EXPECT_EQ(delete_selection(f.desktop, std::nullopt).message,
              "Accessibility is off for Murmel — Repair to let me edit your selection.");
  }
  {
    FakeDesktop f;
    auto log = std::make_unique<StageLog>();
    auto seen = log->seen;
    transcription::take_stage::TakeStages stages(std::move(log));
    EXPECT_TRUE(insert_take(f.desktop, "t", true, InsertTarget::frontmost(), &stages).pasted);
    EXPECT_EQ(seen->size(), 2u);
    f.app->typed = "abc";
    EXPECT_EQ(delete_selection(f.desktop, std::string("GEDIT")), (PasteOutcome{"Deleted in frontmost app", false, true}));
    EXPECT_EQ(f.app->typed, "ab");
  }
}

TEST(LiveInsert, TerminalsAreKnownByClass) {
  EXPECT_TRUE(is_terminal("Gnome-terminal-server"));
  EXPECT_FALSE(is_terminal("gedit"));
  // xterm pastes no clipboard on a key: it is typed into.
  EXPECT_TRUE(types_as_keys("XTerm"));
  EXPECT_TRUE(types_as_keys(" uxterm "));
  EXPECT_FALSE(types_as_keys("Gnome-terminal-server"));
}

}  // namespace
}  // namespace delivery::paste

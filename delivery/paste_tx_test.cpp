#include "delivery/paste_tx.h"

#include <thread>

#include <gtest/gtest.h>

#include "delivery/fake_main_loop.h"
#include "platform/fake_pasteboard.h"
#include "tests/testkit/testkit.h"

namespace delivery::paste_tx {
namespace {

using platform::fakes::FakeFocusedApp;
using platform::fakes::FakePasteboard;

struct Bridge : ::testing::Test {
  fakes::MainLoop loop;
  std::shared_ptr<FakePasteboard> board = std::make_shared<FakePasteboard>();
  std::shared_ptr<FakeFocusedApp> app = std::make_shared<FakeFocusedApp>(board);
  std::shared_ptr<Context> ctx = [this] {
    auto c = std::make_shared<Context>();
    c->board = board;
    c->keys = app;
    c->post_main = [this](std::function<void()> t) { return loop.post(std::move(t)); };
    c->timings.settle_without_read = 400ms;
    c->timings.bridge_window = 150ms;
    return c;
  }();

  // Settles what is still open and lets the waiters see it, so none outlives the loop.
  void TearDown() override {
    loop.post([c = ctx] { flush_pending(*c); });
    loop.drain();
    std::this_thread::sleep_for(100ms);
    loop.drain();
  }

  // Waits until the open transaction has been settled by its waiter.
  void wait_settled() {
    testkit::eventually(
        [this] {
          std::lock_guard lk(ctx->pending_mu);
          return !ctx->pending;
        },
        30);
    loop.drain();
  }
};

TEST_F(Bridge, ReadConfirmedRestoresThePriorClipboard) {
  board->write_text("before");
  auto v = paste_bridge(ctx, "dictated");
  EXPECT_EQ(v.kind, paste::PasteVerdict::Kind::Receipt);
  EXPECT_EQ(app->typed, "dictated");
  wait_settled();
  EXPECT_EQ(board->contents(), "before");
  EXPECT_EQ(app->chords, std::vector<std::string>{"ctrl+v"});
}

TEST_F(Bridge, EmptyPriorIsClearedAfterARead) {
  auto v = paste_bridge(ctx, "dictated");
  EXPECT_EQ(v.kind, paste::PasteVerdict::Kind::Receipt);
  wait_settled();
  EXPECT_EQ(board->contents(), std::nullopt);
}

TEST_F(Bridge, NobodyReadsLeavesTheText) {
  board->write_text("before");
  app->reads_on_paste = false;
  auto v = paste_bridge(ctx, "dictated");
  EXPECT_EQ(v.kind, paste::PasteVerdict::Kind::NoReceipt);
  EXPECT_EQ(v.reason, "no app read the clipboard within 150ms of Ctrl+V");
  EXPECT_FALSE(v.clipboard_changed);
  wait_settled();
  EXPECT_EQ(board->contents(), "dictated");
  EXPECT_FALSE(board->owned_lazily());  // plain content now, outliving the promise
}

TEST_F(Bridge, AnotherOwnerFirstIsLeftAlone) {
  board->write_text("before");
  app->reads_on_paste = false;
  app->copy_on_paste = "user's own copy";
  auto v = paste_bridge(ctx, "dictated");
  EXPECT_EQ(v.kind, paste::PasteVerdict::Kind::NoReceipt);
  EXPECT_EQ(v.reason, "the clipboard changed before the paste was read");
  EXPECT_TRUE(v.clipboard_changed);
  wait_settled();
  EXPECT_EQ(board->contents(), "user's own copy");
}

TEST_F(Bridge, SecondPasteSettlesTheFirstBeforePublishing) {
  ctx->timings.quiet_after_read = 5000ms;  // the first stays open until the second comes
  board->write_text("before");
  EXPECT_EQ(paste_bridge(ctx, "one ").kind, paste::PasteVerdict::Kind::Receipt);
  EXPECT_EQ(paste_bridge(ctx, "two").kind, paste::PasteVerdict::Kind::Receipt);
  EXPECT_EQ(app->typed, "one two");
  loop.post([this] { flush_pending(*ctx); });
  loop.drain();
  EXPECT_EQ(board->contents(), "before");
}

TEST_F(Bridge, ChordFailureSettlesSoonAndLeavesTheCardsCopy) {
  board->write_text("before");
  app->key_error = "XTest is not available";
  auto v = paste_bridge(ctx, "dictated");
  EXPECT_EQ(v.kind, paste::PasteVerdict::Kind::Failed);
  EXPECT_EQ(v.reason, "XTest is not available");
  board->write_text("dictated");  // the copy card's copy
  wait_settled();
  EXPECT_EQ(board->contents(), "dictated");
}

TEST_F(Bridge, MainThreadTroubles) {
  loop.stall();
  ctx->timings.main_thread_wait = 50ms;
  auto v = paste_bridge(ctx, "late");
  EXPECT_EQ(v.kind, paste::PasteVerdict::Kind::Failed);
  EXPECT_EQ(v.reason, "paste timed out waiting for main thread");
  loop.release();
  loop.drain();  // the queued publish still runs, and its transaction settles
  wait_settled();
  EXPECT_EQ(app->typed, "late");

  ctx->post_main = [](std::function<void()>) { return false; };
  EXPECT_EQ(paste_bridge(ctx, "x").reason, "schedule main-thread paste: the main loop is not running");
  EXPECT_EQ(copy_text_sequenced(ctx, "x").error(), "schedule main-thread copy: the main loop is not running");
  EXPECT_EQ(post_delete(ctx).error(), "schedule main-thread delete: the main loop is not running");
}

TEST_F(Bridge, SequencedCopySettlesFirstAndDeletePostsBackspace) {
  ctx->timings.quiet_after_read = 5000ms;
  board->write_text("before");
  ASSERT_EQ(paste_bridge(ctx, "abc").kind, paste::PasteVerdict::Kind::Receipt);
  ASSERT_TRUE(copy_text_sequenced(ctx, "copied"));
  EXPECT_EQ(board->contents(), "copied");  // the open paste was settled (restored) first
  {
    std::lock_guard lk(ctx->pending_mu);
    EXPECT_EQ(ctx->pending, nullptr);
  }
  ASSERT_TRUE(post_delete(ctx));
  EXPECT_EQ(app->typed, "ab");
  ctx->terminal_in_front = [] { return true; };
  ASSERT_EQ(paste_bridge(ctx, "x").kind, paste::PasteVerdict::Kind::Receipt);
  EXPECT_EQ(app->chords.back(), "ctrl+shift+v");
}

TEST(TxState, ReadsBeforeTheChordAreNoReceiptAndTheListIsBounded) {
  TxState st;
  const auto t0 = Clock::now();
  st.published_at = t0;
  st.record_receipt(t0 + 1ms);  // a clipboard tool reading at once
  st.chord_at = t0 + 2ms;
  EXPECT_FALSE(st.receipt);
  EXPECT_EQ(st.last_read_after_chord(), std::nullopt);
  for (int i = 0; i < 100; ++i) st.record_receipt(t0 + std::chrono::milliseconds(3 + i));
  EXPECT_TRUE(st.receipt);
  EXPECT_EQ(st.reads.size(), TxState::kMaxReads);
  EXPECT_EQ(st.last_read_after_chord(), t0 + 102ms);
}

}  // namespace
}  // namespace delivery::paste_tx

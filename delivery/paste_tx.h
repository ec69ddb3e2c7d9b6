#pragma once
// The paste bridge: the text is promised on the clipboard (handed out only when an
// application asks for it, each ask a read receipt), the paste chord is synthesized,
// and once the reads have stopped the user's previous clipboard text is put back. If
// nothing read it, the text stays on the clipboard; if anyone else took the clipboard
// meanwhile, it is left alone. Settling happens in the background, after the insert
// has answered.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "delivery/paste.h"
#include "platform/pasteboard.h"

namespace delivery::paste_tx {

inline constexpr std::string_view kTarget = "murmel::delivery::paste_tx";
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The read-receipt state of one transaction; read and written under `mu`.
struct TxState {
  static constexpr std::size_t kMaxReads = 64;
  std::deque<Clock::time_point> reads;
  Clock::time_point published_at{};
  std::optional<Clock::time_point> chord_at;
  bool chord_failed = false;
  bool external_change = false;
  bool receipt = false;
  // Notes one read; the first read at or after the chord is the receipt.
  void record_receipt(Clock::time_point at);
  // The newest read at or after the chord.
  std::optional<Clock::time_point> last_read_after_chord() const;
};
struct SharedTx {
  std::mutex mu;
  TxState st;
};

// The open transaction, kept until it is settled.
struct Pending {
  std::mutex mu;
  std::string text;
  std::optional<std::string> prior;
  std::shared_ptr<SharedTx> tx;
  std::int64_t change_count = 0;
  bool provider_alive = false;
  bool settled = false;
};

struct Timings {
  std::chrono::milliseconds waiter_step = 15ms;
  std::chrono::milliseconds quiet_after_read = 200ms;
  std::chrono::milliseconds settle_without_read = 8000ms;
  std::chrono::milliseconds settle_after_chord_failure = 500ms;
  std::chrono::milliseconds bridge_window = 1500ms;
  std::chrono::milliseconds bridge_step = 10ms;
  std::chrono::milliseconds main_thread_wait = 3000ms;
};

// The threads that wait for a transaction to go quiet. The context stops and joins
// them when it goes, so none wakes later to post into a main loop that has ended.
struct Waiters {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Entry> threads;
};

// What the bridge works with. One per process. Waiters hold it only weakly: the
// settle they post runs only while the context still exists.
struct Context {
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  std::shared_ptr<platform::Pasteboard> board;
  std::shared_ptr<platform::KeySynth> keys;
  // Queues a task on the main thread; false when it cannot be queued.
  std::function<bool(std::function<void()>)> post_main;
  // Whether the paste goes to a terminal (which pastes with Ctrl+Shift+V).
  std::function<bool()> terminal_in_front;
  // Whether the application in front pastes no clipboard on any chord a program can
  // send (xterm reads the primary selection), so the text is typed there as keys.
  std::function<bool()> types_in_front;
  Timings timings;

  std::mutex pending_mu;  // PENDING, held alone
  std::shared_ptr<Pending> pending;

  Waiters waiters;
};

// ---- main thread ----
// Settles any open transaction, publishes `text`, posts the paste chord, and starts the
// waiter that settles it. The shared state when the chord was posted, else the error
// (the transaction is open either way when publishing worked).
std::expected<std::shared_ptr<SharedTx>, std::string> publish_and_chord(const std::shared_ptr<Context>& ctx,
                                                                         std::string text);
void settle(Context& ctx, const std::shared_ptr<Pending>& p);
void flush_pending(Context& ctx);
std::expected<void, std::string> settle_then_copy(Context& ctx, std::string_view text);

// ---- any worker thread ----
// Hops to the main thread for the publish, then watches for the read for at most the
// bridge window. Never settles the transaction itself.
paste::PasteVerdict paste_bridge(const std::shared_ptr<Context>& ctx, std::string_view text);
// The clipboard copy that first settles an open transaction.
std::expected<void, std::string> copy_text_sequenced(const std::shared_ptr<Context>& ctx, std::string_view text);
// A plain clipboard write on the main thread, leaving any open transaction to settle
// on its own; the error is "clipboard write: {}".
std::expected<void, std::string> copy_plain(const std::shared_ptr<Context>& ctx, std::string_view text);
// The command-mode Delete, posted on the main thread.
std::expected<void, std::string> post_delete(const std::shared_ptr<Context>& ctx);

}  // namespace delivery::paste_tx

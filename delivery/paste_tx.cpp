#include "delivery/paste_tx.h"

#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/logging.h"
#include "base/main_call.h"

namespace delivery::paste_tx {

namespace {

std::int64_t ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Runs `work` on the main thread and waits for its result a bounded time. A task the
// loop drops unrun ends the wait at once, as a failed hand-over.
template <class T>
std::expected<T, std::string> hop(Context& ctx, std::function<std::expected<T, std::string>()> work,
                                  std::string_view handover, std::string_view timeout) {
  auto post = [&ctx](std::function<void()> task) { return ctx.post_main && ctx.post_main(std::move(task)); };
  auto r = base::main_call::call_and_wait<std::expected<T, std::string>>(post, std::move(work),
                                                                         ctx.timings.main_thread_wait);
  if (r) return std::move(*r);
  switch (r.error()) {
    case base::main_call::Miss::NotPosted:
      return std::unexpected(fmt::format(fmt::runtime(handover), "the main loop is not running"));
    case base::main_call::Miss::TimedOut:
      return std::unexpected(std::string(timeout));
    case base::main_call::Miss::Dropped:
      break;
  }
  return std::unexpected(fmt::format(fmt::runtime(handover), "the task was dropped unrun"));
}

// Joins the waiters that have ended, so a long session does not pile up threads.
void reap_finished(Waiters& w) {
  std::lock_guard lk(w.mu);
  std::erase_if(w.threads, [](Waiters::Entry& e) {
    if (!e.finished->load()) return false;
    if (e.thread.joinable()) e.thread.join();
    return true;
  });
}

void spawn_waiter(const std::shared_ptr<Context>& ctx, const std::shared_ptr<Pending>& p) {
  reap_finished(ctx->waiters);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The raw pointer stays valid for the thread's life: the context joins it before
  // its members go.
  Context* raw = ctx.get();
  std::weak_ptr<Context> weak = ctx;
  auto body = [raw, weak, p, finished] {
    struct Done {
      std::atomic<bool>& f;
      ~Done() { f.store(true); }
    } done_mark{*finished};
    const auto& t = raw->timings;
    auto& w = raw->waiters;
    while (true) {
      {
        std::unique_lock lk(w.mu);
        if (w.cv.wait_for(lk, t.waiter_step, [&] { return w.stopping; })) return;
      }
      bool done = false;
      {
        std::lock_guard pl(p->mu);
        if (p->settled) return;
        std::lock_guard tl(p->tx->mu);
        const auto& st = p->tx->st;
        const auto now = Clock::now();
        if (st.external_change) {
          done = true;
        } else if (auto last = st.last_read_after_chord(); last && now - *last >= t.quiet_after_read) {
          done = true;
        } else if (now - st.published_at >= (st.chord_failed ? t.settle_after_chord_failure : t.settle_without_read)) {
          done = true;
        }
      }
      if (!done) continue;
      // A failed hand-over leaves the transaction to the next publish or copy. The task
      // holds the context weakly: once the owner has let go there is nothing to restore.
      if (raw->post_main)
        (void)raw->post_main([weak, p] {
          auto c = weak.lock();
          if (!c) return;
          settle(*c, p);
          std::lock_guard lk(c->pending_mu);
          if (c->pending == p) c->pending.reset();
        });
      return;
    }
  };
  std::lock_guard lk(ctx->waiters.mu);
  if (ctx->waiters.stopping) return;
  try {
    ctx->waiters.threads.push_back({std::thread(std::move(body)), finished});
  } catch (const std::system_error& e) {
    // The transaction stays in PENDING, so the next publish or sequenced copy settles it.
    base::logging::warn(kTarget, "reliable-paste: waiter thread not started ({}) — settling at the next paste or copy",
                        e.what());
  }
}

}  // namespace

Context::~Context() {
  std::vector<Waiters::Entry> threads;
  {
    std::lock_guard lk(waiters.mu);
    waiters.stopping = true;
    threads = std::move(waiters.threads);
  }
  waiters.cv.notify_all();
  for (auto& e : threads) {
    // The last owner may let go from a task a waiter posted, never from a waiter itself,
    // but a thread cannot join itself: leave that one to end on its own.
    if (e.thread.get_id() == std::this_thread::get_id()) {
      e.thread.detach();
    } else if (e.thread.joinable()) {
      e.thread.join();
    }
  }
}

void TxState::record_receipt(Clock::time_point at) {
  if (reads.size() >= kMaxReads) reads.pop_front();
  reads.push_back(at);
  if (!receipt && chord_at && at >= *chord_at) {
    receipt = true;
    base::logging::info(kTarget, "reliable-paste: clipboard read {}ms after Ctrl+V", ms_between(*chord_at, at));
  }
}

std::optional<Clock::time_point> TxState::last_read_after_chord() const {
  if (!chord_at || reads.empty() || reads.back() < *chord_at) return std::nullopt;
  return reads.back();
}

std::expected<std::shared_ptr<SharedTx>, std::string> publish_and_chord(const std::shared_ptr<Context>& ctx,
                                                                         std::string text) {
  flush_pending(*ctx);
  std::optional<std::string> prior = ctx->board->read_text();
  if (prior && prior->empty()) prior.reset();

  auto tx = std::make_shared<SharedTx>();
  tx->st.published_at = Clock::now();
  const auto count = ctx->board->publish_lazy(
      text,
      [tx] {
        std::lock_guard lk(tx->mu);
        tx->st.record_receipt(Clock::now());
      },
      [tx] {
        std::lock_guard lk(tx->mu);
        tx->st.external_change = true;
      });
  if (count < 1) return std::unexpected(std::string("declareTypes:owner: failed"));

  {
    std::lock_guard lk(tx->mu);
    tx->st.chord_at = Clock::now();
  }
  const bool terminal = ctx->terminal_in_front && ctx->terminal_in_front();
  auto posted = ctx->keys ? ctx->keys->post_paste(terminal)
                          : std::expected<void, std::string>(std::unexpected(std::string("no keyboard")));
  if (!posted) {
    {
      std::lock_guard lk(tx->mu);
      tx->st.chord_failed = true;
    }
    base::diagnostics::emit(base::logging::Level::Error, kTarget, "paste_tx",
                            "reliable-paste: Ctrl+V injection failed: {err}", {{"err", posted.error()}});
  }

  auto p = std::make_shared<Pending>();
  p->text = std::move(text);
  p->prior = std::move(prior);
  p->tx = tx;
  p->change_count = count;
  p->provider_alive = true;
  {
    std::lock_guard lk(ctx->pending_mu);
    ctx->pending = p;
  }
  spawn_waiter(ctx, p);
  if (!posted) return std::unexpected(posted.error());
  return tx;
}

void settle(Context& ctx, const std::shared_ptr<Pending>& p) {
  std::lock_guard pl(p->mu);
  if (p->settled) return;
  p->settled = true;
  bool read = false, external = false;
  {
    std::lock_guard tl(p->tx->mu);
    read = p->tx->st.last_read_after_chord().has_value();
    external = p->tx->st.external_change;
  }
  if (external || ctx.board->change_count() != p->change_count) {
    base::logging::info(kTarget, "reliable-paste: clipboard changed externally — leaving it untouched");
  } else if (read) {
    (void)(p->prior ? ctx.board->write_text(*p->prior) : ctx.board->clear());
    base::logging::info(kTarget, "reliable-paste: read confirmed — prior clipboard restored");
  } else {
    // Nothing read it: the text stays on the clipboard for the user to paste by hand,
    // now as plain content that outlives the promise.
    (void)ctx.board->write_text(p->text);
    base::diagnostics::emit(base::logging::Level::Warn, kTarget, "paste_tx",
                            "reliable-paste: no clipboard read within timeout — left the transcript on the clipboard");
  }
  p->provider_alive = false;
}

void flush_pending(Context& ctx) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lk(ctx.pending_mu);
    p = std::move(ctx.pending);
    ctx.pending.reset();
  }
  if (p) settle(ctx, p);
}

std::expected<void, std::string> settle_then_copy(Context& ctx, std::string_view text) {
  flush_pending(ctx);
  if (auto r = ctx.board->write_text(text); !r) return std::unexpected(fmt::format("clipboard write: {}", r.error()));
  return {};
}

paste::PasteVerdict paste_bridge(const std::shared_ptr<Context>& ctx, std::string_view text) {
  // A keyboard that types the text itself needs no clipboard and leaves it alone; its
  // keys are sent from here, off the main thread. So is a text for an application that
  // takes no paste chord.
  if (ctx->keys && (ctx->keys->types_text() || (ctx->types_in_front && ctx->types_in_front()))) {
    const auto t0 = Clock::now();
    if (auto r = ctx->keys->type_text(text); !r) return paste::PasteVerdict::failed(r.error());
    return paste::PasteVerdict::typed_in(static_cast<std::uint64_t>(ms_between(t0, Clock::now())));
  }
  auto published = hop<std::shared_ptr<SharedTx>>(
      *ctx, [ctx, t = std::string(text)] { return publish_and_chord(ctx, t); }, "schedule main-thread paste: {}",
      "paste timed out waiting for main thread");
  if (!published) return paste::PasteVerdict::failed(published.error());
  const auto tx = *published;
  const auto t0 = Clock::now();
  while (true) {
    {
      std::lock_guard lk(tx->mu);
      if (tx->st.last_read_after_chord())
        return paste::PasteVerdict::receipt(static_cast<std::uint64_t>(ms_between(t0, Clock::now())));
      if (tx->st.external_change)
        return paste::PasteVerdict::no_receipt("the clipboard changed before the paste was read", true);
    }
    if (Clock::now() - t0 >= ctx->timings.bridge_window)
      return paste::PasteVerdict::no_receipt(
          fmt::format("no app read the clipboard within {}ms of Ctrl+V", ctx->timings.bridge_window.count()), false);
    std::this_thread::sleep_for(ctx->timings.bridge_step);
  }
}

static std::expected<void, std::string> unit(std::expected<std::monostate, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<void, std::string> copy_text_sequenced(const std::shared_ptr<Context>& ctx, std::string_view text) {
  return unit(hop<std::monostate>(
             *ctx,
             [ctx, t = std::string(text)]() -> std::expected<std::monostate, std::string> {
               if (auto r = settle_then_copy(*ctx, t); !r) return std::unexpected(r.error());
               return std::monostate{};
             },
             "schedule main-thread copy: {}", "copy timed out waiting for main thread"));
}

std::expected<void, std::string> copy_plain(const std::shared_ptr<Context>& ctx, std::string_view text) {
  return unit(hop<std::monostate>(
      *ctx,
      [ctx, t = std::string(text)]() -> std::expected<std::monostate, std::string> {
        if (auto r = ctx->board->write_text(t); !r) return std::unexpected(fmt::format("clipboard write: {}", r.error()));
        return std::monostate{};
      },
      "clipboard write: {}", "clipboard write: timed out waiting for main thread"));
}

std::expected<void, std::string> post_delete(const std::shared_ptr<Context>& ctx) {
  return unit(hop<std::monostate>(
             *ctx,
             [ctx]() -> std::expected<std::monostate, std::string> {
               if (!ctx->keys) return std::unexpected(std::string("no keyboard"));
               if (auto r = ctx->keys->post_backspace(); !r) return std::unexpected(r.error());
               return std::monostate{};
             },
             "schedule main-thread delete: {}", "delete timed out waiting for main thread"));
}

}  // namespace delivery::paste_tx

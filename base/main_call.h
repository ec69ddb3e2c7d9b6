#pragma once
// Running a job on the main thread and waiting a bounded time for its value, for worker
// threads that need something only the main loop may touch. The poster is whatever the
// caller has for handing a task to that loop.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace base::main_call {

// Why no value came back.
enum class Miss {
  NotPosted,  // the poster refused the task (the loop is not running)
  TimedOut,   // the wait ended first
  Dropped,    // the loop destroyed the task unrun
};

namespace detail {
// A one-shot channel. The sending side closes it when it goes away, value or not, so a
// job that is dropped unrun ends the wait at once instead of after the time-out.
template <class T>
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool closed = false;

  void close(std::optional<T> v) {
    {
      std::lock_guard lk(mu);
      if (closed) return;
      value = std::move(v);
      closed = true;
    }
    cv.notify_all();
  }
};

template <class T>
struct Sender {
  std::shared_ptr<Channel<T>> channel;
  explicit Sender(std::shared_ptr<Channel<T>> c) : channel(std::move(c)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { channel->close(std::nullopt); }
};
}  // namespace detail

// Hands `job` to `post` (called with a std::function<void()>; it answers whether it took
// the task, or nothing when it always does) and waits up to `wait` for the value. Called
// on the main thread, whether the job runs at once is the poster's choice. There is no
// cancellation: a job that starts after the wait ended still runs, and its value is
// dropped. Locks the caller holds stay held while it waits.
template <class T, class Post>
std::expected<T, Miss> call_and_wait(Post&& post, std::function<T()> job, std::chrono::nanoseconds wait) {
  auto channel = std::make_shared<detail::Channel<T>>();
  auto sender = std::make_shared<detail::Sender<T>>(channel);
  std::function<void()> task = [sender = std::move(sender), job = std::move(job)]() mutable {
    sender->channel->close(job());
    sender.reset();
  };
  if constexpr (std::is_void_v<std::invoke_result_t<Post, std::function<void()>>>) {
    std::forward<Post>(post)(std::move(task));
  } else {
    if (!std::forward<Post>(post)(std::move(task))) return std::unexpected(Miss::NotPosted);
  }
  std::unique_lock lk(channel->mu);
  channel->cv.wait_for(lk, wait, [&] { return channel->closed; });
  if (!channel->closed) return std::unexpected(Miss::TimedOut);
  if (!channel->value) return std::unexpected(Miss::Dropped);
  return std::move(*channel->value);
}

// The value, or nothing whatever the miss.
template <class T, class Post>
std::optional<T> call_or_nothing(Post&& post, std::function<T()> job, std::chrono::nanoseconds wait) {
  auto r = call_and_wait<T>(std::forward<Post>(post), std::move(job), wait);
  return r ? std::optional<T>(std::move(*r)) : std::nullopt;
}

}  // namespace base::main_call

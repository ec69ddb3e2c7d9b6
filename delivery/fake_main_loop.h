#pragma once
// A main thread for tests: one thread that runs queued tasks in order until it is
// destroyed. Tasks queued after that are refused.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace delivery::fakes {

class MainLoop {
 public:
  MainLoop() : thread_([this] { run(); }) {}
  ~MainLoop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool post(std::function<void()> task) {
    {
      std::lock_guard lk(mu_);
      if (stop_) return false;
      queue_.push_back(std::move(task));
    }
    cv_.notify_all();
    return true;
  }
  // Blocks the loop until `release` is called: the main thread is busy.
  void stall() {
    {
      std::lock_guard lk(mu_);
      stalled_ = true;
    }
    post([this] {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return !stalled_ || stop_; });
    });
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      stalled_ = false;
    }
    cv_.notify_all();
  }
  // Waits until every task queued so far has run.
  void drain() {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    if (!post([&] {
          std::lock_guard lk(m);
          done = true;
          cv.notify_all();
        }))
      return;
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return done; });
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (true) {
      cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      task();
      task = nullptr;
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false, stalled_ = false;
  std::thread thread_;
};

}  // namespace delivery::fakes

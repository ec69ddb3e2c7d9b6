#include "app/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "base/logging.h"
#include "base/threads.h"

namespace app::runtime {

// An io_context served by its own named threads (asio's thread_pool cannot name them).
struct Runtime::Pool {
  std::string name;
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t finished = 0;
  bool stopped = false;  // shutdown has run

  explicit Pool(std::string pool_name) : name(std::move(pool_name)) {}

  // Each thread holds the pool too, so a pool whose threads were left running at
  // shutdown lives until the last of them ends, and is freed then.
  static std::shared_ptr<Pool> start(std::string name, std::size_t size) {
    auto pool = std::make_shared<Pool>(std::move(name));
    for (std::size_t i = 0; i < std::max<std::size_t>(size, 1); ++i)
      pool->threads.push_back(base::spawn_named(pool->name, [pool] {
        pool->context.run();
        {
          std::lock_guard lk(pool->mu);
          ++pool->finished;
        }
        pool->cv.notify_all();
      }));
    return pool;
  }

  // True when every thread ended within `grace` and was joined; otherwise they are
  // detached and keep the pool alive for as long as they run.
  bool stop(std::chrono::milliseconds grace) {
    stopped = true;
    guard.reset();
    context.stop();
    std::unique_lock lk(mu);
    const bool all = cv.wait_for(lk, grace, [&] { return finished == threads.size(); });
    lk.unlock();
    for (auto& t : threads) all ? t.join() : t.detach();
    return all;
  }

  void post(std::function<void()> fn) {
    asio::post(context, [fn = std::move(fn)] {
      // A job that throws must not take the worker (and the process) with it.
      try {
        fn();
      } catch (const std::exception& e) {
        base::logging::error("murmel::runtime", "runtime job failed: {}", e.what());
      }
    });
  }
};

Runtime::Runtime(PoolSizes sizes)
    : tasks_(Pool::start("tv-runtime", sizes.workers)), blocking_(Pool::start("tv-blocking", sizes.blocking)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown(std::chrono::milliseconds grace) {
  // Tasks hand work to the blocking pool, so they stop first.
  // Work posted after this stays queued in a stopped pool and never runs.
  for (Pool* pool : {tasks_.get(), blocking_.get()}) {
    if (pool->stopped) continue;
    if (!pool->stop(grace))
      base::logging::warn("murmel::runtime", "{} pool still busy after {}ms — leaving it to the process exit",
                          pool->name, grace.count());
  }
}

void Runtime::spawn(std::function<void()> task) { tasks_->post(std::move(task)); }
void Runtime::spawn_blocking(std::function<void()> job) { blocking_->post(std::move(job)); }

Spawner Runtime::spawner() const {
  Spawner s;
  s.tasks_ = tasks_;
  s.blocking_ = blocking_;
  return s;
}

void Spawner::spawn(std::function<void()> task) const {
  if (auto pool = tasks_.lock()) pool->post(std::move(task));
}
void Spawner::spawn_blocking(std::function<void()> job) const {
  if (auto pool = blocking_.lock()) pool->post(std::move(job));
}

}  // namespace app::runtime

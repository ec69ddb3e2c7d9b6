#pragma once
// The asynchronous runtime of the command handlers: one pool of task workers and one
// bounded pool for work that blocks (disk, child processes, the network, a decode), so
// blocking work never starves the tasks that merely hand it on.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace app::runtime {

class Spawner;

struct PoolSizes {
  std::size_t workers = 4;    // threads "tv-runtime"
  std::size_t blocking = 8;   // threads "tv-blocking"; at most this many block at once
};

class Runtime {
 public:
  explicit Runtime(PoolSizes sizes = {});
  // Shuts down with the default grace.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a task worker.
  void spawn(std::function<void()> task);
  // Runs `job` on the blocking pool.
  void spawn_blocking(std::function<void()> job);
  // What a job keeps to hand further work on; it stays safe to use after the runtime is gone.
  Spawner spawner() const;

  // Stops both pools: work not yet started is dropped; running work gets `grace` to
  // finish, after which its threads are left to end with the process, so a job stuck
  // on the network cannot hold up the exit. Later spawns are dropped. Idempotent.
  void shutdown(std::chrono::milliseconds grace = std::chrono::milliseconds(500));

 private:
  friend class Spawner;
  struct Pool;
  std::shared_ptr<Pool> tasks_;
  std::shared_ptr<Pool> blocking_;
};

// A job's way to hand work on to the pools. It holds them weakly: a pool lives while its
// runtime or one of its threads does, and work handed to a pool that is gone, or shut
// down, is dropped, so a job left running at quit never touches a destroyed runtime.
class Spawner {
 public:
  void spawn(std::function<void()> task) const;
  void spawn_blocking(std::function<void()> job) const;

 private:
  friend class Runtime;
  std::weak_ptr<Runtime::Pool> tasks_;
  std::weak_ptr<Runtime::Pool> blocking_;
};

}  // namespace app::runtime

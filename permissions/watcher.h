#pragma once
// The permission watcher: a thread that rebuilds the permission report, reduces it to a
// small snapshot, and when the snapshot changes re-arms the push-to-talk tap on the main
// thread and tells the pages ("permission_changed"). While anything is wrong it looks
// again every few seconds; while everything is fine it sleeps until poked.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/events.h"
#include "permissions/report.h"

namespace permissions {

struct GrantSnapshot {
  GrantState microphone = GrantState::Unknown;
  GrantState accessibility = GrantState::Unknown;
  GrantState input_monitoring = GrantState::Unknown;
  GrantState audio_capture = GrantState::Unknown;
  std::uint8_t repair_rows = 0;  // 1 accessibility, 2 listen, 4 post, 8 microphone
  bool operator==(const GrantSnapshot&) const = default;
};
GrantSnapshot snapshot_of(const PermissionReport& r);
nlohmann::ordered_json to_json(const GrantSnapshot& s);
// Something denied, or a probe row that needs repair.
bool something_wrong(const GrantSnapshot& s);

enum class WatchReason { Launch, Focus, Wake, Refusal, Repair, Activate };
std::string_view name(WatchReason r);

// The ticket shared between the watcher and whoever pokes it.
class PermissionWatch {
 public:
  void poke(WatchReason reason);
  std::uint64_t ticket();

 private:
  friend class Watcher;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t ticket_ = 0;
  bool stop_ = false;
};

struct WatchDeps {
  std::function<PermissionReport()> build_report;
  base::events::Emitter* emitter = nullptr;
  // Queues a task on the main thread without waiting; false when it could not be queued.
  std::function<bool(std::function<void()>)> queue_main;
  std::chrono::milliseconds recheck{5000};
};

// The running watcher thread ("permission-watch"); stopping it (the destructor) wakes
// and joins it.
class Watcher {
 public:
  Watcher(std::shared_ptr<PermissionWatch> watch, WatchDeps deps);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  std::uint64_t passes() const { return passes_.load(); }

 private:
  void loop();
  std::shared_ptr<PermissionWatch> watch_;
  WatchDeps deps_;
  std::atomic<std::uint64_t> passes_{0};
  std::thread thread_;
};

// Starts the process's watcher, keeps it for the life of the process and pokes it with
// Launch. A second call does nothing.
void start_watch(WatchDeps deps);
// Stops the process's watcher before what it reads goes away (the exit path).
// Pokes still reach the watch, and nothing answers them.
void stop_watch();
// Pokes the process's watcher when it exists; a poke before it starts is dropped.
void poke_watch(WatchReason reason);

}  // namespace permissions

#pragma once
// One Murmel per data root: the second-launch handoff and the instance lock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lifecycle {

// The bundle identifier with every "-" and "." replaced by "_".
std::string sanitize(std::string_view text);

// --- Handoff to a running instance --------------------------------------------------
struct NoRunningInstance {};
struct Presented {
  std::uint64_t ack_ms;
};
struct Stale {
  std::uint64_t waited_ms;
};
struct Inconclusive {
  std::string reason;
};
using HandoffOutcome = std::variant<NoRunningInstance, Presented, Stale, Inconclusive>;

HandoffOutcome handoff_to_running(const std::string& socket_path, const std::string& ack_path,
                                  const std::string& cwd, const std::vector<std::string>& args,
                                  std::chrono::nanoseconds budget);

// --- Instance lock -------------------------------------------------------------------
// An open lock file holding an exclusive advisory lock; closing it releases the lock.
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Acquired {
  std::unique_ptr<LockFile> file;
};
struct HeldElsewhere {};
struct Unavailable {
  std::string reason;
};
using LockOutcome = std::variant<Acquired, HeldElsewhere, Unavailable>;

LockOutcome acquire_instance_lock(const std::string& path);

// The lock kept for the life of the process; set at most once. Returns false (and
// closes `file`) when the cell was already filled.
bool hold_instance_lock(std::unique_ptr<LockFile> file);
bool instance_lock_held();

}  // namespace lifecycle

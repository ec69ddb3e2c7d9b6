#pragma once
// One Murmel per data root: the second-launch handoff and the instance lock.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace app::lifecycle {

// The bundle identifier with every "-" and "." replaced by "_".
std::string sanitize(std::string_view text);

// --- Handoff to a running instance --------------------------------------------------
// The handoff files live in the user's runtime folder ($XDG_RUNTIME_DIR), which other
// users cannot enter; without one they go to /tmp with the user id in their names.
// One instance runs per data folder, so the names also carry a short digest of the
// data folder's resolved path: a launch on another folder never reaches this one.
struct HandoffPaths {
  std::string socket;
  std::string ack;
};
HandoffPaths handoff_paths(std::string_view bundle_id, const std::filesystem::path& data_root);
// "{sanitized bundle id}_{8 hex digits of the data folder}", the names' common stem.
std::string handoff_stem(std::string_view bundle_id, const std::filesystem::path& data_root);

// The whole content of the acknowledgement file, or nothing when it cannot be read or
// is not UTF-8.
std::optional<std::string> ack_stamp(const std::string& path);
// Writes "<pid> <unix nanoseconds>\n" over the acknowledgement file, never through a
// symbolic link; failures are logged.
void write_handoff_ack(const std::string& path);

struct NoRunningInstance {};
struct Presented {
  std::uint64_t ack_ms;
};
struct Stale {
  std::uint64_t waited_ms;
  std::int64_t pid = 0;  // the process that listens, as the socket tells; 0 when unknown
};
struct Inconclusive {
  std::string reason;
};
using HandoffOutcome = std::variant<NoRunningInstance, Presented, Stale, Inconclusive>;

// Maps an error of socket creation or connection (an errno value).
HandoffOutcome classify_connect(int error);

// Asks the instance listening on `socket_path` to present its window and waits up to
// `budget` for its acknowledgement: the file's content changing from what it was before
// the message. The file is left as it is, so several senders at once each see the
// change (the running instance removes it when it ends).
HandoffOutcome handoff_to_running(const std::string& socket_path, const std::string& ack_path,
                                  const std::string& cwd, const std::vector<std::string>& args,
                                  std::chrono::nanoseconds budget);

// Shows the stale-instance message as a desktop notification (backslashes removed,
// double quotes turned into single quotes). Failures are ignored.
void notify_stale_instance(const std::string& message);
std::string clean_notification_text(std::string_view message);

// A handoff message taken apart: the sender's working folder, then its arguments.
struct HandoffMessage {
  std::string cwd;
  std::vector<std::string> args;
};
// Bytes up to the first two zero bytes are the folder, the rest the arguments split at
// single zero bytes; without the two zero bytes the whole message is the folder.
HandoffMessage parse_handoff_message(std::string_view message);

// The running side of the handoff: listens on the socket, accepts connections from
// processes of the same user only, reads each handoff message and calls `on_message`
// with the sender's arguments and working directory on its own thread (bytes without
// arguments are no hand-off and are dropped). Clients are served side by side, each
// within a deadline, so none can hold up another.
class SingleInstanceListener {
 public:
  using Callback = std::function<void(std::vector<std::string> args, std::string cwd)>;
  // Binds the socket (replacing a socket file nobody listens on). The socket file, and
  // the acknowledgement file at `ack_path` when one is named, go with the listener.
  static std::expected<std::unique_ptr<SingleInstanceListener>, std::string> start(const std::string& socket_path,
                                                                                  Callback on_message,
                                                                                  std::string ack_path = {});
  ~SingleInstanceListener();
  SingleInstanceListener(const SingleInstanceListener&) = delete;
  SingleInstanceListener& operator=(const SingleInstanceListener&) = delete;

 private:
  SingleInstanceListener(int fd, std::string path, Callback cb, std::string ack_path);
  void serve();
  int fd_;
  int wake_[2] = {-1, -1};
  std::string path_;
  std::string ack_path_;
  Callback cb_;
  std::thread thread_;
};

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

// The process that holds the lock on the file at `path`, as the kernel's list of locks
// tells (/proc/locks); none when nobody holds it or the list cannot be read.
std::optional<std::int64_t> lock_holder(const std::string& path);

// The lock kept for the life of the process; set at most once. Returns false (and
// closes `file`) when the cell was already filled.
bool hold_instance_lock(std::unique_ptr<LockFile> file);
bool instance_lock_held();

}  // namespace app::lifecycle

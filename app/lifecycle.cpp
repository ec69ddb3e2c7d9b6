#include "app/lifecycle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace lifecycle {

std::string sanitize(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '-' || c == '.') c = '_';
  return out;
}

HandoffOutcome handoff_to_running(const std::string&, const std::string&, const std::string&,
                                  const std::vector<std::string>&, std::chrono::nanoseconds) {
  // The running side of the handoff does not listen yet, so nobody can be reached.
  return NoRunningInstance{};
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

LockOutcome acquire_instance_lock(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Unavailable{std::strerror(errno)};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Acquired{std::make_unique<LockFile>(fd)};
  int e = errno;
  ::close(fd);
  if (e == EWOULDBLOCK) return HeldElsewhere{};
  return Unavailable{std::strerror(e)};
}

namespace {
std::mutex g_held_mu;
std::unique_ptr<LockFile> g_held;
}  // namespace

bool hold_instance_lock(std::unique_ptr<LockFile> file) {
  std::lock_guard lk(g_held_mu);
  if (g_held) return false;
  g_held = std::move(file);
  return true;
}

bool instance_lock_held() {
  std::lock_guard lk(g_held_mu);
  return g_held != nullptr;
}

}  // namespace lifecycle

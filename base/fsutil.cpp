#include "base/fsutil.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace base::fsutil {

std::expected<void, std::string> write_file_synced(const std::filesystem::path& path, std::string_view data,
                                                   mode_t mode) {
  // O_NONBLOCK: a named pipe under the name fails at once instead of waiting for a reader.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) return std::unexpected(fmt::format("could not create {}: {}", path.string(), std::strerror(errno)));
  auto fail = [&](const char* what) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(fmt::format("could not {} {}: {}", what, path.string(), std::strerror(e)));
  };
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("flush");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return std::unexpected(fmt::format("could not close {}: {}", path.string(), std::strerror(e)));
  }
  return {};
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view data, mode_t mode,
                                                   std::string_view tmp_suffix) {
  std::filesystem::path tmp = path;
  tmp += std::string(tmp_suffix);
  if (auto written = write_file_synced(tmp, data, mode); !written) return written;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("could not rename {} to {}: {}", tmp.string(), path.string(), std::strerror(e)));
  }
  // Make the rename itself durable.
  auto parent = path.parent_path();
  int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace {

std::string_view kind_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

ReadError read_error(ReadFailure kind, std::string message) { return ReadError{kind, std::move(message)}; }

}  // namespace

std::optional<std::string> odd_kind(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return std::nullopt;
  return std::string(kind_name(st.st_mode));
}

std::expected<std::string, ReadError> read_regular(const std::filesystem::path& path, ReadLimits limits) {
  // O_NONBLOCK: opening a named pipe never waits for a writer (it is refused below).
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (limits.follow_links ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return std::unexpected(read_error(ReadFailure::Missing, fmt::format("{} does not exist", path.string())));
    if (e == ELOOP && !limits.follow_links)
      return std::unexpected(
          read_error(ReadFailure::NotRegular, fmt::format("{} is a symbolic link, not a file", path.string())));
    return std::unexpected(
        read_error(ReadFailure::Unreadable, fmt::format("could not open {}: {}", path.string(), std::strerror(e))));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(
        read_error(ReadFailure::Unreadable, fmt::format("could not examine {}: {}", path.string(), std::strerror(e))));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(read_error(ReadFailure::NotRegular,
                                      fmt::format("{} is {}, not a file", path.string(), kind_name(st.st_mode))));
  }
  auto too_large = [&] {
    return std::unexpected(read_error(
        ReadFailure::TooLarge, fmt::format("{} is larger than the {} bytes it may hold", path.string(), limits.max_bytes)));
  };
  if (static_cast<std::uint64_t>(st.st_size) > limits.max_bytes) {
    ::close(fd);
    return too_large();
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // One byte past the bound tells a file that grew while it was read.
    const size_t want = std::min(sizeof buf, limits.max_bytes + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(
          read_error(ReadFailure::Unreadable, fmt::format("could not read {}: {}", path.string(), std::strerror(e))));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limits.max_bytes) {
      ::close(fd);
      return too_large();
    }
  }
  ::close(fd);
  return out;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path, ReadLimits limits) {
  auto text = read_regular(path, limits);
  if (!text) return std::unexpected(std::move(text.error().message));
  return std::move(*text);
}

std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& path,
                                                            std::string_view suffix) {
  // Bounded: a folder holding this many copies of one file is not being looked after.
  constexpr int kMaxCopies = 1000;
  for (int n = 1; n <= kMaxCopies; ++n) {
    std::filesystem::path to = path;
    to += std::string(suffix);
    if (n > 1) to += fmt::format(".{}", n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    int e = errno;
    if (e == EEXIST) continue;
    if (e == EINVAL || e == ENOSYS) {
      // A file system without the no-replace rename: a hard link never replaces either
      // (it names the link itself, not what a link points to).
      if (::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), 0) == 0) {
        ::unlink(path.c_str());
        return to;
      }
      e = errno;
      if (e == EEXIST) continue;
    }
    return std::unexpected(fmt::format("could not move {} to {}: {}", path.string(), to.string(), std::strerror(e)));
  }
  return std::unexpected(fmt::format("could not move {} aside: {} copies are kept already", path.string(), kMaxCopies));
}

std::expected<void, std::string> create_dirs(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path cur;
  for (const auto& part : path) {
    cur /= part;
    if (cur.empty() || part == "/" ) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
      return std::unexpected(fmt::format("could not create {}: {}", cur.string(), std::strerror(errno)));
  }
  return {};
}

}  // namespace base::fsutil

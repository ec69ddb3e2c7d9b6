#pragma once
// Small file helpers shared by every module.
#include <sys/types.h>

#include <expected>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base::fsutil {

// Writes `data` to `<path>.tmp` (or the `tmp_suffix` given), flushes it to disk and
// renames it over `path`. On any failure the temporary file is removed and `path`
// is left as it was. Files are created with `mode` (private by default).
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view data, mode_t mode = 0600,
                                                   std::string_view tmp_suffix = ".tmp");

// Writes `data` to `path` itself and flushes it to disk, for a caller that renames the
// file into place under a name of its own. On any failure the partial file is removed.
std::expected<void, std::string> write_file_synced(const std::filesystem::path& path, std::string_view data,
                                                   mode_t mode = 0600);

// What a read accepts. Only a regular file is read: a named pipe, a device, a socket or
// a folder under the name is refused before a byte is read, and opening never waits for
// a writer. A symbolic link is refused unless `follow_links` (a file the person names
// may be a link; the files we keep are not). `max_bytes` bounds what is read, so a file
// that grows without end cannot use up memory.
inline constexpr std::size_t kDefaultReadLimit = 64u << 20;
struct ReadLimits {
  std::size_t max_bytes = kDefaultReadLimit;
  bool follow_links = false;
};

enum class ReadFailure {
  Missing,     // nothing under the name
  NotRegular,  // a pipe, device, socket, folder or (not followed) link
  TooLarge,    // more than max_bytes
  Unreadable,  // any other failure: permissions, I/O
};
struct ReadError {
  ReadFailure kind = ReadFailure::Unreadable;
  std::string message;  // a sentence naming the file
};

// Reads a whole regular file within `limits`.
std::expected<std::string, ReadError> read_regular(const std::filesystem::path& path, ReadLimits limits = {});
// The same with the error as its sentence.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path, ReadLimits limits = {});

// What is under `path`, when it is something that must never be opened as a file we
// keep: "a named pipe", "a symbolic link" (not followed), "a device" or "a socket".
// Nothing for a regular file, a folder (it fails an open by itself) or no entry.
std::optional<std::string> odd_kind(const std::filesystem::path& path);

// Moves whatever is under `path` (a file, a link, a pipe) to `<path><suffix>`, or, when
// that name is taken, to `<path><suffix>.2`, `.3`, …: a copy set aside earlier is never
// replaced. Answers the name it now has.
std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& path,
                                                            std::string_view suffix);

// Creates a folder and its parents with `mode` (errors reported, existing folder fine).
std::expected<void, std::string> create_dirs(const std::filesystem::path& path, mode_t mode = 0700);

}  // namespace base::fsutil

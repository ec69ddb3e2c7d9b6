#pragma once
// Small file helpers shared by every module.
#include <sys/types.h>

#include <expected>
#include <filesystem>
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

// Reads a whole file.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Creates a folder and its parents with `mode` (errors reported, existing folder fine).
std::expected<void, std::string> create_dirs(const std::filesystem::path& path, mode_t mode = 0700);

}  // namespace base::fsutil

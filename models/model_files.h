#pragma once
// Where catalog models live on disk, whether they are ready (a size test, cheap enough
// for every status refresh), and the SHA-256 proof that a file is the catalog's.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "models/catalog.h"

namespace models {

// `<data root>/models`; never created here.
std::filesystem::path models_dir();

// The file of `name` inside `folder`, or an error when the name is not one plain file
// name (a folder part, "..", or empty would leave the folder).
std::expected<std::filesystem::path, std::string> file_in(const std::filesystem::path& folder,
                                                          std::string_view name);

// The folder of the running program; none when the running executable cannot be found.
std::optional<std::filesystem::path> program_dir();

// The selected file's path: in the models folder, or for a model installed with the
// program beside the program; none when the model lists no files, its file name is not a
// plain name, or the program's folder is unknown.
std::optional<std::filesystem::path> model_path(const CatalogModel& model);
std::optional<std::filesystem::path> polish_model_path(const PolishCatalogModel& model);
// Ready: a regular file (links followed) of exactly the catalog's size. A model installed
// with the program must also match its SHA-256, hashed once per process and again only
// when the file's stamp changes: it was never verified by a download.
bool is_downloaded(const CatalogModel& model);

// The same two for a model installed with the program whose folder is `program_folder`.
std::optional<std::filesystem::path> bundled_model_path(const CatalogModel& model,
                                                        const std::filesystem::path& program_folder);
bool is_bundled_ready(const CatalogModel& model, const std::filesystem::path& program_folder);
bool is_polish_downloaded(const PolishCatalogModel& model);

// The download's working name: the file's path with ".partial" appended.
std::filesystem::path partial_path(const std::filesystem::path& destination);

struct FileStamp {
  std::uint64_t length = 0;
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// 64 lowercase hexadecimal digits.
std::expected<std::string, std::string> sha256_hex(const std::filesystem::path& path);
// Equal ignoring ASCII case; otherwise "sha256 mismatch for {}: expected {}, got {}".
std::expected<void, std::string> verify_sha256(const std::filesystem::path& path, std::string_view expected);
// Remembers, for this process, that the file as it is now passed verification.
void mark_verified(const std::filesystem::path& path);
// True while the file keeps the length and modification time it had when marked.
bool known_verified(const std::filesystem::path& path);

// Removes the model's file and its partial file; a model installed with the program is
// refused, as its file belongs to the installation.
std::expected<void, std::string> delete_downloaded(const CatalogModel& model);

// "1.1 GB" from 10^9 bytes up, else whole "MB" (10^6, halves away from zero).
std::string human_bytes(std::uint64_t bytes);
// Refuses an install that would leave less than 512 MiB free; unknown free space passes.
std::expected<void, std::string> check_polish_free_space(const PolishCatalogModel& model,
                                                         std::optional<std::uint64_t> free_bytes);
// The final check before a downloaded polish model becomes the selected one.
std::expected<std::string, std::string> verified_polish_selection(std::string_view id,
                                                                  const std::filesystem::path& path);

}  // namespace models

#include "models/model_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/app_paths.h"
#include "base/logging.h"
#include "base/text.h"

namespace models {

namespace {

constexpr std::uint64_t kPolishHeadroom = 536'870'912;  // 512 MiB

bool ready_at(const std::optional<std::filesystem::path>& path, std::uint64_t size) {
  if (!path) return false;
  std::error_code ec;
  const auto st = std::filesystem::status(*path, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return false;
  const auto length = std::filesystem::file_size(*path, ec);
  return !ec && length == size;
}

struct VerifiedRegistry {
  std::mutex mu;
  std::map<std::filesystem::path, FileStamp> stamps;
};

VerifiedRegistry& verified_files() {
  static VerifiedRegistry registry;
  return registry;
}

// Files installed with the program that failed their check, with the stamp they had then.
VerifiedRegistry& rejected_files() {
  static VerifiedRegistry registry;
  return registry;
}

}  // namespace

std::filesystem::path models_dir() {
  return base::app_paths::paths().models;
}

std::expected<std::filesystem::path, std::string> file_in(const std::filesystem::path& folder, std::string_view name) {
  const std::filesystem::path p(name);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || p.filename() != p)
    return std::unexpected(fmt::format("model file name '{}' is not a plain file name", name));
  return folder / p;
}

std::optional<std::filesystem::path> program_dir() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty() || !self.has_parent_path()) return std::nullopt;
  return self.parent_path();
}

std::optional<std::filesystem::path> bundled_model_path(const CatalogModel& model,
                                                        const std::filesystem::path& program_folder) {
  const ModelFile* f = model.selected_file();
  if (!f) return std::nullopt;
  auto p = file_in(program_folder, f->filename);
  if (!p) return std::nullopt;
  return *p;
}

bool is_bundled_ready(const CatalogModel& model, const std::filesystem::path& program_folder) {
  const ModelFile* f = model.selected_file();
  const auto path = bundled_model_path(model, program_folder);
  if (!f || !ready_at(path, f->size_bytes)) return false;
  if (known_verified(*path)) return true;
  // A file that failed is not hashed again until it changes.
  const auto stamp = file_stamp(*path);
  auto& r = rejected_files();
  {
    std::lock_guard lock(r.mu);
    if (auto it = r.stamps.find(*path); stamp && it != r.stamps.end() && it->second == *stamp) return false;
  }
  if (auto ok = verify_sha256(*path, f->sha256); !ok) {
    base::logging::error("murmel::models", "model '{}' installed with the program is damaged: {}", model.id,
                         ok.error());
    if (stamp) {
      std::lock_guard lock(r.mu);
      r.stamps[*path] = *stamp;
    }
    return false;
  }
  mark_verified(*path);
  return true;
}

std::optional<std::filesystem::path> model_path(const CatalogModel& model) {
  if (model.bundled) {
    const auto folder = program_dir();
    return folder ? bundled_model_path(model, *folder) : std::nullopt;
  }
  const ModelFile* f = model.selected_file();
  if (!f) return std::nullopt;
  auto p = file_in(models_dir(), f->filename);
  if (!p) return std::nullopt;
  return *p;
}

std::optional<std::filesystem::path> polish_model_path(const PolishCatalogModel& model) {
  auto p = file_in(models_dir(), model.file.filename);
  if (!p) return std::nullopt;
  return *p;
}

bool is_downloaded(const CatalogModel& model) {
  if (model.bundled) {
    const auto folder = program_dir();
    return folder && is_bundled_ready(model, *folder);
  }
  const ModelFile* f = model.selected_file();
  return f && ready_at(model_path(model), f->size_bytes);
}

bool is_polish_downloaded(const PolishCatalogModel& model) {
  return ready_at(polish_model_path(model), model.file.size_bytes);
}

std::filesystem::path partial_path(const std::filesystem::path& destination) {
  std::filesystem::path p = destination;
  p += ".partial";
  return p;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                   static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

std::expected<std::string, std::string> sha256_hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("open {} for hashing: {}", path.string(), std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(fmt::format("read {} for hashing: no SHA-256 digest available", path.string()));
  std::vector<unsigned char> buffer(65'536);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(fmt::format("read {} for hashing: {}", path.string(), std::strerror(errno)));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::expected<void, std::string> verify_sha256(const std::filesystem::path& path, std::string_view expected) {
  auto got = sha256_hex(path);
  if (!got) return std::unexpected(got.error());
  if (base::text::ascii_iequals(*got, expected)) return {};
  return std::unexpected(fmt::format("sha256 mismatch for {}: expected {}, got {}", path.string(), expected, *got));
}

void mark_verified(const std::filesystem::path& path) {
  auto stamp = file_stamp(path);
  if (!stamp) return;
  auto& r = verified_files();
  std::lock_guard lock(r.mu);
  r.stamps[path] = *stamp;
}

bool known_verified(const std::filesystem::path& path) {
  auto stamp = file_stamp(path);
  if (!stamp) return false;
  auto& r = verified_files();
  std::lock_guard lock(r.mu);
  auto it = r.stamps.find(path);
  return it != r.stamps.end() && it->second == *stamp;
}

std::expected<void, std::string> delete_downloaded(const CatalogModel& model) {
  const ModelFile* f = model.selected_file();
  if (!f) return std::unexpected(fmt::format("catalog model '{}' lists no files", model.id));
  if (model.bundled)
    return std::unexpected(fmt::format("{} comes with Murmel and is not deleted: it is part of the installation",
                                       model.name));
  auto path = file_in(models_dir(), f->filename);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(fmt::format("delete {}: {}", path->string(), ec.message()));
  std::filesystem::remove(partial_path(*path), ec);
  return {};
}

std::string human_bytes(std::uint64_t bytes) {
  if (bytes / 1'000'000'000 >= 1) return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
  return fmt::format("{} MB", static_cast<std::uint64_t>(std::round(static_cast<double>(bytes) / 1e6)));
}

std::expected<void, std::string> check_polish_free_space(const PolishCatalogModel& model,
                                                         std::optional<std::uint64_t> free_bytes) {
  if (!free_bytes) return {};
  const std::uint64_t size = model.file.size_bytes;
  const std::uint64_t needed = size > std::numeric_limits<std::uint64_t>::max() - kPolishHeadroom
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : size + kPolishHeadroom;
  if (*free_bytes >= needed) return {};
  return std::unexpected(fmt::format(
      "not enough free space to install {}: {} free, {} needed ({} for the model plus {} headroom). Free up {} and "
      "try again.",
      model.name, human_bytes(*free_bytes), human_bytes(needed), human_bytes(size), "537 MB",
      human_bytes(needed - *free_bytes)));
}

std::expected<std::string, std::string> verified_polish_selection(std::string_view id,
                                                                  const std::filesystem::path& path) {
  const PolishCatalogModel* entry = find_polish_model(id);
  if (!entry) return std::unexpected(fmt::format("unknown polish model '{}'", id));
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st))
    return std::unexpected(fmt::format("polish model '{}' is not on disk at {}: {}", id, path.string(),
                                       ec ? ec.message() : std::strerror(ENOENT)));
  if (!std::filesystem::is_regular_file(st))
    return std::unexpected(fmt::format("polish model '{}': {} is not a file", id, path.string()));
  const auto length = std::filesystem::file_size(path, ec);
  if (ec || length != entry->file.size_bytes)
    return std::unexpected(fmt::format("polish model '{}' is incomplete: {} bytes on disk, {} expected — not selecting it",
                                       id, ec ? 0 : length, entry->file.size_bytes));
  const auto partial = partial_path(path);
  if (::access(partial.c_str(), F_OK) == 0)
    return std::unexpected(fmt::format(
        "polish model '{}' still has an interrupted download beside it ({}) — not selecting it", id, partial.string()));
  return entry->id;
}

}  // namespace models

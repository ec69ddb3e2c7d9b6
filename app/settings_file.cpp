#include "app/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/app_paths.h"
#include "base/fsutil.h"
#include "base/logging.h"
#include "base/text.h"
#include "models/catalog.h"

namespace app {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kTarget = "murmel::settings";

// The layout version a file was written with, read from the raw object so that a bad
// `schemaVersion` (string, fraction, negative, absent) counts as the oldest layout.
std::uint32_t stored_version(const Json& raw) {
  auto it = raw.find("schemaVersion");
  if (it == raw.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  auto x = it->get<std::int64_t>();
  return x < 0 ? 0 : static_cast<std::uint32_t>(x);
}

// Starting from the encoded defaults, each stored member is tried against all members
// accepted before it; one that breaks the record is dropped and keeps its default.
base::AppSettings salvage(const Json& stored) {
  const base::AppSettings defaults = default_settings();
  Json candidate = base::encode_settings_value(defaults);
  for (auto it = stored.begin(); it != stored.end(); ++it) {  // ascending key order
    const std::string& key = it.key();
    std::optional<Json> previous;
    if (auto c = candidate.find(key); c != candidate.end()) previous = *c;
    candidate[key] = *it;
    if (!base::decode_settings(candidate, defaults)) {
      base::logging::warn(kTarget, "dropping invalid settings field '{}', keeping its default", key);
      if (previous)
        candidate[key] = std::move(*previous);
      else
        candidate.erase(key);
    }
  }
  auto decoded = base::decode_settings(candidate, defaults);
  if (decoded) return std::move(*decoded);
  base::logging::warn(kTarget, "failed to reassemble salvaged settings ({}); falling back to defaults",
                      decoded.error());
  return defaults;
}

// Settings nest a few levels; a file nested far deeper is no settings file, and building
// its tree would recurse as deep as the file does (copy, comparison, destruction) until
// the stack ends. The depth is counted on the text, so the tree is never built.
constexpr std::size_t kMaxSettingsDepth = 32;

bool nests_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxSettingsDepth) return true;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// A settings file is a few kilobytes; one of a megabyte is not ours, and one that is a
// link, a pipe or a device is never read.
constexpr base::fsutil::ReadLimits kSettingsReadLimits{1u << 20, false};

fs::path sibling(const fs::path& path, const char* extension) {
  fs::path p = path;
  p.replace_extension(extension);
  return p;
}

// Creates (or truncates) the temporary file privately, writes all of `text` and flushes
// it to stable storage. The error is the system's message.
std::expected<void, std::string> write_flushed(const fs::path& tmp, std::string_view text) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  auto fail = [fd]() {
    int e = errno;
    ::close(fd);
    return std::unexpected(std::string(std::strerror(e)));
  };
  // A temporary file left by a crashed writer keeps its old bits through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) return fail();
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail();
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

// Writers from several threads share the one temporary name: without this lock one
// could truncate the file while another renames it into place.
std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

int system_rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

base::AppSettings default_settings() {
  base::AppSettings settings;
  settings.native_model = models::recommended_model().id;
  return settings;
}

void quarantine_settings(const fs::path& path, std::string_view why) {
  // A second unusable file never replaces the first one's copy: each is kept.
  auto bak = base::fsutil::set_aside(path, ".bak");
  if (!bak) {
    base::logging::error(kTarget, "{}; could not keep a .bak copy ({}); starting from defaults", why, bak.error());
    return;
  }
  base::logging::error(kTarget, "{}; kept the corrupt file at {} and starting from defaults", why, bak->string());
}

bool apply_settings_migrations(base::AppSettings& settings, const Json& raw) {
  const std::uint32_t v = stored_version(raw);
  if (v > 1) return false;
  const auto target = base::CURRENT_SETTINGS_SCHEMA_VERSION;
  if (v == 0 && !models::is_speech_model(settings.native_model)) {
    base::logging::warn(kTarget,
                        "settings migration v{}→v{}: model '{}' is not in the bundled catalog; selecting the "
                        "recommended model",
                        v, target, settings.native_model);
    settings.native_model = models::recommended_model().id;
  }
  if (base::text::ascii_iequals(base::text::trim(settings.cleanup_level), "light")) {
    base::logging::info(kTarget,
                        "settings migration v{}→v{}: Auto-Cleanup \"light\" never reached the formatting stage; "
                        "raising it to \"medium\"",
                        v, target);
    settings.cleanup_level = "medium";
    settings.formatting_notice_pending = true;
  }
  settings.schema_version = target;
  return true;
}

base::AppSettings load_settings(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return default_settings();

  // A file that exists but cannot be used is moved aside, never overwritten later with
  // the defaults: whatever the user had stays recoverable in the .bak copy.
  auto text = base::fsutil::read_regular(path, kSettingsReadLimits);
  if (!text) {
    if (text.error().kind == base::fsutil::ReadFailure::Missing) return default_settings();
    quarantine_settings(path, fmt::format("settings.json could not be read ({})", text.error().message));
    return default_settings();
  }
  // A text is the user's settings only if it is well-formed UTF-8; anything else is set
  // aside whole rather than read in part.
  if (!base::app_paths::is_valid_utf8(*text)) {
    quarantine_settings(path, "settings.json is not valid UTF-8");
    return default_settings();
  }
  if (nests_too_deep(*text)) {
    quarantine_settings(path, fmt::format("settings.json nests deeper than {} levels", kMaxSettingsDepth));
    return default_settings();
  }
  Json raw;
  try {
    raw = Json::parse(*text);
  } catch (const Json::exception& e) {
    quarantine_settings(path, fmt::format("settings.json is not valid JSON ({})", e.what()));
    return default_settings();
  }
  if (!raw.is_object()) {
    quarantine_settings(path, "settings.json is not a JSON object");
    return default_settings();
  }

  base::AppSettings settings;
  if (auto decoded = base::decode_settings(raw, default_settings())) {
    settings = std::move(*decoded);
  } else {
    base::logging::warn(kTarget, "settings.json did not parse as a whole ({}); salvaging field by field",
                        decoded.error());
    settings = salvage(raw);
  }

  if (apply_settings_migrations(settings, raw)) {
    if (auto written = write_settings_file(path, settings))
      base::logging::info(kTarget, "settings migrated to schema v{} and rewritten",
                          base::CURRENT_SETTINGS_SCHEMA_VERSION);
    else
      base::logging::warn(kTarget, "settings migration could not be persisted ({})", written.error());
  }
  return settings;
}

std::expected<void, std::string> write_settings_file(const fs::path& path, const base::AppSettings& settings,
                                                     const RenameStep& rename) {
  Json merged = base::encode_settings_value(settings);
  std::lock_guard lock(write_mutex());

  // Members written by another version of the application survive our writes.
  if (auto existing = base::fsutil::read_file(path, kSettingsReadLimits); existing && !nests_too_deep(*existing)) {
    Json old = Json::parse(*existing, nullptr, /*allow_exceptions=*/false);
    if (old.is_object())
      for (auto it = old.begin(); it != old.end(); ++it)
        if (!merged.contains(it.key())) merged[it.key()] = *it;
  }
  const std::string text = merged.dump(2, ' ', false, Json::error_handler_t::replace);

  const fs::path tmp = sibling(path, "json.tmp");
  if (auto w = write_flushed(tmp, text); !w) {
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("write {} failed: {}", tmp.string(), w.error()));
  }
  if (int e = rename(tmp, path); e != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("rename {} -> {} failed: {}", tmp.string(), path.string(), std::strerror(e)));
  }
  // Make the rename itself durable.
  fs::path dir = path.parent_path();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<void, std::string> write_settings_file(const fs::path& path, const base::AppSettings& settings) {
  return write_settings_file(path, settings, system_rename);
}

std::expected<void, std::string> persist_settings(const base::AppSettings& settings) {
  return write_settings_file(base::app_paths::data_dir() / "settings.json", settings);
}

}  // namespace app

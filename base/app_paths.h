#pragma once
// Where everything the application keeps between runs lives: the data root.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base::app_paths {

inline constexpr const char* kOverrideVariable = "MURMEL_DATA_DIR";
inline constexpr std::string_view kDataFolderName = "TamrelZuzez";

struct AppPaths {
  std::filesystem::path root;
  std::filesystem::path recordings;
  std::filesystem::path recovery;
  std::filesystem::path meetings;
  std::filesystem::path models;
  std::filesystem::path database;
  std::filesystem::path settings;
  bool overridden = false;
};

// The default root: the user's data directory ($XDG_DATA_HOME, else ~/.local/share)
// joined with "TamrelZuzez"; "./TamrelZuzez" when no home can be found. Creates nothing.
std::filesystem::path root_for();
// The layout for an optional override (trimmed; blank counts as none). Creates nothing.
AppPaths resolve(std::optional<std::string_view> override_text);
// The value of MURMEL_DATA_DIR as text; nothing when it is unset or not valid UTF-8,
// which counts as no override everywhere the variable is read.
std::optional<std::string> override_from_env();
// `resolve` with `override_from_env()`.
AppPaths resolve_from_env();
// True when `candidate` is the default root or lies inside it (component-wise).
bool is_default_root(const std::filesystem::path& candidate);

// The process-wide layout, resolved from the environment on first use.
const AppPaths& paths();

// The data root, created (with `recordings`) on every call; errors are ignored.
std::filesystem::path data_dir();
// The meetings folder, created on every call.
std::filesystem::path meetings_dir();
// The recovery folder; never created here.
std::filesystem::path recovery_dir();

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

}  // namespace base::app_paths

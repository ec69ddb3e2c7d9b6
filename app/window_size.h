#pragma once
// The main window's size as the person last left it, kept in the data folder
// (window.json) so the next start opens the window at that size.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace app::window_size {

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

inline constexpr const char* kFileName = "window.json";
// Sizes outside this range are taken for damage, not a choice.
inline constexpr int kMinSide = 200;
inline constexpr int kMaxSide = 16384;

// The stored size of the main window under `root`; nothing when none was stored or the
// file is not a size (too large, not JSON, sides out of range).
std::optional<Size> load(const std::filesystem::path& root);
// Stores `size` under `root`, privately and atomically.
std::expected<void, std::string> save(const std::filesystem::path& root, Size size);

}  // namespace app::window_size

#include "app/window_size.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/fsutil.h"

namespace app::window_size {
namespace {

constexpr off_t kMaxBytes = 4096;

bool in_range(int side) {
  return side >= kMinSide && side <= kMaxSide;
}

}  // namespace

std::optional<Size> load(const std::filesystem::path& root) {
  const auto path = root / kFileName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxBytes) return std::nullopt;
  auto text = base::fsutil::read_file(path);
  if (!text) return std::nullopt;
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("main")) return std::nullopt;
  const auto& main = doc["main"];
  if (!main.is_object() || !main.contains("width") || !main.contains("height") || !main["width"].is_number_integer() ||
      !main["height"].is_number_integer())
    return std::nullopt;
  const auto w = main["width"].get<std::int64_t>(), h = main["height"].get<std::int64_t>();
  if (w < kMinSide || w > kMaxSide || h < kMinSide || h > kMaxSide) return std::nullopt;
  return Size{static_cast<int>(w), static_cast<int>(h)};
}

std::expected<void, std::string> save(const std::filesystem::path& root, Size size) {
  if (!in_range(size.width) || !in_range(size.height))
    return std::unexpected("the window size " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                           " is out of range");
  const nlohmann::json doc = {{"main", {{"width", size.width}, {"height", size.height}}}};
  return base::fsutil::write_file_atomic(root / kFileName, doc.dump());
}

}  // namespace app::window_size

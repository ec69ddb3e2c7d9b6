#include "platform/pill_shape.h"

#include <cstring>
#include <utility>

namespace platform {

std::vector<ShapeRect> drawn_rects(const unsigned char* rows, int width, int height, int stride,
                                   std::uint8_t min_alpha) {
  std::vector<ShapeRect> out;
  if (!rows || width <= 0 || height <= 0 || stride < width * 4) return out;
  std::vector<std::pair<int, int>> runs, above;  // (x, width) of each run
  std::size_t open = 0;                           // rectangles of `out` still growing
  for (int y = 0; y < height; ++y) {
    runs.clear();
    const unsigned char* row = rows + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width;) {
      std::uint32_t pixel;
      std::memcpy(&pixel, row + static_cast<std::ptrdiff_t>(x) * 4, 4);
      if ((pixel >> 24) < min_alpha) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < width) {
        std::memcpy(&pixel, row + static_cast<std::ptrdiff_t>(x) * 4, 4);
        if ((pixel >> 24) < min_alpha) break;
        ++x;
      }
      runs.emplace_back(start, x - start);
    }
    if (y > 0 && runs == above && !runs.empty()) {
      for (std::size_t i = out.size() - open; i < out.size(); ++i) ++out[i].h;
      continue;
    }
    for (const auto& [x, w] : runs) out.push_back({x, y, w, 1});
    open = runs.size();
    std::swap(runs, above);
  }
  return out;
}

}  // namespace platform

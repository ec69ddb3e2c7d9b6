#pragma once
// The outline of what the pill draws, for screens without a compositing manager: there
// the X server shows a window's transparent pixels as black, so the pill's window is cut
// to the parts of its image that are drawn.
#include <cstdint>
#include <vector>

namespace platform {

struct ShapeRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const ShapeRect&) const = default;
};

// The pixels of an image whose alpha is at least `min_alpha`, as rectangles: the runs
// of each row, with a row whose runs repeat the row above growing those rectangles
// instead. `rows` is 32-bit ARGB pixels in native byte order (as cairo keeps them),
// `stride` bytes from one row to the next. Faint pixels (shadows, the outer edge of
// smoothing) are left out: without a compositor they would show dark, not faint.
std::vector<ShapeRect> drawn_rects(const unsigned char* rows, int width, int height, int stride,
                                   std::uint8_t min_alpha = 128);

}  // namespace platform

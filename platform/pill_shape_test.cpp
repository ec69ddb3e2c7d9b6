#include "platform/pill_shape.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// An image from rows of characters: '#' opaque, '+' half covered (alpha 128), '.' a
// faint shadow (alpha 40), ' ' clear.
std::vector<std::uint32_t> image(const std::vector<std::string>& rows) {
  std::vector<std::uint32_t> px;
  for (const auto& r : rows)
    for (char c : r)
      px.push_back(c == '#' ? 0xff3366ccu : c == '+' ? 0x80193366u : c == '.' ? 0x28000000u : 0u);
  return px;
}

TEST(PillShape, DrawnPixelsBecomeRectanglesAndFaintOnesAreLeftOut) {
  const std::vector<std::string> rows = {
      "..........",  //
      ". +####+ .",  //
      ".########.",  //
      ".########.",  //
      ". +####+ .",  //
      "..........",  //
      "  ##  ##  ",  //
  };
  const auto px = image(rows);
  const auto rects = drawn_rects(reinterpret_cast<const unsigned char*>(px.data()), 10, 7, 40);
  EXPECT_EQ(rects, (std::vector<ShapeRect>{{2, 1, 6, 1}, {1, 2, 8, 2}, {2, 4, 6, 1}, {2, 6, 2, 1}, {6, 6, 2, 1}}));

  // A stride wider than the row is honoured; nothing drawn gives no rectangle.
  std::vector<std::uint32_t> padded(3 * 4, 0);
  padded[1] = 0xff000000u;
  padded[4 + 1] = 0xff000000u;
  EXPECT_EQ(drawn_rects(reinterpret_cast<const unsigned char*>(padded.data()), 2, 3, 16),
            (std::vector<ShapeRect>{{1, 0, 1, 2}}));
  const auto clear = image({"   ", "   "});
  EXPECT_TRUE(drawn_rects(reinterpret_cast<const unsigned char*>(clear.data()), 3, 2, 12).empty());
  EXPECT_TRUE(drawn_rects(nullptr, 3, 2, 12).empty());
  EXPECT_TRUE(drawn_rects(reinterpret_cast<const unsigned char*>(clear.data()), 3, 2, 8).empty()) << "short stride";
}

}  // namespace
}  // namespace platform

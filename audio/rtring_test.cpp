#include "audio/rtring.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

auto same = [](int x) { return x; };

TEST(RtRing, WritesAcrossTheBufferEndInOneCall) {
  audio::rtring::RtRing<int> ring(8);
  std::vector<int> out;
  int first[6] = {0, 1, 2, 3, 4, 5};
  ASSERT_EQ(ring.push_converted(first, 6, same), 6u);
  ASSERT_EQ(ring.pop_all(out), 6u);
  out.clear();
  int next[5] = {6, 7, 8, 9, 10};  // slots 6, 7, then 0, 1, 2
  EXPECT_EQ(ring.push_converted(next, 5, same), 5u);
  EXPECT_EQ(ring.pop_all(out), 5u);
  EXPECT_EQ(out, (std::vector<int>{6, 7, 8, 9, 10}));
  EXPECT_EQ(ring.write_pos(), 11u);
  EXPECT_EQ(ring.read_pos(), 11u);
  EXPECT_EQ(ring.dropped(), 0u);
}

TEST(RtRing, FullRingDropsTheNewestAndNeverOverwrites) {
  audio::rtring::RtRing<int> ring(4);
  int a[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(ring.push_converted(a, 6, same), 4u);
  EXPECT_EQ(ring.dropped(), 2u);
  EXPECT_FALSE(ring.push(7));
  EXPECT_EQ(ring.dropped(), 3u);
  std::vector<int> out;
  ring.pop_all(out);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4}));
}

TEST(RtRing, WholeGroupsOnlySoFramesNeverSplit) {
  audio::rtring::RtRing<int> ring(5);
  int a[4] = {1, 2, 3, 4};
  EXPECT_EQ(ring.push_converted(a, 4, same, 2), 4u);
  // One slot left: half a stereo frame does not go in.
  EXPECT_EQ(ring.push_converted(a, 2, same, 2), 0u);
  EXPECT_EQ(ring.dropped(), 2u);
  EXPECT_EQ(ring.occupancy(), 4u);
}

}  // namespace

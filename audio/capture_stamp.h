#pragma once
#include <cstdint>

namespace audio::record {

// Timing of one real-time callback block, handed with each drained block to a running
// meeting so it can place the block on its own time line.
struct CaptureStamp {
  // Nanoseconds from the stream's first delivered buffer to this one.
  std::uint64_t capture_ns = 0;
  // Frames the device had offered before this block.
  std::uint64_t first_frame = 0;
  // Frames lost so far, this block included.
  std::uint64_t dropped_frames = 0;
  // Frames in this block.
  std::uint32_t frames = 0;
  std::uint32_t sample_rate = 0;
};

}  // namespace audio::record

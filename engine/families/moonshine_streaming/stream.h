#pragma once
// Streaming through the moonshine_streaming family: audio arrives in pieces, encoder
// frames become stable once their windows' right context has arrived, stable frames are
// adapted and projected to cross rows kept on the host, and at intervals the whole
// hypothesis is decoded again over all stable frames.
#include <cstdint>
#include <vector>

#include "engine/families/moonshine_streaming/model.h"

namespace transcribe::moonshine_streaming {

// Stable frames between two partial decodes for an interval in ms (-1: 240 ms).
int32_t partial_interval_frames(int32_t interval_ms, int32_t samples_per_frame);
// Frames of left / right context the windows of all layers reach together.
int32_t left_context(const MoonshineStreamingHParams& hp);
int32_t right_context(const MoonshineStreamingHParams& hp);

// Appends the hypothesis to the last three; their common prefix once three are held.
int32_t stable_token_prefix_from_history(MoonshineStreamingSession& s, const std::vector<int32_t>& ids);

transcribe_status decode_partial(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, bool dump);

}  // namespace transcribe::moonshine_streaming

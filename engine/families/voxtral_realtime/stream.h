#pragma once
// Streaming sessions of the voxtral_realtime family: the stream options a caller may
// attach ("VRST": the transcription delay and the audio between two passes) and their
// check.
#include <cstdint>

#include "engine/core/registry.h"
#include "transcribe.h"

namespace transcribe::voxtral_realtime {

inline constexpr int32_t kDefaultIntervalMs = 1000;

struct StreamOptions {
  int32_t delay = 0;        // audio tokens
  int32_t interval_ms = kDefaultIntervalMs;
};

// The options in force for `sp` (null, or without a record: the defaults); status 0, the
// extension check's own 1 or 14, or 1 for a delay outside −1, 1 … 15, 30 or an interval
// below −1.
transcribe_status stream_options(int32_t default_delay, const transcribe_stream_params* sp, StreamOptions& out);

// 1 when the session has no model or backend, else what stream_options says.
StreamValidate stream_validate;

StreamBegin stream_begin;
StreamFeed stream_feed;
StreamFinalize stream_finalize;
StreamReset stream_reset;

}  // namespace transcribe::voxtral_realtime

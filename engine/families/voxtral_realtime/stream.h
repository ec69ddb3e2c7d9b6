#pragma once
// Streaming sessions of the voxtral_realtime family: the stream options a caller may
// attach ("VRST": the transcription delay and the audio between two passes) and their
// check.
#include <cstdint>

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
transcribe_status stream_validate(const transcribe_session* session, const transcribe_run_params* p,
                                  const transcribe_stream_params* sp);

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* p,
                               const transcribe_stream_params* sp);
transcribe_status stream_feed(transcribe_session* session, const float* samples, int n,
                              transcribe_stream_update* update);
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update);
transcribe_status stream_reset(transcribe_session* session);

}  // namespace transcribe::voxtral_realtime

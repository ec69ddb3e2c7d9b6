#pragma once
// Streaming through the family record: audio arrives piece by piece and tokens are
// committed chunk by chunk, never revised. The model's attention style picks the mode:
// cache-aware models encode each chunk of mel frames against per-layer caches of the
// earlier chunks; buffered models re-encode a window of left context, chunk and
// look-ahead through the offline graph and decode the chunk's frames. Both decode with
// the RNN-T search that carries its state from chunk to chunk.
#include <cstdint>
#include <vector>

#include "engine/core/registry.h"
#include "engine/families/parakeet/encoder.h"
#include "engine/families/parakeet/model.h"
#include "transcribe.h"

namespace transcribe::parakeet {

// The record's stream slots.
StreamValidate stream_validate;
StreamBegin stream_begin;
StreamFeed stream_feed;
StreamFinalize stream_finalize;
StreamReset stream_reset;

// Left and right attention context (encoder frames) of a cache-aware stream for a "PKST"
// extension or null.
transcribe_status resolve_cache_aware_stream_geom(const ParakeetHParams& hp, const void* ext, int32_t& left,
                                                  int32_t& right);
// Left context, chunk and look-ahead (encoder frames) of a buffered stream for a "PKBS"
// extension or null.
transcribe_status resolve_buffered_stream_geom(const ParakeetHParams& hp, const void* ext, int32_t& left,
                                               int32_t& chunk, int32_t& right);

// The chunks of a cache-aware stream for a right context.
CacheAwareChunks cache_aware_chunks(const ParakeetHParams& hp, int32_t right);
// Mel frames past a chunk whose analysis windows must be complete before it is encoded.
int32_t mel_lookahead_frames(const ParakeetHParams& hp);

// The result store rebuilt from every committed token (token entries only).
void rebuild_streaming_result_text(ParakeetSession& s, const ParakeetModel& m);

// One buffered window adding `span` samples behind the position; `final` decodes every
// frame after the left context.
transcribe_status emit_buffered_chunk(ParakeetSession& s, const ParakeetModel& m, int64_t span, bool final);

// Decodes n encoder frames of d values with the carried transducer state, appending to
// the committed tokens; the frame offset advances on success.
transcribe_status decode_stream_span(ParakeetSession& s, const ParakeetModel& m, const float* frames, int32_t n,
                                     int32_t d);

}  // namespace transcribe::parakeet

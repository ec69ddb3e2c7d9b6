#pragma once
// The cache-aware chunk engine: one chunk of mel frames through the streaming encoder
// graph against the session's per-layer caches, the caches written back, the chunk's
// encoder frames decoded and committed.
#include <cstdint>
#include <vector>

#include "engine/families/parakeet/model.h"
#include "transcribe.h"

namespace transcribe::parakeet {

// One cache-aware chunk: `mel` holds n_mels rows of `fed` frames, the last `n_new` of
// them new, the ones before them pre-encode context; `drop` pre-encoded frames are cut.
transcribe_status emit_streaming_chunk(ParakeetSession& s, const ParakeetModel& m, const std::vector<float>& mel,
                                       int32_t fed, int32_t drop, int32_t n_new);

// Per-layer positional projections for P positions, kept for later chunks.
transcribe_status ensure_pos_proj_cache(ParakeetSession& s, const ParakeetModel& m, int32_t positions);

// The chunk's attention mask: c rows of T_cache + c keys, 0 where a query may attend.
void fill_streaming_chunk_mask(std::vector<float>& out, int32_t c, int32_t t_cache, int32_t cache_fill,
                               int32_t left, int32_t right);

}  // namespace transcribe::parakeet

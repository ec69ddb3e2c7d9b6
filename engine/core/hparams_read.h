#pragma once
// The frame of a family's hyper-parameter read: the family's keys go into a fresh
// record, which replaces the caller's only once every key was read and checked, so a
// failed read leaves the caller's record as it was.
#include <utility>

#include "engine/core/gguf_keys.h"
#include "transcribe.h"

struct gguf_context;

namespace transcribe::load_common {

// 1 for a null context; else the status of `read(ctx, r, h)`, where `r` is a reader that
// names `family` in its messages and `h` the fresh record, which is moved into `out` on 0.
template <class HParams>
transcribe_status read_hparams(const gguf_context* ctx, const char* family, HParams& out,
                               transcribe_status (*read)(const gguf_context*, KvReader&, HParams&)) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  HParams h;
  KvReader r(ctx, family);
  if (auto s = read(ctx, r, h)) return s;
  out = std::move(h);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::load_common

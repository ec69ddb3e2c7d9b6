#pragma once
// An abort callback for tests that stop a run part-way through.
namespace transcribe::testutil {

// Counts the engine's polls in `calls` and asks to stop from poll number `stop_at` on
// (1: at the first). Install it with `&AbortAfter::cb` and the record as user data.
struct AbortAfter {
  int calls = 0;
  int stop_at = 0;
  static bool cb(void* self) {
    auto* a = static_cast<AbortAfter*>(self);
    return ++a->calls >= a->stop_at;
  }
};

}  // namespace transcribe::testutil

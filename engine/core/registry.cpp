#include "engine/core/registry.h"

#include <array>
#include <cstring>

namespace transcribe {

std::span<const Arch* const> all_archs() {
  static const std::array<const Arch*, 16> kArchs = {
      &parakeet::arch, &cohere::arch,    &canary::arch,     &qwen3_asr::arch,       &voxtral::arch,
      &voxtral_realtime::arch, &canary_qwen::arch, &whisper::arch,   &moonshine::arch,  &moonshine_streaming::arch,
      &sensevoice::arch, &funasr_nano::arch, &gigaam::arch,    &granite::arch,    &granite_nar::arch,
      &medasr::arch,
  };
  return kArchs;
}

const Arch* find_arch(const char* name, std::span<const Arch* const> records) {
  if (name == nullptr) return nullptr;
  for (const Arch* a : records) {
    if (a != nullptr && a->name != nullptr && std::strcmp(a->name, name) == 0) return a;
  }
  return nullptr;
}

const Arch* find_arch(const char* name) { return find_arch(name, all_archs()); }

}  // namespace transcribe

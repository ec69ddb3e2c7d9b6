#include "engine/core/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The order is the lookup order, and the names are what model files carry in
// "general.architecture": a renamed or reordered record would orphan existing files.
TEST(Registry, EveryFamilyInLookupOrderAndFoundByExactName) {
  const std::vector<std::string> want = {
      "parakeet", "cohere_asr",          "canary",     "qwen3_asr",   "voxtral", "voxtral_realtime",
      "canary_qwen", "whisper",          "moonshine",  "moonshine_streaming",  "sensevoice",
      "funasr_nano", "gigaam",           "granite_speech", "granite_speech_nar", "medasr"};
  std::vector<std::string> got;
  for (const transcribe::Arch* a : transcribe::all_archs()) {
    ASSERT_NE(a, nullptr);
    got.emplace_back(a->name);
    EXPECT_EQ(transcribe::find_arch(a->name), a) << a->name;
  }
  EXPECT_EQ(got, want);

  for (const char* miss : {"Parakeet", "parakeet ", "granite", "", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(transcribe::find_arch(miss), nullptr) << (miss ? miss : "(null)");
  }
}

}  // namespace

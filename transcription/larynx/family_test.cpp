#include "transcription/larynx/family.h"

#include <gtest/gtest.h>

namespace transcription::larynx {
namespace {

TEST(WhisperExtension, ThePromptAndOverridesAreMaterialised) {
  RunExtension ext;
  ext.whisper.initial_prompt = "Kubernetes, GitHub";
  ext.whisper.temperature = 0.4f;
  ext.whisper.seed = 7;
  ext.whisper.condition_on_prev_tokens = true;
  auto raw = materialize(ext);
  ASSERT_TRUE(raw);
  RunExtRaw moved = std::move(*raw);  // the pointers survive a move
  const auto* r = static_cast<const transcribe_whisper_run_ext*>(moved.pointer());
  ASSERT_NE(r->initial_prompt, nullptr);
  EXPECT_STREQ(r->initial_prompt, "Kubernetes, GitHub");
  EXPECT_FLOAT_EQ(r->temperature, 0.4f);
  EXPECT_EQ(r->seed, 7u);
  EXPECT_EQ(r->condition_on_prev_tokens, 1);
  EXPECT_FLOAT_EQ(r->no_speech_threshold, 0.6f);  // not overridden

  ext.whisper.initial_prompt = std::string("a\0b", 3);
  auto bad = materialize(ext);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Nul);
}

}  // namespace
}  // namespace transcription::larynx

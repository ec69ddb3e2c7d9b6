#include "transcription/larynx/family.h"

#include <cstring>

#include <gtest/gtest.h>

namespace larynx {
namespace {

TEST(WhisperExtension, DefaultsAreTheFamilysOwn) {
  WhisperRunExtRecord r;
  whisper_run_ext_defaults(&r);
  EXPECT_EQ(r.struct_size, 80u);
  EXPECT_EQ(std::memcmp(&r.kind, "WHRN", 4), 0);
  EXPECT_EQ(r.initial_prompt, nullptr);
  EXPECT_EQ(r.prompt_tokens, nullptr);
  EXPECT_EQ(r.n_prompt_tokens, 0);
  EXPECT_EQ(r.prompt_condition, 0);
  EXPECT_EQ(r.condition_on_prev_tokens, 0);
  EXPECT_EQ(r.max_prompt_tokens, 223);
  EXPECT_FLOAT_EQ(r.temperature, 0.0f);
  EXPECT_FLOAT_EQ(r.temperature_increment, 0.2f);
  EXPECT_FLOAT_EQ(r.compression_ratio_threshold, 2.4f);
  EXPECT_FLOAT_EQ(r.logprob_threshold, -1.0f);
  EXPECT_FLOAT_EQ(r.no_speech_threshold, 0.6f);
  EXPECT_EQ(r.seed, 0u);
  EXPECT_FLOAT_EQ(r.max_initial_timestamp, 1.0f);
  whisper_run_ext_defaults(nullptr);  // ignored
}

TEST(WhisperExtension, ThePromptAndOverridesAreMaterialised) {
  RunExtension ext;
  ext.whisper.initial_prompt = "Kubernetes, GitHub";
  ext.whisper.temperature = 0.4f;
  ext.whisper.seed = 7;
  ext.whisper.condition_on_prev_tokens = true;
  auto raw = materialize(ext);
  ASSERT_TRUE(raw);
  RunExtRaw moved = std::move(*raw);  // the pointers survive a move
  const auto* r = static_cast<const WhisperRunExtRecord*>(moved.pointer());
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
}  // namespace larynx

// The tiny F32 model of tools/reference/canary_qwen_reference.py: projected audio
// frames, the prompt, the first logits and the start of the greedy reply against an
// independent computation from the same log-mel matrix.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/core/audio_lm_reference_testutil.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/canary_qwen/canary_qwen_testutil.h"
#include "engine/families/canary_qwen/run.h"

namespace transcribe::canary_qwen {
namespace {

using canary_qwen_test::Loaded;
using canary_qwen_test::Tiny;
using canary_qwen_test::TinyModel;
using testutil::expect_near_all;
using testutil::read_f32;

// The last `n` values: a full prefill's logits end with the row the first token comes from.
std::vector<float> tail(const std::vector<float>& v, size_t n) {
  return v.size() < n ? v : std::vector<float>(v.end() - static_cast<std::ptrdiff_t>(n), v.end());
}

Tiny all_f32() {
  Tiny t;
  t.linear_type = GGML_TYPE_F32;
  t.conv_type = GGML_TYPE_F32;
  return t;
}

class CanaryQwenReference : public testutil::AudioLmReferenceTest {
 protected:
  void SetUp() override {
    TinyModel m(all_f32());
    write_reference_model("canary_qwen", m);
  }

  // A run from the reference's log-mel matrix, with F32 keys and values and no flash.
  transcribe_status run(Loaded& l) {
    return run_from_features(on_reference_mel(l.s()), params()["frames"].get<int32_t>(), 16000);
  }
};

TEST_F(CanaryQwenReference, PromptAudioFramesAndGreedyReplyMatch) {
  Loaded l(path_, 0, 1);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  EXPECT_EQ(l.m().prompt_prefix, fx_["params"]["prompt_prefix"].get<std::vector<int32_t>>());
  EXPECT_EQ(l.m().prompt_suffix, fx_["params"]["prompt_suffix"].get<std::vector<int32_t>>());
  const bool ended = fx_["params"]["ended_with_eos"].get<bool>();
  const transcribe_status st = run(l);
  expect_near_all(l.s().audio_emb, fx_["perception.proj.out"].get<std::vector<float>>(), 1e-4f,
                  "perception.proj.out");
  // The reference stops after a few tokens; the run goes on to end-of-sequence or its
  // budget, so its reply starts with theirs.
  const std::string want = reply_text(l.m(), fx_["params"]["tokens"].get<std::vector<int32_t>>());
  if (ended) {
    EXPECT_EQ(st, TRANSCRIBE_OK);
    EXPECT_EQ(l.s().text, want);
  } else {
    EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st;
    EXPECT_EQ(l.s().text.substr(0, want.size()), want);
  }
}

// Dumps are switched on once per process, so a child process of this test program runs
// the reference model with them on and the test reads what it wrote.
TEST_F(CanaryQwenReference, DumpedLogitsMatchTheReference) {
  const auto dumps = testutil::dumps_of_child_run<Loaded>("CANARY_QWEN_DUMP_CHILD", path_, [&](Loaded& l) { run(l); });
  if (dumps == nullptr) return;
  EXPECT_EQ(read_f32(*dumps / "enc.mel.in.f32"), fx_["mel"].get<std::vector<float>>());
  expect_near_all(read_f32(*dumps / "perception.proj.out.f32"), fx_["perception.proj.out"].get<std::vector<float>>(),
                  1e-4f, "perception.proj.out");
  for (const char* name : {"dec.logits_raw.gen0", "dec.logits_raw.gen8"}) {
    if (!fx_.contains(name)) continue;
    const std::vector<float> want = fx_[name].get<std::vector<float>>();
    expect_near_all(tail(read_f32(*dumps / (std::string(name) + ".f32")), want.size()), want, 1e-4f, name);
  }
}

}  // namespace
}  // namespace transcribe::canary_qwen

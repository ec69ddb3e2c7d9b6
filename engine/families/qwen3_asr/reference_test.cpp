// The tiny reference model of tools/reference/qwen3_asr_reference.py: encoder output,
// the prompt with the audio spliced in, first logits and greedy tokens against an
// independent computation from the same log-mel matrix.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/core/audio_lm_reference_testutil.h"
#include "engine/families/qwen3_asr/qwen3_asr_testutil.h"
#include "engine/families/qwen3_asr/run.h"

namespace transcribe::qwen3_asr {
namespace {

using qwen3_asr_test::Loaded;
using qwen3_asr_test::TinyModel;
using testutil::expect_near_all;
using testutil::read_f32;

class Qwen3AsrReference : public testutil::AudioLmReferenceTest {
 protected:
  void SetUp() override {
    TinyModel m;
    write_reference_model("qwen3_asr", m);
  }

  // A run from the reference's log-mel matrix, with F32 keys and values and no flash.
  transcribe_status run(Loaded& l) {
    return run_from_features(on_reference_mel(l.s()), 16, params()["frames"].get<int32_t>(), 16000, nullptr);
  }
};

TEST_F(Qwen3AsrReference, EncoderAndGreedyTokensMatch) {
  Loaded l(path_, 0, 1);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const bool ended = fx_["params"]["ended_with_eos"].get<bool>();
  EXPECT_EQ(run(l), ended ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  expect_near_all(l.s().audio_emb, fx_["enc.proj.out"].get<std::vector<float>>(), 1e-4f, "enc.proj.out");
  std::vector<int32_t> tokens = fx_["params"]["tokens"].get<std::vector<int32_t>>();
  if (ended) tokens.pop_back();
  const std::string decoded = l.m().vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
  EXPECT_EQ(l.s().text, parse_answer(decoded, false).text);
}

// Dumps are switched on once per process, so a child process of this test program runs
// the reference model with them on and the test reads what it wrote.
TEST_F(Qwen3AsrReference, DumpsOfARunMatchTheReference) {
  const auto dumps = testutil::dumps_of_child_run<Loaded>("QWEN3_ASR_DUMP_CHILD", path_, [&](Loaded& l) { run(l); });
  if (dumps == nullptr) return;
  for (const char* name : {"enc.proj.out", "dec.audio_injected", "dec.logits_raw"}) {
    expect_near_all(read_f32(*dumps / (std::string(name) + ".f32")), fx_[name].get<std::vector<float>>(), 1e-4f,
                    name);
  }
  EXPECT_EQ(read_f32(*dumps / "enc.mel.in.f32"), fx_["mel"].get<std::vector<float>>());
}

}  // namespace
}  // namespace transcribe::qwen3_asr

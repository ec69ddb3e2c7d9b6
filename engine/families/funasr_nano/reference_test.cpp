// The tiny model of tools/reference/funasr_nano_reference.py, computed independently in
// torch from the same weights: seeded LFR features through the encoder and adaptor, and
// a second of silence through the whole run (F32 cache, no flash attention in the
// decoder), compared within 1e-4 along with the greedy answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/families/funasr_nano/funasr_nano_testutil.h"
#include "engine/families/funasr_nano/run.h"
#include "tests/testkit/testkit.h"

namespace transcribe::funasr_nano {
namespace {

using funasr_nano_test::Loaded;
using funasr_nano_test::TinyModel;

void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tol, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << what << " element " << i;
}

std::vector<float> read_f32(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

class FunAsrNanoReference : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(testkit::fixture("funasr_nano/reference.json"));
    ASSERT_TRUE(in.good());
    in >> fx_;
    TinyModel m;
    size_t replaced = 0;
    for (const auto& [name, w] : fx_["weights"].items()) {
      ASSERT_EQ(m.tensors.count(name), 1u) << name;
      ASSERT_EQ(m.tensors[name].ne, w["ne"].get<std::vector<int64_t>>()) << name;
      m.tensors[name].values = w["data"].get<std::vector<float>>();
      ++replaced;
    }
    ASSERT_EQ(replaced, m.tensors.size()) << "every weight comes from the reference";
    path_ = m.write(dir_ / "reference.gguf");
  }

  std::vector<float> values(const char* name) const { return fx_[name].get<std::vector<float>>(); }
  const nlohmann::json& params() const { return fx_["params"]; }

  // One second of silence with an F32 cache and plain attention in the decoder.
  transcribe_status run_silence(Loaded& l) {
    l.s().flash_dec = false;
    return l.run(std::vector<float>(params()["silence_samples"].get<size_t>(), 0.0f));
  }

  nlohmann::json fx_;
  testkit::TempDir dir_;
  std::string path_;
};

TEST_F(FunAsrNanoReference, EncoderAndAdaptorMatchOnSeededFeatures) {
  Loaded l(path_, 0, 1);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  FunAsrNanoSession& s = l.s();
  s.features = values("seeded.features");
  int64_t encode_us = 0;
  ASSERT_EQ(encode_utterance(s, l.m(), params()["t_seeded"].get<int32_t>(), false, encode_us), TRANSCRIBE_OK);
  expect_near_all(s.enc_out, values("seeded.enc.tp_norm.out"), 1e-4f, "enc.tp_norm.out");
  expect_near_all(s.adaptor_out, values("seeded.adaptor.out"), 1e-4f, "adaptor.out");
}

TEST_F(FunAsrNanoReference, PromptAndGreedyAnswerMatch) {
  Loaded l(path_, 0, 1);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const auto want_prompt = params()["prompt"].get<std::vector<int32_t>>();
  std::vector<int32_t> prompt;
  int32_t prefix_len = 0;
  const int32_t n_audio = compute_fake_token_len(params()["t_lfr"].get<int32_t>(), true);
  ASSERT_EQ(build_funasr_nano_prompt(l.m().vocab, l.m().chat, nullptr, false, n_audio, prompt, prefix_len),
            TRANSCRIBE_OK);
  EXPECT_EQ(prompt, want_prompt);

  const bool ended = params()["ended_with_eos"].get<bool>();
  EXPECT_EQ(run_silence(l), ended ? TRANSCRIBE_OK : TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  std::vector<int32_t> tokens = params()["tokens"].get<std::vector<int32_t>>();
  if (ended) tokens.pop_back();
  EXPECT_EQ(l.text(), l.m().vocab.decode(tokens.data(), static_cast<int32_t>(tokens.size())));
}

// Dumps are switched on once per process, so a child process of this test program runs
// the silence with them on (the prefill then keeps every row) and the test reads them.
TEST_F(FunAsrNanoReference, DumpsOfARunMatchTheReference) {
  if (std::getenv("FUNASR_NANO_DUMP_CHILD") != nullptr) {
    Loaded l(path_, 0, 1);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    run_silence(l);
    return;
  }
  testkit::TempDir dumps;
  const auto r = testkit::run_process(
      {"/proc/self/exe", "--gtest_filter=FunAsrNanoReference.DumpsOfARunMatchTheReference"},
      {{"TRANZODEZO_DUMP_DIR", dumps.path().string()}, {"FUNASR_NANO_DUMP_CHILD", "1"}}, 120);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::vector<float> features = read_f32(dumps / "frontend.fbank.lfr.cmvn.out.f32");
  ASSERT_EQ(features.size(), params()["t_lfr"].get<size_t>() * 56u);
  for (float v : features) ASSERT_NEAR(v, params()["feature_floor"].get<float>(), 1e-5f);
  for (const char* name : {"enc.tp_norm.out", "adaptor.out", "dec.logits_raw.prefill"}) {
    expect_near_all(read_f32(dumps / (std::string(name) + ".f32")), values(name), 1e-4f, name);
  }
}

}  // namespace
}  // namespace transcribe::funasr_nano

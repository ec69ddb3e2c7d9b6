#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/families/voxtral/voxtral_testutil.h"

namespace {

using namespace transcribe::voxtral_test;

class VoxtralBatch : public transcribe::testutil::SteeredModelTest<TinyModel, &steer_hello_world> {};

TEST_F(VoxtralBatch, RefusedClipInTheMiddleOnBothPaths) {
  Loaded l(steered());
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<float> one = audio(12000), two = audio(20000, 9);
  ASSERT_EQ(l.run(one), TRANSCRIBE_OK);
  const std::string single = l.text();
  ASSERT_EQ(single, "Hello world");
  for (bool together : {true, false}) {
    SCOPED_TRACE(together ? "batched" : "serial");
    l.s().enc_flash = l.s().dec_flash = together;
    ASSERT_EQ(l.run_batch({one, {}, two}), TRANSCRIBE_OK);
    const auto& r = l.s().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, TRANSCRIBE_OK);
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(r[2].status, TRANSCRIBE_OK);
    EXPECT_EQ(r[0].text, single);
    EXPECT_EQ(r[2].text, single);
    ASSERT_EQ(r[2].segments.size(), 1u);
    EXPECT_EQ(r[2].segments[0].t1_ms, 1250);
  }
  EXPECT_EQ(l.s().kv_batched_n_seq, 3);
}

TEST_F(VoxtralBatch, SeededModelDecodesTheSameTokensTogetherAsAlone) {
  testkit::TempDir dir;
  TinyModel tm;
  Loaded l(tm.write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<std::vector<float>> clips{audio(9000), audio(24000, 5)};
  const auto alone = l.run_each(clips);
  ASSERT_EQ(l.run_batch(clips), TRANSCRIBE_OK);
  transcribe::testutil::expect_single_runs(l.s().batch_results, alone);
}

}  // namespace

#include "engine/families/moonshine_streaming/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/families/moonshine_streaming/moonshine_streaming_testutil.h"
#include "engine/families/moonshine_streaming/run.h"

namespace {

using namespace transcribe::msst_test;

transcribe_stream_params params(const void* e) {
  transcribe_stream_params p{};
  p.struct_size = sizeof p;
  p.ext = e;
  return p;
}

TEST(MoonshineStreamingStream, ConstantsOfTheWindowsAndInterval) {
  EXPECT_EQ(mss::partial_interval_frames(-1, 320), 12);
  EXPECT_EQ(mss::partial_interval_frames(0, 320), 1);
  EXPECT_EQ(mss::partial_interval_frames(250, 320), 13);
  mss::MoonshineStreamingHParams hp;
  for (int i = 0; i < 6; ++i) hp.sliding_windows.insert(hp.sliding_windows.end(), {16, 4});
  EXPECT_EQ(mss::left_context(hp), 90);
  EXPECT_EQ(mss::right_context(hp), 18);
  const auto record = stream_ext(0);
  EXPECT_EQ(std::memcmp("MSST", &record.kind, 4), 0);
}

TEST(MoonshineStreamingStream, StreamRecordChecks) {
  Loaded m(transcribe::msst_test::write_model(Tiny{}));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  const auto* arch = m.m().arch;
  auto minus_two = stream_ext(-2);
  auto other = stream_ext(100);
  other.kind = 0x54535256u;  // "VRST"
  auto short_record = stream_ext(100);
  short_record.struct_size = 20;
  auto fine = stream_ext(-1);
  struct Case {
    const char* what;
    const void* e;
    transcribe_status st;
  };
  for (const Case& c : {Case{"interval -2", &minus_two, TRANSCRIBE_ERR_INVALID_ARGUMENT},
                        Case{"another kind", &other, TRANSCRIBE_ERR_INVALID_ARGUMENT},
                        Case{"20 bytes", &short_record, TRANSCRIBE_ERR_STRUCT_SIZE}, Case{"default", &fine, TRANSCRIBE_OK},
                        Case{"no record", nullptr, TRANSCRIBE_OK}}) {
    SCOPED_TRACE(c.what);
    const auto p = params(c.e);
    EXPECT_EQ(arch->stream_validate(m.session, nullptr, &p), c.st);
    EXPECT_EQ(arch->stream_begin(m.session, nullptr, &p), c.st);
  }
  EXPECT_TRUE(arch->accepts_ext_kind(m.model, 1, TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_KIND));
  EXPECT_FALSE(arch->accepts_ext_kind(m.model, 0, TRANSCRIBE_MOONSHINE_STREAMING_STREAM_EXT_KIND));
  EXPECT_FALSE(arch->accepts_ext_kind(m.model, 1, 0x54535256u));
}

TEST(MoonshineStreamingStream, StablePrefixNeedsThreeAgreeingHypotheses) {
  Loaded m(transcribe::msst_test::write_model(Tiny{}));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  EXPECT_EQ(mss::stable_token_prefix_from_history(m.s(), {5, 9, 7}), 0);
  EXPECT_EQ(mss::stable_token_prefix_from_history(m.s(), {5, 9, 8}), 0);
  EXPECT_EQ(mss::stable_token_prefix_from_history(m.s(), {5, 9, 8, 2}), 2);
  EXPECT_EQ(mss::stable_token_prefix_from_history(m.s(), {5, 9, 8, 2, 1}), 3);
  EXPECT_EQ(m.s().history.size(), 3u);
}

TEST(MoonshineStreamingStream, ReceivedTimeFinalizeWithoutAudioAndBadFeeds) {
  Tiny t;
  t.frame_len = 80;
  Loaded m(transcribe::msst_test::write_model(t));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  const auto* arch = m.m().arch;
  ASSERT_EQ(arch->stream_begin(m.session, nullptr, nullptr), TRANSCRIBE_OK);
  transcribe_stream_update u{};
  u.struct_size = sizeof u;
  const uint32_t rev = m.s().stream.revision;
  ASSERT_EQ(arch->stream_finalize(m.session, &u), TRANSCRIBE_OK);
  EXPECT_EQ(u.revision, rev + 1);
  EXPECT_EQ(u.changed, 0);
  EXPECT_EQ(u.audio_ms, 0);
  EXPECT_FALSE(m.s().valid);

  ASSERT_EQ(arch->stream_begin(m.session, nullptr, nullptr), TRANSCRIBE_OK);
  const int64_t before = m.s().stream.audio_received_us;
  const float one = 0.1f;
  ASSERT_EQ(arch->stream_feed(m.session, &one, 1, &u), TRANSCRIBE_OK);
  EXPECT_EQ(m.s().stream.audio_received_us - before, 62);
  EXPECT_EQ(arch->stream_feed(m.session, nullptr, 5, &u), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(arch->stream_feed(m.session, &one, -1, &u), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(m.s().pcm_buf.size(), 1u);
  const auto second = transcribe::msst_test::audio(16000);
  ASSERT_EQ(arch->stream_feed(m.session, second.data(), 16000, &u), TRANSCRIBE_OK);
  EXPECT_EQ(m.s().stream.audio_received_us - before, 62 + 1000000);
  // Frames past the adapter's position table are refused rather than read past it.
  LogCapture log;
  EXPECT_EQ(arch->stream_feed(m.session, second.data(), 16000, &u), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "exceed the 64 adapter positions"));
  EXPECT_LE(m.s().n_flushed, 64);
}

// Audio fed in odd pieces becomes the same stable frames as the whole clip encoded at
// once, although the stream drops audio it no longer needs on the way.
TEST(MoonshineStreamingStream, FlushedFramesEqualTheWholeClip) {
  Tiny t;
  t.dec_layers = 2;
  Loaded m(transcribe::msst_test::write_model(t));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  const auto* arch = m.m().arch;
  const auto e = stream_ext(10);
  const auto p = params(&e);
  ASSERT_EQ(arch->stream_begin(m.session, nullptr, &p), TRANSCRIBE_OK);
  EXPECT_EQ(m.s().partial_interval, 5);
  const size_t n = 40 * 32;  // 40 whole encoder frames
  const auto pcm = transcribe::msst_test::audio(n);
  transcribe_stream_update u{};
  u.struct_size = sizeof u;
  for (size_t at = 0; at < n; at += 37) {
    ASSERT_EQ(arch->stream_feed(m.session, pcm.data() + at, static_cast<int>(std::min<size_t>(37, n - at)), &u),
              TRANSCRIBE_OK);
    EXPECT_LE(u.committed_ms, u.audio_ms);
  }
  EXPECT_EQ(m.s().n_flushed, 40 - 2);  // the last two wait for right context
  EXPECT_GT(m.s().pcm_start, 0);
  ASSERT_EQ(arch->stream_finalize(m.session, &u), TRANSCRIBE_OK);
  EXPECT_EQ(m.s().n_flushed, 40);
  EXPECT_EQ(u.pending_ms, 0);
  EXPECT_EQ(u.committed_ms, u.audio_ms);

  std::vector<float> enc, adapted;
  int32_t frames = 0;
  ASSERT_EQ(mss::encode_window_to_host(m.s(), m.m(), pcm.data(), static_cast<int>(n), false, enc, frames),
            TRANSCRIBE_OK);
  ASSERT_EQ(frames, 40);
  ASSERT_EQ(mss::apply_adapter_window(m.s(), m.m(), enc.data(), frames, 0, false, adapted), TRANSCRIBE_OK);
  std::vector<std::vector<float>> k(2), v(2);
  ASSERT_EQ(mss::project_cross_kv_window(m.s(), m.m(), adapted.data(), frames, k, v), TRANSCRIBE_OK);
  for (size_t l = 0; l < 2; ++l) {
    ASSERT_EQ(m.s().xk_rows[l].size(), k[l].size());
    for (size_t i = 0; i < k[l].size(); ++i) {
      ASSERT_NEAR(m.s().xk_rows[l][i], k[l][i], 1e-4f) << "layer " << l << " element " << i;
      ASSERT_NEAR(m.s().xv_rows[l][i], v[l][i], 1e-4f) << "layer " << l << " element " << i;
    }
  }
}

TEST(MoonshineStreamingStream, SteeredStreamPublishesPartialsAndFinalText) {
  Tiny t;
  Loaded m(transcribe::msst_test::write_steered(t, kSentence));
  ASSERT_EQ(m.status, TRANSCRIBE_OK);
  const auto* arch = m.m().arch;
  const auto e = stream_ext(0);
  const auto p = params(&e);
  ASSERT_EQ(arch->stream_begin(m.session, nullptr, &p), TRANSCRIBE_OK);
  const auto pcm = transcribe::msst_test::audio(32 * 12);
  transcribe_stream_update u{};
  u.struct_size = sizeof u;
  bool changed = false;
  for (size_t at = 0; at < pcm.size(); at += 64) {
    ASSERT_EQ(arch->stream_feed(m.session, pcm.data() + at, 64, &u), TRANSCRIBE_OK);
    changed = changed || u.changed != 0;
  }
  EXPECT_TRUE(changed);
  EXPECT_EQ(m.text(), "Hello world!");
  EXPECT_EQ(m.s().n_decoded, m.s().n_flushed);
  const uint32_t rev = m.s().stream.revision;
  ASSERT_EQ(arch->stream_finalize(m.session, &u), TRANSCRIBE_OK);
  EXPECT_EQ(u.revision, rev + 1);
  EXPECT_EQ(u.changed, 1);
  EXPECT_EQ(m.text(), "Hello world!");
  EXPECT_EQ(m.s().stream.stable_tokens, 3u);
  EXPECT_TRUE(m.s().history.empty());

  // A reset keeps the constants and counts frames from 0 again.
  ASSERT_EQ(arch->stream_reset(m.session), TRANSCRIBE_OK);
  EXPECT_EQ(m.s().n_flushed, 0);
  EXPECT_EQ(m.s().partial_interval, 1);
  ASSERT_EQ(arch->stream_feed(m.session, pcm.data(), static_cast<int>(pcm.size()), &u), TRANSCRIBE_OK);
  EXPECT_EQ(m.s().n_flushed, 12 - 2);
}

}  // namespace

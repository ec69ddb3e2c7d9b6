#include "engine/families/voxtral_realtime/stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/log_capture_for_tests.h"

#include "engine/families/voxtral_realtime/model.h"
#include "engine/families/voxtral_realtime/voxtral_realtime_testutil.h"
#include "tests/testkit/testkit.h"

namespace {

using namespace transcribe::voxtral_realtime_test;
namespace vr = transcribe::voxtral_realtime;

transcribe_voxtral_realtime_stream_ext vrst(int32_t delay, int32_t interval) {
  transcribe_voxtral_realtime_stream_ext e{};
  e.struct_size = sizeof e;
  e.kind = TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND;
  e.num_delay_tokens = delay;
  e.interval_ms = interval;
  return e;
}

TEST(VoxtralRealtimeStream, TheRecordSpellsVrst) {
  const uint32_t kind = TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND;
  EXPECT_EQ(std::memcmp(&kind, "VRST", 4), 0);
}

TEST(VoxtralRealtimeStream, OptionsAreCheckedAndResolved) {
  testkit::TempDir dir;
  Loaded l(TinyModel().write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const int32_t def = l.m().hparams.default_num_delay_tokens;
  struct Case {
    int32_t delay, interval;
    transcribe_status want;
    int32_t delay_in_force, interval_in_force;
  };
  const Case cases[] = {
      {0, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0},   {16, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0},
      {29, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0},  {-2, -1, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0},
      {15, -1, TRANSCRIBE_OK, 15, 1000},                {30, 250, TRANSCRIBE_OK, 30, 250},
      {1, 0, TRANSCRIBE_OK, 1, 0},                      {-1, -1, TRANSCRIBE_OK, def, 1000},
      {-1, -2, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0, 0},
  };
  for (const Case& c : cases) {
    const auto e = vrst(c.delay, c.interval);
    const transcribe_stream_params sp{sizeof(transcribe_stream_params), &e};
    EXPECT_EQ(vr::stream_validate(l.session, nullptr, &sp), c.want) << c.delay << " " << c.interval;
    EXPECT_EQ(vr::arch.stream_validate(l.session, nullptr, &sp), c.want);
    vr::StreamOptions o;
    ASSERT_EQ(vr::stream_options(def, &sp, o), c.want);
    if (c.want == TRANSCRIBE_OK) {
      EXPECT_EQ(o.delay, c.delay_in_force);
      EXPECT_EQ(o.interval_ms, c.interval_in_force);
    }
  }
  // No record, or no parameters at all: the defaults.
  const transcribe_stream_params none{sizeof(transcribe_stream_params), nullptr};
  vr::StreamOptions o;
  EXPECT_EQ(vr::stream_options(def, &none, o), TRANSCRIBE_OK);
  EXPECT_EQ(o.delay, def);
  EXPECT_EQ(o.interval_ms, 1000);
  EXPECT_EQ(vr::stream_validate(l.session, nullptr, nullptr), TRANSCRIBE_OK);

  // A short record and one of another kind.
  auto shortrec = vrst(-1, -1);
  shortrec.struct_size = 16;
  const transcribe_stream_params s16{sizeof(transcribe_stream_params), &shortrec};
  EXPECT_EQ(vr::stream_validate(l.session, nullptr, &s16), TRANSCRIBE_ERR_STRUCT_SIZE);
  auto other = vrst(-1, -1);
  other.kind = TRANSCRIBE_PARAKEET_STREAM_EXT_KIND;
  const transcribe_stream_params sk{sizeof(transcribe_stream_params), &other};
  EXPECT_EQ(vr::stream_validate(l.session, nullptr, &sk), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(vr::stream_validate(nullptr, nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

transcribe_stream_params with(const transcribe_voxtral_realtime_stream_ext& e) {
  return {sizeof(transcribe_stream_params), &e};
}

transcribe_stream_update blank_update() {
  transcribe_stream_update u{};
  u.struct_size = sizeof u;
  u.changed = 7;
  u.revision = 777;
  u.audio_ms = u.committed_ms = u.pending_ms = -5;
  return u;
}

// The decoder's window is longer than the clips here, so the stream attends exactly as
// the whole-clip pass does.
Tiny wide() {
  Tiny t;
  t.dec_window = 4096;
  return t;
}

TEST(VoxtralRealtimeStream, PassesRunWhenTheIntervalHasArrived) {
  testkit::TempDir dir;
  Loaded l(TinyModel(wide()).write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<float> a = audio(16000);
  ASSERT_EQ(vr::stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().stream_interval_ms, 1000);
  transcribe_stream_update u = blank_update();
  ASSERT_EQ(vr::stream_feed(l.session, a.data(), 15999, &u), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().mel_consumed, 0);  // no pass yet
  EXPECT_EQ(u.changed, 0);
  EXPECT_EQ(u.audio_ms, 999);
  EXPECT_EQ(u.committed_ms, 0);
  EXPECT_EQ(u.pending_ms, 0);
  ASSERT_EQ(vr::stream_feed(l.session, a.data() + 15999, 1, &u), TRANSCRIBE_OK);
  EXPECT_GT(l.s().mel_consumed, 0);
  EXPECT_GT(l.s().audio_tokens, 0);
  EXPECT_EQ(l.s().stream_pass_samples, static_cast<int64_t>(l.s().stream_pcm.size()));
  EXPECT_EQ(u.audio_ms, 1000);

  // Interval 0: even a feed of nothing runs a pass and fills the update.
  const auto e = vrst(-1, 0);
  const transcribe_stream_params sp = with(e);
  ASSERT_EQ(vr::stream_begin(l.session, nullptr, &sp), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().mel_consumed, 0);
  u = blank_update();
  ASSERT_EQ(vr::stream_feed(l.session, nullptr, 0, &u), TRANSCRIBE_OK);
  EXPECT_EQ(u.changed, 0);
  EXPECT_EQ(u.revision, l.s().stream.revision);
  EXPECT_EQ(u.audio_ms, 0);
  EXPECT_EQ(u.pending_ms, 0);
  ASSERT_EQ(vr::stream_feed(l.session, a.data(), 4000, &u), TRANSCRIBE_OK);
  EXPECT_GT(l.s().mel_consumed, 0);

  // An abort at a feed: 13, and the samples are not taken.
  const size_t held = l.s().stream_pcm.size();
  transcribe_set_abort_callback(l.session, [](void*) { return true; }, nullptr);
  EXPECT_EQ(vr::stream_feed(l.session, a.data(), 1000, &u), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(l.s().aborted);
  EXPECT_EQ(l.s().stream_pcm.size(), held);
  EXPECT_EQ(vr::stream_finalize(l.session, &u), TRANSCRIBE_ERR_ABORTED);
  transcribe_set_abort_callback(l.session, nullptr, nullptr);

  // Feeding without an open stream is refused.
  ASSERT_EQ(vr::stream_reset(l.session), TRANSCRIBE_OK);
  EXPECT_EQ(vr::stream_feed(l.session, a.data(), 10, &u), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// Fed whole or in small pieces, the stream ends with the whole-clip pass's text.
TEST(VoxtralRealtimeStream, WholeOrInPiecesEndsWithTheOfflineText) {
  testkit::TempDir dir;
  for (bool steered : {false, true}) {
    SCOPED_TRACE(steered);
    TinyModel tm(wide());
    if (steered) steer_hello_world(tm);
    Loaded l(tm.write(dir / (steered ? "s.gguf" : "m.gguf")));
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const std::vector<float> a = audio(16000);
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.spec_tokens = 0;
    ASSERT_EQ(l.run(a, &p), TRANSCRIBE_OK);
    const std::string offline = l.text();
    if (steered) { EXPECT_EQ(offline, "Hello world"); }

    for (int piece : {16000, 1000, 333}) {
      SCOPED_TRACE(piece);
      const auto e = vrst(-1, 0);
      const transcribe_stream_params sp = with(e);
      ASSERT_EQ(vr::stream_begin(l.session, nullptr, &sp), TRANSCRIBE_OK);
      const uint32_t rev0 = l.s().stream.revision;
      transcribe_stream_update u = blank_update();
      for (int at = 0; at < 16000; at += piece) {
        ASSERT_EQ(vr::stream_feed(l.session, a.data() + at, std::min(piece, 16000 - at), &u), TRANSCRIBE_OK);
      }
      ASSERT_EQ(vr::stream_finalize(l.session, &u), TRANSCRIBE_OK);
      EXPECT_EQ(l.text(), offline);
      EXPECT_EQ(u.changed, 1);
      EXPECT_EQ(u.audio_ms, 1000);
      EXPECT_EQ(u.committed_ms, 1000);
      EXPECT_EQ(u.pending_ms, 0);
      EXPECT_GT(u.revision, rev0);
      EXPECT_EQ(u.revision, l.s().stream.revision);
      ASSERT_EQ(transcribe_n_segments(l.session), 1);
      transcribe_segment seg;
      transcribe_segment_init(&seg);  // the getter checks struct_size before it writes
      ASSERT_EQ(transcribe_get_segment(l.session, 0, &seg), TRANSCRIBE_OK);
      EXPECT_EQ(seg.t1_ms, 1000);
      // Consumed audio is let go of as the stream moves on.
      EXPECT_LT(l.s().stream_pcm.size(), 16000u);
    }
  }
}

TEST(VoxtralRealtimeStream, FinalizeShortStreamsAndReset) {
  testkit::TempDir dir;
  Loaded l(TinyModel(wide()).write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  // Under two audio tokens: with the left silence still short of the prompt.
  const std::vector<float> a = audio(1000);
  const auto e0 = vrst(-1, 0);
  const transcribe_stream_params sp0 = with(e0);
  ASSERT_EQ(vr::stream_begin(l.session, nullptr, &sp0), TRANSCRIBE_OK);
  transcribe_stream_update u = blank_update();
  ASSERT_EQ(vr::stream_feed(l.session, a.data(), 1000, &u), TRANSCRIBE_OK);
  EXPECT_GT(l.s().mel_consumed, 0);
  EXPECT_FALSE(l.s().prefilled);
  EXPECT_EQ(l.text(), "");
  EXPECT_EQ(u.changed, 0);
  EXPECT_EQ(u.audio_ms, 62);
  ASSERT_EQ(vr::stream_finalize(l.session, &u), TRANSCRIBE_OK);
  EXPECT_TRUE(l.s().prefilled);  // the tail's silence completes the prompt
  EXPECT_EQ(u.changed, 1);
  EXPECT_EQ(u.audio_ms, 62);
  EXPECT_EQ(u.committed_ms, 62);
  const uint32_t rev = u.revision;
  // Nothing new: still reported as changed, nothing pending, the revision moves on.
  ASSERT_EQ(vr::stream_finalize(l.session, &u), TRANSCRIBE_OK);
  EXPECT_EQ(u.changed, 1);
  EXPECT_EQ(u.pending_ms, 0);
  EXPECT_GT(u.revision, rev);

  ASSERT_EQ(vr::stream_reset(l.session), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().enc_kv.k, nullptr);
  EXPECT_EQ(l.s().stream_delay, -1);
  EXPECT_TRUE(l.s().stream_conv0_cache.empty());
  EXPECT_EQ(l.s().final_tokens, -1);
  const auto e = vrst(15, 250);
  const transcribe_stream_params sp = with(e);
  ASSERT_EQ(vr::stream_begin(l.session, nullptr, &sp), TRANSCRIBE_OK);
  const vr::HParams& hp = l.m().hparams;
  EXPECT_EQ(l.s().stream_delay, 15);
  EXPECT_EQ(l.s().stream_interval_ms, 250);
  EXPECT_EQ(l.s().stream_conv0_cache, std::vector<float>(static_cast<size_t>(2 * hp.num_mel_bins), 0.0f));
  EXPECT_EQ(l.s().stream_conv1_cache, std::vector<float>(static_cast<size_t>(hp.enc_d_model), 0.0f));
  ASSERT_NE(l.s().enc_kv.k, nullptr);
  EXPECT_EQ(l.s().enc_kv.n_ctx, 1536);
  EXPECT_EQ(l.s().enc_ring_write, 0);
  EXPECT_EQ(l.s().mel_consumed, 0);
  std::vector<float> ring(static_cast<size_t>(ggml_nelements(l.s().enc_kv.k)));
  ggml_backend_tensor_get(l.s().enc_kv.k, ring.data(), 0, ggml_nbytes(l.s().enc_kv.k));
  EXPECT_EQ(ring, std::vector<float>(ring.size(), 0.0f));
}

TEST(VoxtralRealtimeStream, TimingLinesOnTheFinalPass) {
  testkit::TempDir dir;
  Loaded l(TinyModel(wide()).write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const std::vector<float> a = audio(16000);
  ::setenv("TRANZODEZO_VOXTRAL_REALTIME_STREAM_TIMING", "1", 1);
  transcribe::testing::LogCapture logs;
  ASSERT_EQ(vr::stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(vr::stream_feed(l.session, a.data(), 16000, nullptr), TRANSCRIBE_OK);
  EXPECT_FALSE(logs.contains(TRANSCRIBE_LOG_DEBUG, "[stream-timing] mel="));
  ASSERT_EQ(vr::stream_finalize(l.session, nullptr), TRANSCRIBE_OK);
  ::unsetenv("TRANZODEZO_VOXTRAL_REALTIME_STREAM_TIMING");
  EXPECT_TRUE(logs.contains(TRANSCRIBE_LOG_DEBUG, "[stream-timing] mel="));
  EXPECT_TRUE(logs.contains(TRANSCRIBE_LOG_DEBUG, "[stream-mem] retained PCM="));
}

// Past 1536 encoder positions the ring is compacted to the encoder's window, so a long
// stream keeps a bounded encoder memory and still ends with the whole-clip text.
TEST(VoxtralRealtimeStream, ALongStreamKeepsTheEncoderRingBounded) {
  testkit::TempDir dir;
  TinyModel tm(wide());
  steer_hello_world(tm);
  Loaded l(tm.write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const int n = 16000 * 40;
  const std::vector<float> a = audio(static_cast<size_t>(n));
  const auto e = vrst(-1, 4000);
  const transcribe_stream_params sp = with(e);
  ASSERT_EQ(vr::stream_begin(l.session, nullptr, &sp), TRANSCRIBE_OK);
  for (int at = 0; at < n; at += 16000) ASSERT_EQ(vr::stream_feed(l.session, a.data() + at, 16000, nullptr), TRANSCRIBE_OK);
  ASSERT_EQ(vr::stream_finalize(l.session, nullptr), TRANSCRIBE_OK);
  EXPECT_GT(l.s().enc_ring_dropped, 0);
  EXPECT_LE(l.s().enc_ring_write, 1536);
  EXPECT_EQ(l.s().enc_ring_dropped + l.s().enc_ring_write, l.s().enc_frames);
  EXPECT_EQ(l.text(), "Hello world");
  EXPECT_LT(l.s().stream_pcm.size(), 16000u);  // consumed audio let go of
}

}  // namespace

#include "engine/families/parakeet/stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/abort_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/families/parakeet/hello_world_model_testutil.h"
#include "engine/families/parakeet/loaded_model_testutil.h"
#include "engine/families/parakeet/tiny_model_for_tests.h"

namespace transcribe::parakeet {
namespace {

using namespace transcribe::parakeet_test;
using namespace transcribe::parakeet_test::hello;

const std::string kPk = "stt.parakeet.encoder.";

// Buffered streaming: 80 ms encoder frames (1280 samples); left context 10 or 4 frames,
// chunks of 2, look-ahead 2.
void make_buffered(TinyModel& m) {
  m.str(kPk + "att_context_style", "chunked_limited_with_rc");
  m.i32_arr(kPk + "att_chunk_left_choices", {4, 10});
  m.i32_arr(kPk + "att_chunk_chunk_choices", {2});
  m.i32_arr(kPk + "att_chunk_right_choices", {2});
}

// Cache-aware streaming over a causal convolution, `left` cache frames, right context 13
// (chunks of 112 mel frames after the first).
TinyOptions cache_aware_options() {
  TinyOptions o;
  o.style = "chunked_limited";
  return o;
}
void make_cache_aware(TinyModel& m, int left = 14, int right = 13) {
  m.i32(kPk + "att_context_left", left);
  m.i32(kPk + "att_context_right", right);
  m.i32(kPk + "conv_context_left", 2);
  m.i32(kPk + "conv_context_right", 0);
}

TinyModel buffered_hello() {
  TinyModel m = hello_world_model("rnnt");
  make_buffered(m);
  return m;
}
TinyModel cache_aware_hello(const std::string& head = "rnnt") {
  TinyModel m = hello_world_model(head, cache_aware_options());
  make_cache_aware(m);
  return m;
}

// A model with seeded weights, whose tokens depend on the audio. The frontend neither
// normalises over the buffer nor pre-emphasises, so a frame's features depend only on
// the samples under its window, wherever the buffer starts.
TinyModel random_rnnt(bool cache_aware) {
  TinyOptions o = cache_aware ? cache_aware_options() : TinyOptions{};
  o.head = "rnnt";
  o.vocab = 5;
  TinyModel m(o);
  if (cache_aware) {
    make_cache_aware(m, 4, 1);
  } else {
    make_buffered(m);
  }
  m.str("stt.frontend.normalize", "none");
  m.f32k("stt.frontend.pre_emphasis", 0.0);
  return m;
}

std::vector<float> speechlike(size_t n) {
  std::vector<float> pcm(n);
  uint32_t seed = 12345;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    pcm[i] = 0.4f * std::sin(0.031f * static_cast<float>(i)) * std::sin(0.0007f * static_cast<float>(i)) + 0.2f * noise;
  }
  return pcm;
}

transcribe_stream_params with_ext(const void* ext) { return transcribe_stream_params{16, ext}; }

transcribe_status begin(LoadedModel& lm, const void* ext = nullptr) {
  const transcribe_run_params p = run_params();
  const transcribe_stream_params sp = with_ext(ext);
  return stream_begin(lm.session(), &p, &sp);
}

transcribe_status feed(LoadedModel& lm, const float* samples, size_t n, transcribe_stream_update* u = nullptr) {
  return stream_feed(lm.session(), samples, static_cast<int>(n), u);
}

// A stream of `pcm` fed in one piece and finalized.
void stream_at_once(LoadedModel& lm, const std::vector<float>& pcm) {
  ASSERT_EQ(begin(lm), TRANSCRIBE_OK);
  ASSERT_EQ(feed(lm, pcm.data(), pcm.size()), TRANSCRIBE_OK);
  ASSERT_EQ(stream_finalize(lm.session(), nullptr), TRANSCRIBE_OK);
}

struct Committed {
  int32_t id, frame;
  bool operator==(const Committed&) const = default;
};
std::vector<Committed> committed(const ParakeetSession& s) {
  std::vector<Committed> v;
  for (const TdtToken& t : s.tokens) v.push_back({t.id, t.frame});
  return v;
}

// ---- requests ----

transcribe_parakeet_stream_ext pkst(int32_t right, uint64_t size = sizeof(transcribe_parakeet_stream_ext)) {
  transcribe_parakeet_stream_ext e{};
  e.struct_size = size;
  e.kind = TRANSCRIBE_PARAKEET_STREAM_EXT_KIND;
  e.att_context_right = right;
  return e;
}
transcribe_parakeet_buffered_stream_ext pkbs(int32_t l, int32_t c, int32_t r,
                                             uint64_t size = sizeof(transcribe_parakeet_buffered_stream_ext)) {
  transcribe_parakeet_buffered_stream_ext e{};
  e.struct_size = size;
  e.kind = TRANSCRIBE_PARAKEET_BUFFERED_STREAM_EXT_KIND;
  e.left_ms = l;
  e.chunk_ms = c;
  e.right_ms = r;
  return e;
}

TEST(ParakeetStreamRequest, ExtensionsAreCheckedAgainstTheModelsMode) {
  LoadedModel cache_aware(cache_aware_hello()), buffered(buffered_hello());
  TinyModel regular_file = hello_world_model("rnnt");
  LoadedModel regular(regular_file);
  TinyModel no_right_file = hello_world_model("rnnt", cache_aware_options());
  make_cache_aware(no_right_file, 14, -1);
  LoadedModel no_right(no_right_file);
  for (LoadedModel* lm : {&cache_aware, &buffered, &regular, &no_right}) ASSERT_TRUE(lm->ok()) << lm->status();

  const auto right_minus_2 = pkst(-2), right_default = pkst(-1), right_13 = pkst(13), right_5 = pkst(5),
             pkst_20 = pkst(13, 20);
  const auto left_100 = pkbs(100, -1, -1), menu_ok = pkbs(320, 160, 160), left_3_frames = pkbs(240, -1, -1),
             pkbs_24 = pkbs(-1, -1, -1, 24);
  transcribe_ext_header tiny{8, 0x12345678u, {}};
  struct Case {
    const char* what;
    LoadedModel* lm;
    const void* ext;
    transcribe_status status;
    const char* message;
  };
  const Case cases[] = {
      {"PKST right -2", &cache_aware, &right_minus_2, TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "parakeet: att_context_right=-2 is invalid; use -1 for the model default or >=0 to pick an entry from the "
       "model's training menu"},
      {"PKST right -1", &cache_aware, &right_default, TRANSCRIBE_OK, nullptr},
      {"PKST right 13", &cache_aware, &right_13, TRANSCRIBE_OK, nullptr},
      {"PKST off the menu", &cache_aware, &right_5, TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "parakeet: requested att_context_right=5 not in model's training menu; available: 13 "},
      {"PKST of 20 bytes", &cache_aware, &pkst_20, TRANSCRIBE_ERR_STRUCT_SIZE, nullptr},
      {"PKBS on a cache-aware model", &cache_aware, &menu_ok, TRANSCRIBE_ERR_INVALID_ARGUMENT, nullptr},
      {"header of 8 bytes", &cache_aware, &tiny, TRANSCRIBE_ERR_STRUCT_SIZE, nullptr},
      {"no right context", &no_right, nullptr, TRANSCRIBE_ERR_INVALID_ARGUMENT, "att_context_right=-1"},
      {"PKBS left 100 ms", &buffered, &left_100, TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "parakeet buffered: requested (L, C, R)_ms = (100, -1, -1) is invalid. Use -1 on any field to select the "
       "model default; otherwise the value must be 0 or a positive exact multiple of the 80 ms encoder frame."},
      {"PKBS in the menu", &buffered, &menu_ok, TRANSCRIBE_OK, nullptr},
      {"PKBS off the menu", &buffered, &left_3_frames, TRANSCRIBE_ERR_INVALID_ARGUMENT,
       "parakeet buffered: requested (L, C, R) = (3, 2, 2) encoder frames not in model menu. Allowed L=4,10, C=2, "
       "R=2,"},
      {"PKBS of 24 bytes", &buffered, &pkbs_24, TRANSCRIBE_ERR_STRUCT_SIZE, nullptr},
      {"PKST on a buffered model", &buffered, &right_13, TRANSCRIBE_ERR_INVALID_ARGUMENT, nullptr},
      {"regular model", &regular, nullptr, TRANSCRIBE_ERR_NOT_IMPLEMENTED, nullptr},
  };
  const transcribe_run_params p = run_params();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const transcribe_stream_params sp = with_ext(c.ext);
    testing::LogCapture log;
    EXPECT_EQ(stream_validate(c.lm->session(), &p, &sp), c.status);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << log.all();
    }
    EXPECT_EQ(stream_begin(c.lm->session(), &p, &sp), c.status);
  }
  EXPECT_EQ(stream_validate(cache_aware.session(), &p, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(stream_validate(nullptr, &p, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // A session whose stream never began takes no audio through a chunk.
  const float one = 0.0f;
  EXPECT_EQ(feed(regular, &one, 1), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(stream_finalize(regular.session(), nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// ---- buffered windows ----

TEST(ParakeetBufferedStream, WindowsOpenAsTheirChunkAndLookAheadArrive) {
  LoadedModel lm(buffered_hello());
  ASSERT_TRUE(lm.ok()) << lm.status();
  ParakeetSession& s = lm.pk_session();
  const std::vector<float> pcm = speechlike(16000);
  struct Case {
    int32_t left_ms;
    int windows;
    int64_t window_start;  // of the last window
  };
  // Left context grows by a chunk per window up to L: with L = 10 the second window
  // reaches back to sample 0; with L = 4 the fourth starts at 3 * 2560 - 5120.
  for (const Case c : {Case{-1, 2, 0}, Case{320, 4, 2560}}) {
    SCOPED_TRACE(c.left_ms);
    const auto ext = pkbs(c.left_ms, -1, -1);
    ASSERT_EQ(begin(lm, &ext), TRANSCRIBE_OK);
    size_t fed = 0;
    int64_t received_us = 0;  // each feed's samples count in whole microseconds
    transcribe_stream_update u{};
    for (int w = 1; w <= c.windows; ++w) {
      const size_t opens = static_cast<size_t>(5120 + (w - 1) * 2560);
      ASSERT_EQ(feed(lm, pcm.data() + fed, opens - 1 - fed, &u), TRANSCRIBE_OK);
      EXPECT_EQ(s.buf_chunk_count, w - 1) << "one sample short of window " << w;
      ASSERT_EQ(feed(lm, pcm.data() + opens - 1, 1, &u), TRANSCRIBE_OK);
      received_us += static_cast<int64_t>(opens - 1 - fed) * 1000000 / 16000 + 62;
      fed = opens;
      EXPECT_EQ(s.buf_chunk_count, w);
      EXPECT_EQ(u.changed, w == 1) << "the chain is spelled once, by the first window";
    }
    const int64_t window = s.buf_left_used + s.buf_emit + s.buf_carry;
    EXPECT_EQ(s.buf_position - window, c.window_start);
    EXPECT_EQ(u.revision, 1u);
    EXPECT_EQ(u.audio_ms, received_us / 1000);
    EXPECT_EQ(u.committed_ms, 5120 * 1000 / 16000) << "committed moves with the text only";
    EXPECT_EQ(committed(s), (std::vector<Committed>{{kHe, 0}, {kLlo, 0}, {kWorld, 0}}));
    EXPECT_STREQ(transcribe_full_text(lm.session()), "Hello world");
  }
}

TEST(ParakeetBufferedStream, PiecewiseFeedsCommitWhatOneFeedCommits) {
  LoadedModel lm(random_rnnt(false));
  ASSERT_TRUE(lm.ok()) << lm.status();
  ParakeetSession& s = lm.pk_session();
  // 2.3 s, then exactly C + R frames: a stream ending at a window's edge still has its
  // look-ahead decoded by the final step.
  for (const size_t n : {size_t{36800}, size_t{5120}}) {
    SCOPED_TRACE(n);
    const std::vector<float> pcm = speechlike(n);
    ASSERT_NO_FATAL_FAILURE(stream_at_once(lm, pcm));
    const std::vector<Committed> whole = committed(s);
    const int64_t frames = s.frame_offset;
    EXPECT_GE(frames, static_cast<int64_t>(n / 1280)) << "every frame of the audio decoded";

    ASSERT_EQ(begin(lm), TRANSCRIBE_OK);
    for (size_t at = 0; at < n; at += 1000) ASSERT_EQ(feed(lm, pcm.data() + at, std::min<size_t>(1000, n - at)), 0);
    ASSERT_EQ(stream_finalize(lm.session(), nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(committed(s), whole);
    EXPECT_EQ(s.frame_offset, frames);
  }
}

// ---- abort, audio accounting, finalize ----

using AbortFrom = testutil::AbortAfter;

TEST(ParakeetBufferedStream, AbortBeforeOrBetweenWindowsKeepsWhatWasCommitted) {
  LoadedModel lm(random_rnnt(false));
  ASSERT_TRUE(lm.ok()) << lm.status();
  ParakeetSession& s = lm.pk_session();
  const std::vector<float> pcm = speechlike(16000);
  ASSERT_NO_FATAL_FAILURE(stream_at_once(lm, pcm));
  const std::vector<Committed> reference = committed(s);

  ASSERT_EQ(begin(lm), TRANSCRIBE_OK);
  AbortFrom at_start{0, 1};
  transcribe_set_abort_callback(lm.session(), &AbortFrom::cb, &at_start);
  EXPECT_EQ(feed(lm, pcm.data(), pcm.size()), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(s.pending_audio.empty()) << "the samples of an aborted feed are not taken";
  EXPECT_EQ(s.stream.audio_received_us, 0);

  // Polls: the feed, the loop, the first window; the loop's second poll stops it.
  AbortFrom between{0, 4};
  transcribe_set_abort_callback(lm.session(), &AbortFrom::cb, &between);
  EXPECT_EQ(feed(lm, pcm.data(), pcm.size()), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(s.buf_chunk_count, 1);
  const std::vector<Committed> first = committed(s);
  transcribe_set_abort_callback(lm.session(), nullptr, nullptr);
  // The final step first runs the windows the abort left, then the last one.
  transcribe_stream_update u{};
  ASSERT_EQ(stream_finalize(lm.session(), &u), TRANSCRIBE_OK);
  EXPECT_EQ(committed(s), reference);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), reference.begin()));
  EXPECT_EQ(u.pending_ms, 0);
  EXPECT_EQ(u.audio_ms, 1000);
}

TEST(ParakeetStream, AudioIsCountedAtSixteenKilohertzAndAnEmptyStreamFinalizesInvalid) {
  for (const bool cache_aware : {false, true}) {
    SCOPED_TRACE(cache_aware ? "cache-aware" : "buffered");
    LoadedModel lm(cache_aware ? cache_aware_hello() : buffered_hello());
    ASSERT_TRUE(lm.ok()) << lm.status();
    ParakeetSession& s = lm.pk_session();
    ASSERT_EQ(begin(lm), TRANSCRIBE_OK);
    transcribe_stream_update u{};
    ASSERT_EQ(stream_finalize(lm.session(), &u), TRANSCRIBE_OK);
    EXPECT_EQ(u.changed, 0);
    EXPECT_EQ(u.pending_ms, 0);
    EXPECT_FALSE(s.valid);
    EXPECT_EQ(transcribe_returned_timestamp_kind(lm.session()), 0);

    ASSERT_EQ(begin(lm), TRANSCRIBE_OK);
    const std::vector<float> pcm(16000, 0.0f);
    ASSERT_EQ(feed(lm, pcm.data(), 1), TRANSCRIBE_OK);
    EXPECT_EQ(s.stream.audio_received_us, 62);
    ASSERT_EQ(feed(lm, pcm.data(), 16000, &u), TRANSCRIBE_OK);
    EXPECT_EQ(s.stream.audio_received_us, 1000062);
    EXPECT_EQ(u.audio_ms, 1000);
    const uint32_t revision = u.revision;
    ASSERT_EQ(feed(lm, pcm.data(), 0, &u), TRANSCRIBE_OK);
    EXPECT_EQ(u.changed, 0);
    EXPECT_EQ(u.revision, revision);
    EXPECT_EQ(u.pending_ms, u.audio_ms - u.committed_ms);
    // A reset drops the audio no chunk has covered; what was committed stays.
    ASSERT_EQ(feed(lm, pcm.data(), 16000), TRANSCRIBE_OK);
    const std::vector<Committed> before = committed(s);
    EXPECT_FALSE(before.empty());
    ASSERT_EQ(stream_reset(lm.session()), TRANSCRIBE_OK);
    const int64_t position = cache_aware ? s.mel_consumed * 160 - s.samples_dropped : s.buf_position;
    EXPECT_EQ(static_cast<int64_t>(s.pending_audio.size()), position);
    EXPECT_EQ(committed(s), before);
    ASSERT_EQ(stream_finalize(lm.session(), &u), TRANSCRIBE_OK);
    EXPECT_EQ(u.changed, 1);
    EXPECT_EQ(u.committed_ms, u.audio_ms);
    EXPECT_STREQ(transcribe_full_text(lm.session()), "Hello world");
  }
}

// ---- cache-aware chunks ----

TEST(ParakeetCacheAwareStream, ChunkGeometryAndWhenTheFirstChunkRuns) {
  LoadedModel lm(cache_aware_hello());
  ASSERT_TRUE(lm.ok()) << lm.status();
  ParakeetSession& s = lm.pk_session();
  const CacheAwareChunks c = cache_aware_chunks(lm.model().hparams, 13);
  EXPECT_EQ(c.first_chunk, 112);
  EXPECT_EQ(c.chunk, 112);
  EXPECT_EQ(c.feed, 121);
  EXPECT_EQ(c.drop, 2);
  EXPECT_EQ(c.first_drop, 0);
  EXPECT_EQ(mel_lookahead_frames(lm.model().hparams), 2);

  // 113 hops give 114 mel frames: the first chunk's 112 and two of look-ahead.
  ASSERT_EQ(begin(lm), TRANSCRIBE_OK);
  const std::vector<float> pcm = speechlike(40000);
  transcribe_stream_update u{};
  ASSERT_EQ(feed(lm, pcm.data(), 113 * 160 - 1, &u), TRANSCRIBE_OK);
  EXPECT_EQ(s.chunk_index, 0);
  EXPECT_EQ(u.changed, 0);
  ASSERT_EQ(feed(lm, pcm.data() + 113 * 160 - 1, 1, &u), TRANSCRIBE_OK);
  EXPECT_EQ(s.chunk_index, 1);
  EXPECT_EQ(s.mel_consumed, 112);
  EXPECT_EQ(s.cache_fill, 14) << "15 encoder frames fill the 14 cache frames";
  EXPECT_EQ(u.changed, 1);
  EXPECT_EQ(u.committed_ms, 1120);
  // Audio before the next chunk's pre-encode context is gone, in whole hops.
  const int64_t keep = (112 - 9) * 160 - 256;
  EXPECT_EQ(s.samples_dropped % 160, 0);
  EXPECT_LE(s.samples_dropped, keep);
  EXPECT_GT(s.samples_dropped, keep - 160);
  // The next chunk needs 112 new frames beyond those and two more.
  ASSERT_EQ(feed(lm, pcm.data() + 113 * 160, 112 * 160 - 1, &u), TRANSCRIBE_OK);
  EXPECT_EQ(s.chunk_index, 1);
  ASSERT_EQ(feed(lm, pcm.data() + 225 * 160 - 1, 1, &u), TRANSCRIBE_OK);
  EXPECT_EQ(s.chunk_index, 2);
  EXPECT_EQ(s.mel_consumed, 224);
  EXPECT_EQ(committed(s), (std::vector<Committed>{{kHe, 0}, {kLlo, 0}, {kWorld, 0}}))
      << "the carried state keeps the chain from starting again";
}

TEST(ParakeetCacheAwareStream, PiecewiseFeedsCommitWhatOneFeedCommits) {
  LoadedModel lm(random_rnnt(true));
  ASSERT_TRUE(lm.ok()) << lm.status();
  ParakeetSession& s = lm.pk_session();
  const std::vector<float> pcm = speechlike(20000);
  ASSERT_NO_FATAL_FAILURE(stream_at_once(lm, pcm));
  const std::vector<Committed> whole = committed(s);
  const int64_t frames = s.frame_offset;
  EXPECT_GT(s.chunk_index, 4);

  ASSERT_EQ(begin(lm), TRANSCRIBE_OK);
  for (size_t at = 0; at < pcm.size(); at += 1000) ASSERT_EQ(feed(lm, pcm.data() + at, 1000), TRANSCRIBE_OK);
  EXPECT_LT(s.pending_audio.size(), 4000u) << "old audio is dropped as chunks are encoded";
  ASSERT_EQ(stream_finalize(lm.session(), nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(committed(s), whole);
  EXPECT_EQ(s.frame_offset, frames);
}

TEST(ParakeetCacheAwareStream, ATdtModelsFirstChunkIsRefused) {
  LoadedModel lm(cache_aware_hello("tdt"));
  ASSERT_TRUE(lm.ok()) << lm.status();
  ASSERT_EQ(begin(lm), TRANSCRIBE_OK);
  const std::vector<float> pcm = speechlike(20000);
  testing::LogCapture log;
  EXPECT_EQ(feed(lm, pcm.data(), pcm.size()), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "requires an RNN-T head")) << log.all();
  EXPECT_TRUE(lm.pk_session().tokens.empty());
}

}  // namespace
}  // namespace transcribe::parakeet

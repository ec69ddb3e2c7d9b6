#include "engine/families/voxtral_realtime/batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/dump_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/core/transcribe_debug.h"
#include "engine/families/voxtral_realtime/stream.h"
#include "engine/families/voxtral_realtime/voxtral_realtime_testutil.h"
#include "tests/testkit/testkit.h"

namespace {

using namespace transcribe::voxtral_realtime_test;
using transcribe::testing::LogCapture;
namespace vr = transcribe::voxtral_realtime;

transcribe_run_params plain() {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.spec_tokens = 0;
  return p;
}

std::vector<float> read(const ggml_tensor* t, size_t offset, size_t n) {
  std::vector<float> v(n);
  ggml_backend_tensor_get(t, v.data(), offset, n * sizeof(float));
  return v;
}

void compute(vr::Session& s, ggml_cgraph* gf, const std::function<void()>& fill) {
  transcribe::testutil::compute_graph(vr::ensure_sched(s), gf, fill);
}

class VoxtralRealtimeBatch : public transcribe::testutil::SteeredModelTest<TinyModel, &steer_hello_world> {};

// Clips of different lengths encoded together: zero frames after a shorter clip's end
// cannot reach its rows, because the encoder only looks back.
TEST_F(VoxtralRealtimeBatch, EachClipsBatchedEncoderRowsMatchItsSingleRun) {
  testkit::TempDir dir;
  Loaded l(TinyModel().write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const vr::Model& m = l.m();
  const vr::HParams& hp = m.hparams;
  vr::Session& s = l.s();
  const std::vector<std::vector<float>> clips{audio(7000), audio(16000, 5), audio(3000, 7)};
  std::vector<std::vector<float>> mels(clips.size());
  std::vector<int32_t> frames(clips.size());
  int32_t M = 0;
  for (size_t i = 0; i < clips.size(); ++i) {
    ASSERT_EQ(vr::clip_mel(m, clips[i].data(), static_cast<int>(clips[i].size()), hp.default_num_delay_tokens, 2,
                           mels[i], frames[i]),
              TRANSCRIBE_OK);
    M = std::max(M, frames[i]);
  }
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash" : "plain");
    std::vector<std::vector<float>> single(clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
      ASSERT_EQ(vr::reset_ctx(s, 64), TRANSCRIBE_OK);
      const vr::EncoderBuild e = vr::build_encoder_graph(s.compute_ctx, m.weights, hp, frames[i], flash);
      std::vector<float> fm(static_cast<size_t>(hp.num_mel_bins) * static_cast<size_t>(frames[i]));
      vr::to_frame_major(mels[i].data(), hp.num_mel_bins, frames[i], fm.data());
      compute(s, e.graph, [&] {
        ggml_backend_tensor_set(e.mel_in, fm.data(), 0, fm.size() * sizeof(float));
        vr::set_encoder_positions_and_mask(e.positions, e.attn_mask, e.n_enc, hp.enc_sliding_window);
      });
      single[i] = read(e.out, 0, static_cast<size_t>(ggml_nelements(e.out)));
    }
    ASSERT_EQ(vr::reset_ctx(s, 64), TRANSCRIBE_OK);
    const vr::EncoderBuildBatched b =
        vr::build_encoder_graph_batched(s.compute_ctx, m.weights, hp, M, static_cast<int32_t>(clips.size()), flash);
    ASSERT_NE(b.out, nullptr);
    EXPECT_STREQ(ggml_get_name(b.out), "proj.out.batched");
    const size_t bins = static_cast<size_t>(hp.num_mel_bins), per = bins * static_cast<size_t>(M);
    std::vector<float> in(per * clips.size(), 0.0f);
    for (size_t i = 0; i < clips.size(); ++i) vr::to_frame_major(mels[i].data(), hp.num_mel_bins, frames[i], in.data() + i * per);
    compute(s, b.graph, [&] {
      ggml_backend_tensor_set(b.mel_in, in.data(), 0, in.size() * sizeof(float));
      vr::set_encoder_positions_and_mask(b.positions, b.attn_mask, b.n_enc, hp.enc_sliding_window);
    });
    for (size_t i = 0; i < clips.size(); ++i) {
      const std::vector<float> rows = read(b.out, i * b.out->nb[2], single[i].size());
      ASSERT_FALSE(single[i].empty());
      for (size_t k = 0; k < rows.size(); ++k) ASSERT_NEAR(rows[k], single[i][k], 1e-4) << "clip " << i << " @" << k;
    }
  }
}

TEST_F(VoxtralRealtimeBatch, TextsAndStatusesEqualSingleRunsInInputOrder) {
  testkit::TempDir dir;
  TinyModel steered;
  steer_hello_world(steered);
  struct Case {
    const char* name;
    std::filesystem::path model;
  };
  const std::vector<std::vector<float>> clips{audio(9000), {}, audio(24000, 5), audio(2500, 11)};
  for (const Case& c : {Case{"seeded", TinyModel().write(dir / "seeded.gguf")},
                        Case{"steered", steered.write(dir / "steered.gguf")}}) {
    SCOPED_TRACE(c.name);
    Loaded l(c.model);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const transcribe_run_params p = plain();
    // Without flash attention the batch runs clip by clip; single runs compare under the
    // same attention, since a random model can flip near-equal choices between the two.
    for (bool together : {true, false}) {
      SCOPED_TRACE(together ? "lock-step" : "serial");
      l.s().dec_flash = together;
      const auto alone = l.run_each(clips, &p);
      if (std::string(c.name) == "steered") {
        EXPECT_EQ(alone[0].text, "Hello world");
      }
      ASSERT_EQ(l.run_batch(clips, &p), TRANSCRIBE_OK);
      const auto& r = l.s().batch_results;
      ASSERT_NO_FATAL_FAILURE(transcribe::testutil::expect_single_runs(r, alone));
      for (size_t i = 0; i < clips.size(); ++i) EXPECT_EQ(r[i].valid, alone[i].status == TRANSCRIBE_OK) << i;
      ASSERT_EQ(r[2].segments.size(), 1u);
      EXPECT_EQ(r[2].segments[0].t1_ms, 1500);
      EXPECT_TRUE(r[1].segments.empty());
    }
    l.s().dec_flash = true;
    EXPECT_EQ(l.s().kv_batched_n_seq, 4);
    EXPECT_EQ(l.s().kv_batched_n_ctx, 1024);
  }
}

TEST_F(VoxtralRealtimeBatch, WhichPathAndWholeBatchOutcomes) {
  Loaded l(steered());
  ASSERT_EQ(l.status, TRANSCRIBE_OK);

  // One clip takes the single-clip run: no batched cache is made.
  ASSERT_EQ(l.run_batch({audio(8000)}), TRANSCRIBE_OK);
  ASSERT_EQ(l.s().batch_results.size(), 1u);
  EXPECT_EQ(l.s().batch_results[0].text, "Hello world");
  EXPECT_EQ(l.s().kv_batched.k, nullptr);

  // Nothing to encode: one status-only result per clip.
  ASSERT_EQ(l.run_batch({{}, {}, {}}), TRANSCRIBE_OK);
  ASSERT_EQ(l.s().batch_results.size(), 3u);
  for (const auto& r : l.s().batch_results) {
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(r.valid);
    EXPECT_TRUE(r.text.empty());
  }
  EXPECT_EQ(l.s().kv_batched.k, nullptr);

  // An abort during the lock-step decode appends nothing.
  int calls = 0;
  transcribe_set_abort_callback(l.session, [](void* u) { return ++*static_cast<int*>(u) >= 1; }, &calls);
  EXPECT_EQ(l.run_batch({audio(8000), audio(9000, 4)}), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(l.s().aborted);
  EXPECT_TRUE(l.s().batch_results.empty());
  // The serial path stops before the first clip.
  l.s().dec_flash = false;
  EXPECT_EQ(l.run_batch({audio(8000), audio(9000, 4)}), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(l.s().batch_results.empty());
  transcribe_set_abort_callback(l.session, nullptr, nullptr);

  EXPECT_EQ(vr::arch.run_batch(l.session, nullptr, nullptr, 2, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST_F(VoxtralRealtimeBatch, ClipsPastThePositionCapGetTheirOwnStatus) {
  testkit::TempDir dir;
  Tiny t;
  t.max_pos = 64;  // 45 tokens of padding around every clip at delay 2
  TinyModel tm(t);
  steer_hello_world(tm);
  Loaded l(tm.write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  LogCapture logs;
  ASSERT_EQ(l.run_batch({audio(3200), audio(19 * 640, 2)}), TRANSCRIBE_OK);
  const auto& r = l.s().batch_results;
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].status, TRANSCRIBE_OK);
  EXPECT_EQ(r[0].text, "Hello world");
  EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(logs.contains(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run_batch: utterance 1 input too long — 64 audio tokens"));
  EXPECT_EQ(l.s().kv_batched_n_ctx, 64);  // capped at the model's positions
  // Every clip too long: status-only results.
  ASSERT_EQ(l.run_batch({audio(19 * 640, 2), audio(30 * 640, 3)}), TRANSCRIBE_OK);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
}

TEST_F(VoxtralRealtimeBatch, CacheRowsGrowInPowersOfTwoAboveTheWidestClip) {
  struct Case {
    int32_t widest, cap, rows;
  };
  for (const Case& c : {Case{1500, 0, 2048}, Case{1024, 0, 2048}, Case{1023, 0, 1024}, Case{40, 0, 1024},
                        Case{1500, 1800, 1800}, Case{50, 64, 64}}) {
    EXPECT_EQ(vr::batched_cache_rows(c.widest, c.cap), c.rows) << c.widest << " cap " << c.cap;
  }
}

TEST_F(VoxtralRealtimeBatch, BatchedDecoderBuildersRefuseWhatTheyCannotBuild) {
  testkit::TempDir dir;
  Loaded l(TinyModel().write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const vr::Model& m = l.m();
  vr::Session& s = l.s();
  ASSERT_EQ(vr::reset_ctx(s, 16), TRANSCRIBE_OK);
  LogCapture logs;
  EXPECT_EQ(vr::build_encoder_graph_batched(s.compute_ctx, m.weights, m.hparams, 4, 2, true).graph, nullptr);
  EXPECT_TRUE(logs.contains(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=4, n_batch=2)"));
  // The session's own cache holds one sequence, not two.
  EXPECT_EQ(vr::build_prefill_graph_batched(s.compute_ctx, m.weights, m.hparams, s.kv, nullptr, 8, 2, true).graph, nullptr);
  EXPECT_TRUE(logs.contains(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill(batched): invalid arg (T_prompt=8, n_batch=2)"));
  EXPECT_EQ(vr::build_step_graph_batched(s.compute_ctx, m.weights, m.hparams, s.kv, nullptr, 8, 1, false).graph, nullptr);
  EXPECT_TRUE(logs.contains(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=8, n_batch=1)"));
}

// Dumps are switched on once per process, so a child process runs with them on: a
// batch takes the single-clip runs, and a stream's final pass writes its dumps.
TEST_F(VoxtralRealtimeBatch, WithDumpsOnABatchRunsClipByClipAndTheStreamDumpsItsFinalPass) {
  if (const char* model = std::getenv("VOXTRAL_REALTIME_BATCH_DUMP_CHILD")) {
    transcribe::debug::init();
    Loaded l(model);
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    ASSERT_EQ(l.run_batch({audio(8000), audio(9000, 4)}), TRANSCRIBE_OK);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    EXPECT_EQ(l.s().batch_results[1].status, TRANSCRIBE_OK);
    EXPECT_EQ(l.s().kv_batched.k, nullptr);
    const std::vector<float> pcm = audio(16000);
    ASSERT_EQ(vr::stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_OK);
    transcribe_stream_update u{};
    u.struct_size = sizeof u;
    ASSERT_EQ(vr::stream_feed(l.session, pcm.data(), static_cast<int>(pcm.size()), &u), TRANSCRIBE_OK);
    ASSERT_EQ(vr::stream_finalize(l.session, &u), TRANSCRIBE_OK);
    EXPECT_FALSE(l.text().empty());
    return;
  }
  testkit::TempDir dir;
  // The seeded model decodes to the end of the audio, past an eighth token.
  const std::filesystem::path model = TinyModel().write(dir / "m.gguf");
  const std::filesystem::path dumps = dir / "dumps";
  std::filesystem::create_directories(dumps);
  const auto r = transcribe::testutil::rerun_with_dumps(dumps, "VOXTRAL_REALTIME_BATCH_DUMP_CHILD", model.string());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  const size_t V = vocab().pieces.size();
  for (const char* name : {"stream.logits_raw", "stream.logits_raw.gen8"}) {
    const std::filesystem::path f = dumps / (std::string(name) + ".f32");
    ASSERT_TRUE(std::filesystem::exists(f)) << name;
    EXPECT_EQ(std::filesystem::file_size(f), V * sizeof(float)) << name;
  }
  const std::filesystem::path proj = dumps / "proj.out.f32";
  ASSERT_TRUE(std::filesystem::exists(proj));
  // Every audio embedding of the stream is kept while dumping: 25 + 32 + 2 + 11 rows.
  EXPECT_EQ(std::filesystem::file_size(proj), 70u * 16u * sizeof(float));
}

}  // namespace

#include "engine/families/parakeet/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/blocks_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/families/parakeet/encoder_testutil.h"
#include "engine/families/parakeet/loaded_model_testutil.h"
#include "engine/families/parakeet/run.h"
#include "engine/families/parakeet/tiny_model_for_tests.h"
#include "tests/testkit/testkit.h"

namespace transcribe::parakeet {
namespace {

using blocks_test::HostGraph;
using parakeet_test::expect_close;
using parakeet_test::fixture_model;
using parakeet_test::LoadedModel;
using parakeet_test::Reference;
using parakeet_test::TinyModel;
using parakeet_test::TinyOptions;

// Visible columns [first, last] of one mask row, or {-1, -1} when the row sees nothing;
// fails when the visible columns are not one contiguous run.
std::pair<int, int> visible_span(const float* row, int n) {
  int first = -1, last = -1;
  for (int j = 0; j < n; ++j) {
    if (row[j] == 0.0f) {
      if (first < 0) first = j;
      EXPECT_TRUE(last < 0 || last == j - 1) << "gap before column " << j;
      last = j;
    } else {
      EXPECT_TRUE(std::isinf(row[j]) && row[j] < 0) << "column " << j << " holds " << row[j];
    }
  }
  return {first, last};
}

TEST(ParakeetMasks, ChunkedLimitedSeesOwnChunkAndLeftChunks) {
  // Contexts (70, 13): chunks of 14 frames, 70 / 14 = 5 chunks to the left.
  const int n = 120;
  std::vector<float> mask;
  fill_chunked_limited_mask(mask, n, 70, 13);
  ASSERT_EQ(mask.size(), static_cast<size_t>(n * n));
  struct Case {
    int row, first, last;
  };
  for (const Case c : {Case{0, 0, 13}, Case{13, 0, 13}, Case{14, 0, 27}, Case{100, 28, 111}, Case{119, 42, 119}}) {
    EXPECT_EQ(visible_span(mask.data() + c.row * n, n), std::make_pair(c.first, c.last)) << "row " << c.row;
  }
}

TEST(ParakeetMasks, RightContextMaskHidesRowsAndColumnsPastTheValidFrames) {
  const int n = 8, valid = 5;
  std::vector<float> mask(n * n, 123.0f);
  compute_chunked_limited_with_rc_mask(mask.data(), n, /*left=*/2, /*chunk=*/2, /*right=*/1, valid);
  for (int i = 0; i < n; ++i) {
    const auto span = visible_span(mask.data() + i * n, n);
    if (i >= valid) {
      EXPECT_EQ(span, std::make_pair(-1, -1)) << "row " << i;
      continue;
    }
    // Own chunk start − left … chunk end + right, never past the valid frames.
    const int start = 2 * (i / 2);
    EXPECT_EQ(span, std::make_pair(std::max(start - 2, 0), std::min(start + 2, valid - 1))) << "row " << i;
  }
}

TEST(ParakeetPositions, TableLengthAndCentreFollowTheAttentionContext) {
  ParakeetHParams hp;
  hp.enc_d_model = 4;
  struct Case {
    const char* what;
    int32_t style, left, right;
    bool chunked;
    int64_t t_enc, length, center;
  };
  const Case cases[] = {
      {"unlimited", att_regular, -1, -1, false, 12, 23, 11},
      {"left only", att_regular, 70, -1, false, 12, 23, 11},
      // The attention widens a window of left + right + 1 to the 2·T' − 1 it shifts.
      {"window", att_regular, 70, 13, false, 12, 84, 70},
      {"chunked", att_chunked_limited, 70, 13, true, 12, 23, 11},
      {"buffered with right context", att_chunked_limited_with_rc, 70, 13, true, 12, 23, 11},
  };
  for (const Case& c : cases) {
    hp.att_context_style = c.style;
    hp.att_context_left = c.left;
    hp.att_context_right = c.right;
    EXPECT_EQ(pos_emb_length(hp, c.t_enc, c.chunked), c.length) << c.what;
    EXPECT_EQ(pos_emb_center(hp, c.length, c.chunked), c.center) << c.what;
  }

  // Rows run from the centre's position downwards: sin and cos of p·f[k].
  std::vector<float> inv_freq, table;
  compute_inv_freq(4, inv_freq);
  ASSERT_EQ(inv_freq.size(), 2u);
  EXPECT_FLOAT_EQ(inv_freq[0], 1.0f);
  EXPECT_FLOAT_EQ(inv_freq[1], 0.01f);
  fill_rel_pos_emb(table, 4, 5, 2, inv_freq);
  ASSERT_EQ(table.size(), 20u);
  for (int r = 0; r < 5; ++r) {
    const float p = static_cast<float>(2 - r);
    EXPECT_FLOAT_EQ(table[r * 4 + 0], std::sin(p)) << r;
    EXPECT_FLOAT_EQ(table[r * 4 + 1], std::cos(p)) << r;
    EXPECT_FLOAT_EQ(table[r * 4 + 2], std::sin(p * 0.01f)) << r;
    EXPECT_FLOAT_EQ(table[r * 4 + 3], std::cos(p * 0.01f)) << r;
  }
}

TEST(ParakeetPrompt, LanguageResolvesToItsDictionaryIndex) {
  ParakeetHParams hp;
  hp.prompt_enabled = true;
  hp.num_prompts = 4;
  hp.prompt_locales = {"en", "de-DE", "fr"};
  hp.prompt_indices = {2, 0, 3};
  struct Case {
    const char* language;
    int32_t auto_id, want;
  };
  const Case cases[] = {
      {"en", -1, 2},    {"fr", -1, 3},    {"de-DE", -1, 0}, {"EN", -1, -1}, {"en-US", -1, -1},
      {"e", -1, -1},    {nullptr, -1, 2}, {"", -1, 2},      {nullptr, 1, 1}, {"", 3, 3},
  };
  for (const Case& c : cases) {
    hp.prompt_auto_id = c.auto_id;
    EXPECT_EQ(resolve_prompt_id(hp, c.language), c.want) << (c.language ? c.language : "<null>") << " " << c.auto_id;
  }
  hp.prompt_locales.clear();
  hp.prompt_indices.clear();
  hp.prompt_auto_id = -1;
  EXPECT_EQ(resolve_prompt_id(hp, ""), -1);
  hp.prompt_enabled = false;
  EXPECT_EQ(resolve_prompt_id(hp, nullptr), -1);
}

TEST(ParakeetPrompt, OneHotMarksEachFramesPrompt) {
  std::vector<float> v;
  ASSERT_TRUE(fill_prompt_one_hot(v, 3, 2, 2, {2, 0}));
  EXPECT_EQ(v, (std::vector<float>{0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0}));
  // Items past the list take its first index.
  ASSERT_TRUE(fill_prompt_one_hot(v, 3, 1, 2, {1}));
  EXPECT_EQ(v, (std::vector<float>{0, 1, 0, 0, 1, 0}));
  EXPECT_FALSE(fill_prompt_one_hot(v, 3, 2, 1, {}));
  EXPECT_FALSE(fill_prompt_one_hot(v, 3, 2, 1, {3}));
  EXPECT_FALSE(fill_prompt_one_hot(v, 3, 2, 2, {1, -1}));
  EXPECT_FALSE(fill_prompt_one_hot(v, 3, 0, 1, {5})) << "indices are checked without frames";
}

// ---- the graph against the reference encoder ----

const char* const kCases[] = {"unlimited", "window", "chunked", "prompt"};

TEST(ParakeetEncoder, RunMatchesReferenceEncoder) {
  const Reference fx;
  const std::vector<float> mel = fx.data("mel");
  const int32_t frames = fx.frames();
  for (const char* name : kCases) {
    for (const char* no_flash : {"1", "0"}) {
      SCOPED_TRACE(std::string(name) + (no_flash[0] == '1' ? ", plain attention" : ", flash attention"));
      testkit::ScopedEnv env("TRANZODEZO_NO_FLASH", no_flash);
      LoadedModel lm(fixture_model(fx, name));
      ASSERT_TRUE(lm.ok()) << lm.status();
      ParakeetSession& s = lm.pk_session();
      s.mel = mel;
      transcribe_run_params p;
      transcribe_run_params_init(&p);
      p.language = "fr";
      int32_t t_enc = 0, d = 0;
      ASSERT_EQ(encode_features(s, lm.model(), p, frames, t_enc, d), TRANSCRIBE_OK);
      const bool prompted = fx.cases()[name]["prompt"].get<int>() >= 0;
      const std::string want = std::string(name) + (prompted ? "/enc.prompted" : "/enc.final");
      EXPECT_EQ(std::vector<int64_t>({d, t_enc}), fx.ne(want));
      expect_close(s.enc_host, fx.data(want), want);
    }
  }
}

TEST(ParakeetEncoder, StagesMatchReference) {
  const Reference fx;
  for (const char* name : {"unlimited", "chunked"}) {
    SCOPED_TRACE(name);
    testkit::ScopedEnv env("TRANZODEZO_NO_FLASH", "1");
    LoadedModel lm(fixture_model(fx, name));
    ASSERT_TRUE(lm.ok()) << lm.status();
    const ParakeetModel& m = lm.model();
    HostGraph g;
    const EncoderBuild eb = build_encoder_graph(g.ctx(), m.weights, m.hparams, fx.frames(),
                                                conformer::kFlashKvAuto, "CPU");
    ASSERT_NE(eb.graph, nullptr);
    EXPECT_EQ(eb.chunked_mask_in != nullptr, std::string(name) == "chunked");
    EXPECT_EQ(eb.block_outputs.size(), 2u);
    EXPECT_EQ(eb.block_outputs[0], eb.block0_out);
    EXPECT_EQ(eb.block_last_out, eb.final_out);
    EXPECT_STREQ(ggml_get_name(eb.final_out), "enc.final");
    EXPECT_STREQ(ggml_get_name(eb.block0_conv), "enc.block.0.after_conv");
    HostGraph::set(eb.mel_in, fx.data("mel"));
    std::vector<float> inv_freq, pos, scratch;
    ASSERT_TRUE(fill_encoder_inputs(eb, m.hparams, nullptr, -1, inv_freq, pos, scratch));
    ASSERT_EQ(ggml_graph_compute_with_ctx(g.ctx(), eb.graph, 2), GGML_STATUS_SUCCESS);
    const std::string prefix = std::string(name) + "/";
    expect_close(HostGraph::read(eb.pre_encode_out), fx.data(prefix + "enc.pre_encode.out"), "pre_encode");
    expect_close(HostGraph::read(eb.block0_out), fx.data(prefix + "enc.block.0.out"), "block 0");
    expect_close(HostGraph::read(eb.final_out), fx.data(prefix + "enc.final"), "final");
  }
}

TEST(ParakeetEncoder, InputsFollowTheModelsAttentionAndBatch) {
  // One model file per subsampling kind; the attention settings are varied on a copy of
  // the hyper-parameters.
  TinyOptions regular_o, chunked_o;
  chunked_o.style = "chunked_limited";
  LoadedModel regular(TinyModel{regular_o}), chunked(TinyModel{chunked_o});
  ASSERT_TRUE(regular.ok());
  ASSERT_TRUE(chunked.ok());
  const int32_t frames = 100;
  struct Case {
    const char* what;
    const LoadedModel* model;
    int32_t left, right, batch;
    bool pads;
    const BufferedStreamMaskOverride* ov;
    int64_t t_enc, pos_len;
    bool chunked_mask, conv_pad, batch_pads;
  };
  const BufferedStreamMaskOverride half{4, 2, 1, 6}, full{4, 2, 1, 13};
  const Case cases[] = {
      {"unlimited", &regular, -1, -1, 1, false, nullptr, 13, 25, false, false, false},
      {"window", &regular, 70, 13, 1, false, nullptr, 13, 84, false, false, false},
      {"chunked (causal subsampling)", &chunked, 70, 13, 1, false, nullptr, 14, 27, true, false, false},
      {"batch of 2 with pads", &regular, -1, -1, 2, true, nullptr, 13, 25, false, false, true},
      {"batch of 1 with pads", &regular, -1, -1, 1, true, nullptr, 13, 25, false, false, false},
      {"override, short window", &regular, 4, 3, 1, false, &half, 13, 8, false, true, false},
      {"override, full window", &regular, 4, 3, 1, false, &full, 13, 8, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParakeetHParams hp = c.model->model().hparams;
    hp.att_context_left = c.left;
    hp.att_context_right = c.right;
    HostGraph g;
    const EncoderBuild eb = build_encoder_graph(g.ctx(), c.model->model().weights, hp, frames,
                                                conformer::kFlashKvAuto, "CPU", c.ov, c.batch, c.pads);
    ASSERT_NE(eb.graph, nullptr);
    ASSERT_NE(eb.pos_emb_in, nullptr);
    EXPECT_EQ(eb.mel_in->ne[3], c.batch);
    EXPECT_EQ(eb.output->ne[1], c.t_enc);
    EXPECT_EQ(eb.pos_emb_in->ne[1], c.pos_len);
    EXPECT_EQ(eb.chunked_mask_in != nullptr, c.chunked_mask);
    EXPECT_EQ(eb.conv_pad_mask_in != nullptr, c.conv_pad);
    EXPECT_EQ(eb.attn_pad_mask_in != nullptr, c.batch_pads);
    EXPECT_EQ(eb.conv_pad_mask_batch_in != nullptr, c.batch_pads);
    EXPECT_EQ(eb.valid_masks.s1 != nullptr, c.batch_pads);
    EXPECT_EQ(eb.prompt_one_hot_in, nullptr);
  }
}

TEST(ParakeetEncoder, RefusesWhatItCannotBuild) {
  LoadedModel lm{TinyModel{}};
  ASSERT_TRUE(lm.ok());
  struct Case {
    const char* what;
    int32_t factor, mels, frames;
    const char* message;
  };
  const Case cases[] = {
      {"factor 4", 4, 16, 100, "parakeet encoder: unsupported subsampling_factor=4 (only 8 implemented)"},
      {"12 mels", 8, 12, 100, "parakeet encoder: n_mels=12 not divisible by subsampling_factor=8"},
      {"no frames", 8, 16, 0, "parakeet encoder: invalid arg (ctx="},
  };
  for (const Case& c : cases) {
    ParakeetHParams hp = lm.model().hparams;
    hp.subsampling_factor = c.factor;
    hp.fe_num_mels = c.mels;
    HostGraph g;
    testing::LogCapture log;
    const EncoderBuild eb = build_encoder_graph(g.ctx(), lm.model().weights, hp, c.frames, 0, "CPU");
    EXPECT_EQ(eb.graph, nullptr) << c.what;
    EXPECT_EQ(eb.output, nullptr) << c.what;
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.what << ": " << log.all();
  }
}

}  // namespace
}  // namespace transcribe::parakeet

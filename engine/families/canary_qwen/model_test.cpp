#include "engine/families/canary_qwen/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/core/fixture_testutil.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/families/canary_qwen/canary_qwen_testutil.h"

namespace {

using namespace transcribe::canary_qwen_test;
using transcribe::testing::LogCapture;
namespace cq = transcribe::canary_qwen;

// The message is empty where only the status is checked.
using LoadFault = transcribe::testutil::Refusal<TinyModel>;

TEST(CanaryQwenLoad, MalformedFilesAreRefusedWithStatus4NamingTheirFault) {
  const std::vector<LoadFault> cases = {
      {"projection narrower than the decoder", [](TinyModel& m) { m.u32(TinyModel::ck("perception.output_dim"), 8); },
       "canary_qwen: perception.output_dim(8) must equal dec.hidden(16) for direct concat into LM embedding stream"},
      {"16 query heads over 3 key/value heads",
       [](TinyModel& m) {
         m.u32(TinyModel::ck("decoder.n_heads"), 16);
         m.u32(TinyModel::ck("decoder.n_kv_heads"), 3);
         m.u32(TinyModel::ck("decoder.head_dim"), 1);
       },
       "canary_qwen: dec.n_heads (16) must be divisible by dec.n_kv_heads (3)"},
      {"heads times head size not the hidden size", [](TinyModel& m) { m.u32(TinyModel::ck("decoder.head_dim"), 8); },
       "canary_qwen: dec.n_heads(4) * dec.head_dim(8) != dec.hidden(16)"},
      {"subsampling by 4", [](TinyModel& m) { m.u32(TinyModel::ck("encoder.subsampling_factor"), 4); },
       "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
      {"80 mel bands", [](TinyModel& m) { m.u32("stt.frontend.num_mels", 80); },
       "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
      {"no audio placeholder", [](TinyModel& m) { m.keys.erase(TinyModel::ck("perception.audio_locator_id")); },
       "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
      {"audio placeholder past the vocabulary",
       [](TinyModel& m) {
         m.num(TinyModel::ck("perception.audio_locator_id"), GGUF_TYPE_INT32,
               static_cast<double>(vocab().pieces.size()));
       },
       "canary_qwen: audio_locator_id (" + std::to_string(vocab().pieces.size()) + ") must be below vocab_size"},
      {"vocabulary one short of vocab_size",
       [](TinyModel& m) { m.u32(TinyModel::ck("decoder.vocab_size"), static_cast<double>(vocab().pieces.size() + 1)); },
       "canary_qwen: tokenizer vocab (" + std::to_string(vocab().pieces.size()) + ") != decoder vocab_size (" +
           std::to_string(vocab().pieces.size() + 1) + ")"},
      {"no chat-start piece",
       [](TinyModel& m) {
         std::vector<std::string> p = vocab().pieces;
         p[static_cast<size_t>(vocab().im_start)] = "<|start|>";
         m.str_arr("tokenizer.ggml.tokens", p);
       },
       "canary_qwen: chat-template piece \"<|im_start|>\" not in tokenizer"},
      {"no merges to encode the prompt", [](TinyModel& m) { m.keys.erase("tokenizer.ggml.merges"); },
       "canary_qwen: tokenizer has no BPE encoder — cannot tokenize chat template at load time"},
      {"no end-of-sequence id", [](TinyModel& m) { m.keys.erase("tokenizer.ggml.eos_token_id"); },
       "canary_qwen: GGUF tokenizer has no eos_token_id"},
      {"tie flag not a boolean", [](TinyModel& m) { m.u32(TinyModel::ck("decoder.tie_word_embeddings"), 1); }, ""},
      {"half-precision position bias",
       [](TinyModel& m) { m.tensors["enc.blocks.0.attn.pos_bias_u"].type = GGML_TYPE_F16; }, ""},
      {"subsampling output sized for 8 bands per channel",
       [](TinyModel& m) { m.tensors["enc.pre_encode.out.weight"].ne = {2 * 8, 8}; }, ""},
  };
  for (const LoadFault& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    TinyModel tm;
    c.edit(tm);
    const std::string path = tm.write(dir / "m.gguf");
    LogCapture log;
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(model, nullptr);
    if (!c.message.empty()) { EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << log.all(); }
  }
}

TEST(CanaryQwenLoad, OptionalKeysTakeTheirDefaultsAndTheBudgetIsFilled) {
  testkit::TempDir dir;
  TinyModel tm;
  tm.keys.erase(TinyModel::ck("perception.output_dim"));
  tm.u32(TinyModel::ck("decoder.max_position_embeddings"), 289);
  const std::string path = tm.write(dir / "m.gguf");
  Loaded l(path);
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  const cq::CanaryQwenModel& m = l.m();
  EXPECT_EQ(m.hparams.proj_output_dim, 16);
  EXPECT_TRUE(m.hparams.tie_word_embeddings);
  EXPECT_EQ(m.variant, "canary-qwen-2.5b");
  EXPECT_EQ(m.caps.max_audio_ms, 80);
  EXPECT_EQ(m.caps.max_timestamp_kind, 0);
  EXPECT_EQ(m.features & 0x38, 0x08);
  transcribe::testutil::expect_budget(m.context_budget, {.context_positions = 289,
                                                         .reserved_prompt_positions = 32,
                                                         .reserved_output_positions = 256,
                                                         .audio_ms_per_position = 80.0,
                                                         .kv_elements_per_position = 2 * 2 * 4 * 1});
  // The prompt as the chat template spells it.
  EXPECT_EQ(m.vocab.decode(m.prompt_prefix.data(), static_cast<int32_t>(m.prompt_prefix.size())),
            "<|im_start|>user\nTranscribe the following: ");
  EXPECT_EQ(m.vocab.decode(m.prompt_suffix.data(), static_cast<int32_t>(m.prompt_suffix.size())),
            "<|im_end|>\n<|im_start|>assistant\n");
  transcribe::testutil::expect_chat_tokens(m.chat, vocab(), false);
}

TEST(CanaryQwenLoad, MaximumAudioLeavesRoomForPromptAndReply) {
  struct Case {
    int32_t positions, hop;
    int64_t ms;
  };
  for (const Case& c : {Case{288, 160, 0}, Case{289, 160, 80}, Case{4096, 160, 304640}, Case{4096, 0, 0},
                        Case{0, 160, 0}}) {
    cq::CanaryQwenHParams hp;
    hp.lm.max_positions = c.positions;
    hp.subsampling_factor = 8;
    hp.fe_hop_length = c.hop;
    hp.fe_sample_rate = 16000;
    EXPECT_EQ(cq::canary_qwen_max_audio_ms(hp), c.ms) << c.positions << " positions, hop " << c.hop;
  }
}

TEST(CanaryQwenWeights, BatchNormFoldsWithAFixedEpsilon) {
  testkit::TempDir dir;
  TinyModel tm;
  std::vector<float> var(8, 0.5f), gamma(8, 2.0f), beta(8, 0.25f), mean(8, 1.0f);
  var[0] = 0.0f;
  gamma[0] = 1.0f;
  tm.tensors["enc.blocks.0.conv.bn.running_var"].values = var;
  tm.tensors["enc.blocks.0.conv.bn.weight"].values = gamma;
  tm.tensors["enc.blocks.0.conv.bn.bias"].values = beta;
  tm.tensors["enc.blocks.0.conv.bn.running_mean"].values = mean;
  Loaded l(tm.write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  std::vector<float> scale(8), shift(8);
  const auto& view = l.m().weights.enc[0].view;
  ggml_backend_tensor_get(view.conv_bn_scale, scale.data(), 0, sizeof(float) * 8);
  ggml_backend_tensor_get(view.conv_bn_shift, shift.data(), 0, sizeof(float) * 8);
  EXPECT_FLOAT_EQ(scale[0], 1.0f / std::sqrt(1e-5f));
  EXPECT_FLOAT_EQ(shift[0], 0.25f - scale[0]);
  EXPECT_FLOAT_EQ(scale[1], 2.0f / std::sqrt(0.5f + 1e-5f));
}

TEST(CanaryQwenWeights, PromotionsAndPackingFollowTheWeightTypes) {
  struct Case {
    const char* what;
    ggml_type conv, linear;
    const char* conv_line;    // null: no such line
    const char* linear_line;
  };
  const Case cases[] = {
      {"F16 convolutions, BF16 linears", GGML_TYPE_F16, GGML_TYPE_BF16,
       "canary_qwen: promoted 3 F16 conv weights to F32",
       "canary_qwen: promoted 19 BF16 linear weights to F32 for CPU backend"},
      {"all F32", GGML_TYPE_F32, GGML_TYPE_F32, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    TinyModel tm(Tiny{.linear_type = c.linear, .conv_type = c.conv});
    LogCapture log;
    Loaded l(tm.write(dir / "m.gguf"));
    ASSERT_EQ(l.status, TRANSCRIBE_OK);
    const cq::CanaryQwenModel& m = l.m();
    EXPECT_EQ(m.promoted_ctx != nullptr, c.conv_line != nullptr);
    EXPECT_EQ(m.linear_promoted_ctx != nullptr, c.linear_line != nullptr);
    EXPECT_EQ(log.contains(TRANSCRIBE_LOG_INFO, "promoted"), c.conv_line != nullptr) << log.all();
    if (c.conv_line != nullptr) { EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_INFO, c.conv_line)) << log.all(); }
    if (c.linear_line != nullptr) { EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_INFO, c.linear_line)) << log.all(); }
    // The graphs read F32 copies and one packed gate/up tensor per layer.
    EXPECT_EQ(m.weights.enc[0].view.conv_pw1.w->type, GGML_TYPE_F32);
    EXPECT_EQ(m.weights.decoder.layers[0].q_w->type, GGML_TYPE_F32);
    ASSERT_NE(m.weights.decoder.layers[0].gate_up_w, nullptr);
    EXPECT_EQ(m.weights.decoder.layers[0].gate_up_w->ne[1], 2 * 8);
  }
}

TEST(CanaryQwenWeights, LinearTypesOutsideTheSetAreRefused) {
  // 256 wide so the block formats can hold a row.
  for (auto [type, want] : {std::pair{GGML_TYPE_Q8_0, TRANSCRIBE_OK}, std::pair{GGML_TYPE_Q2_K, TRANSCRIBE_ERR_GGUF}}) {
    SCOPED_TRACE(ggml_type_name(type));
    testkit::TempDir dir;
    TinyModel tm(Tiny{.hidden = 256, .heads = 4, .kv_heads = 2});
    tm.tensors["dec.blocks.0.attn.q.weight"].type = type;
    transcribe_model* model = nullptr;
    EXPECT_EQ(transcribe_model_load_file(tm.write(dir / "m.gguf").c_str(), nullptr, &model), want);
    transcribe_model_free(model);
  }
}

TEST(CanaryQwenSession, ShortParameterRecordsLeaveTheContextToTheModel) {
  testkit::TempDir dir;
  Loaded l(TinyModel().write(dir / "m.gguf"));
  ASSERT_EQ(l.status, TRANSCRIBE_OK);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_ctx = 500;
  for (auto [size, want] : {std::pair{uint64_t{16}, 0}, std::pair{uint64_t{sizeof sp}, 500}}) {
    sp.struct_size = size;
    transcribe_session* s = nullptr;
    ASSERT_EQ(transcribe_session_init(l.model, &sp, &s), TRANSCRIBE_OK);
    EXPECT_EQ(s->n_ctx, want);
    EXPECT_EQ(static_cast<cq::CanaryQwenSession*>(s)->kv.n_ctx, 2048);
    transcribe_session_free(s);
  }
}

}  // namespace

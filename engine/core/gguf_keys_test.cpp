#include "engine/core/gguf_keys.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/core/engine.h"
#include "engine/core/log_capture_for_tests.h"
#include "engine/core/model_loader.h"
#include "gguf.h"
#include "tests/testkit/gguf_builder.h"
#include "tests/testkit/testkit.h"

namespace {

using transcribe::testing::LogCapture;

// One file holding a key of every type the readers meet.
class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::GgufBuilder b;
    b.arch("x")
        .kv("u32", GGUF_TYPE_UINT32, 7)
        .kv("big_u32", GGUF_TYPE_UINT32, 4000000000.0)
        .kv("i32", GGUF_TYPE_INT32, -5)
        .kv("f32", GGUF_TYPE_FLOAT32, 0.25)
        .kv("flag", GGUF_TYPE_BOOL, 1)
        .kv("u64", GGUF_TYPE_UINT64, 9)
        .str("s", "hello")
        .str_arr("langs", {"en", "de"})
        .str_arr("no_strings", {})
        .arr("ids", GGUF_TYPE_INT32, {1, -2, 3})
        .arr("u32s", GGUF_TYPE_UINT32, {1, 2});
    b.write(dir_ / "k.gguf");
    gguf_init_params ip{true, nullptr};
    ctx_.reset(gguf_init_from_file((dir_ / "k.gguf").c_str(), ip));
    ASSERT_NE(ctx_, nullptr);
  }
  const gguf_context* ctx() const { return ctx_.get(); }

  testkit::TempDir dir_;
  std::unique_ptr<gguf_context, decltype(&gguf_free)> ctx_{nullptr, &gguf_free};
  LogCapture log_;
};

TEST_F(KeysTest, PlainReadersTestTheTypeBeforeTheValue) {
  using namespace transcribe;
  uint32_t u = 99;
  EXPECT_EQ(read_uint32_kv(ctx(), "u32", u), kv_read);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(read_uint32_kv(ctx(), "i32", u), kv_wrong_type);
  EXPECT_EQ(read_uint32_kv(ctx(), "u64", u), kv_wrong_type);
  EXPECT_EQ(read_uint32_kv(ctx(), "missing", u), kv_absent);
  EXPECT_EQ(u, 7u);  // untouched unless read

  float f = 0;
  EXPECT_EQ(read_float32_kv(ctx(), "f32", f), kv_read);
  EXPECT_FLOAT_EQ(f, 0.25f);
  EXPECT_EQ(read_float32_kv(ctx(), "u32", f), kv_wrong_type);

  int32_t id = 0;
  EXPECT_EQ(read_token_id_kv(ctx(), "i32", id), kv_read);
  EXPECT_EQ(id, -5);
  EXPECT_EQ(read_token_id_kv(ctx(), "u32", id), kv_read);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(read_token_id_kv(ctx(), "f32", id), kv_wrong_type);

  std::string s = "old";
  EXPECT_EQ(read_string_kv(ctx(), "s", s), kv_read);
  EXPECT_EQ(s, "hello");
  EXPECT_EQ(read_string_kv(ctx(), "langs", s), kv_wrong_type);
  EXPECT_EQ(read_string_kv(nullptr, "s", s), kv_absent);

  std::vector<std::string> list{"stale"};
  EXPECT_EQ(read_string_array_kv(ctx(), "langs", list), kv_read);
  EXPECT_EQ(list, (std::vector<std::string>{"en", "de"}));
  EXPECT_EQ(read_string_array_kv(ctx(), "ids", list), kv_wrong_type);
  EXPECT_EQ(read_string_array_kv(ctx(), "s", list), kv_wrong_type);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(read_string_array_kv(ctx(), "no_strings", list), kv_read);
  EXPECT_TRUE(list.empty());

  std::vector<int32_t> ints{4};
  EXPECT_EQ(read_int32_array_kv(ctx(), "ids", ints), kv_read);
  EXPECT_EQ(ints, (std::vector<int32_t>{1, -2, 3}));
  EXPECT_EQ(read_int32_array_kv(ctx(), "u32s", ints), kv_wrong_type);
  EXPECT_EQ(ints.size(), 3u);
  EXPECT_TRUE(log_.records().empty());  // plain readers say nothing
}

TEST_F(KeysTest, RequiredAndOptionalReaders) {
  using namespace transcribe;
  int32_t n = 0;
  EXPECT_EQ(read_required_u32_kv(ctx(), "u32", "fam", n), TRANSCRIBE_OK);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(read_required_u32_kv(ctx(), "i32", "fam", n), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "fam: required KV \"i32\" missing or wrong type"));
  // A count that cannot fit the signed out would turn negative: refused.
  EXPECT_EQ(read_required_u32_kv(ctx(), "big_u32", "fam", n), TRANSCRIBE_ERR_GGUF);
  EXPECT_EQ(n, 7);
  float f = 0;
  EXPECT_EQ(read_required_f32_kv(ctx(), "missing", "fam", f), TRANSCRIBE_ERR_GGUF);
  std::string s;
  EXPECT_EQ(read_required_string_kv(ctx(), "s", "fam", s), TRANSCRIBE_OK);

  bool b = false;
  EXPECT_EQ(read_optional_bool_kv(ctx(), "flag", "fam", false, b), TRANSCRIBE_OK);
  EXPECT_TRUE(b);
  EXPECT_EQ(read_optional_bool_kv(ctx(), "missing", "fam", false, b), TRANSCRIBE_OK);
  EXPECT_FALSE(b);
  b = true;
  EXPECT_EQ(read_optional_bool_kv(ctx(), "u32", "fam", false, b), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(b);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "fam: optional KV \"u32\" has wrong type"));
  EXPECT_EQ(read_optional_string_kv(ctx(), "missing", "fam", "dflt", s), TRANSCRIBE_OK);
  EXPECT_EQ(s, "dflt");
  int32_t i = 0;
  EXPECT_EQ(read_optional_int32_kv(ctx(), "i32", "fam", 3, i), TRANSCRIBE_OK);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(read_optional_int32_kv(ctx(), "u32", "fam", 3, i), TRANSCRIBE_ERR_GGUF);
}

// ---- common keys and weight lookup ----

class CommonKeysTest : public ::testing::Test {
 protected:
  std::unique_ptr<gguf_context, decltype(&gguf_free)> open(const testkit::GgufBuilder& b) {
    b.write(dir_ / "c.gguf");
    gguf_init_params ip{true, nullptr};
    return {gguf_init_from_file((dir_ / "c.gguf").c_str(), ip), &gguf_free};
  }
  testkit::TempDir dir_;
};

TEST_F(CommonKeysTest, CapabilityKeysOverrideBuiltInValues) {
  transcribe_capabilities caps{};
  caps.supports_translate = 1;
  testkit::GgufBuilder b;
  b.arch("x").kv("stt.capability.translate", GGUF_TYPE_BOOL, 0).kv("stt.capability.streaming", GGUF_TYPE_BOOL, 1);
  EXPECT_EQ(transcribe::read_capability_kv(open(b).get(), caps), TRANSCRIBE_OK);
  EXPECT_EQ(caps.supports_translate, 0);
  EXPECT_EQ(caps.supports_streaming, 1);
  EXPECT_EQ(caps.supports_language_detect, 0);

  transcribe_capabilities kept{};
  kept.supports_translate = 1;
  testkit::GgufBuilder bad;
  bad.arch("x").kv("stt.capability.translate", GGUF_TYPE_INT32, 0);
  EXPECT_EQ(transcribe::read_capability_kv(open(bad).get(), kept), TRANSCRIBE_ERR_GGUF);
  EXPECT_EQ(transcribe::read_capability_kv(nullptr, kept), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST_F(CommonKeysTest, LanguageLists) {
  transcribe_model m;
  testkit::GgufBuilder b;
  b.arch("x").str_arr("general.languages", {"en", "fr"}).str_arr("stt.translation.pairs", {"en>fr"});
  ASSERT_EQ(transcribe::read_languages_kv(open(b).get(), m), TRANSCRIBE_OK);
  EXPECT_EQ(m.caps.n_languages, 2);
  EXPECT_STREQ(m.caps.languages[1], "fr");
  EXPECT_EQ(m.caps.n_translate_targets, 0);
  EXPECT_EQ(m.caps.translate_targets, nullptr);
  EXPECT_FALSE(m.allows_translation_pair("fr", "en"));

  transcribe_model none;
  testkit::GgufBuilder empty;
  empty.arch("x");
  ASSERT_EQ(transcribe::read_languages_kv(open(empty).get(), none), TRANSCRIBE_OK);
  EXPECT_EQ(none.caps.n_languages, 0);
  EXPECT_EQ(none.caps.languages, nullptr);

  testkit::GgufBuilder wrong;
  wrong.arch("x").str("general.languages", "en");
  EXPECT_EQ(transcribe::read_languages_kv(open(wrong).get(), none), TRANSCRIBE_ERR_GGUF);
}

TEST(FindTensor, TypeAndShapeChecks) {
  ggml_init_params ip{8 * ggml_tensor_overhead(), nullptr, true};
  std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(ip), &ggml_free);
  ggml_set_name(ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 512, 80), "flat");
  ggml_set_name(ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 512, 80, 2), "deep");
  LogCapture log;
  using transcribe::weights::find_tensor;
  const std::vector<ggml_type> f16_or_f32 = {GGML_TYPE_F16, GGML_TYPE_F32};
  EXPECT_NE(find_tensor(ctx.get(), "flat", f16_or_f32, {512, 80}, "o"), nullptr);
  EXPECT_NE(find_tensor(ctx.get(), "flat", f16_or_f32, {512, 80, 1, 1}, "o"), nullptr);

  struct Case {
    const char* name;
    std::vector<ggml_type> types;
    std::vector<int64_t> ne;
    const char* message;
  };
  const Case cases[] = {
      {"nope", f16_or_f32, {1}, "o: missing tensor \"nope\""},
      {"flat", {GGML_TYPE_F32, GGML_TYPE_Q8_0}, {512, 80}, "o: tensor \"flat\" type mismatch: expected one of {f32,q8_0}, got f16"},
      {"flat", f16_or_f32, {1, 2, 3, 4, 5}, "o: bad expected_ne size 5 for \"flat\""},
      {"flat", f16_or_f32, {}, "o: bad expected_ne size 0 for \"flat\""},
      {"flat", f16_or_f32, {80, 512}, "o: tensor \"flat\" shape mismatch: expected ne[0]=80, got 512"},
      {"deep", f16_or_f32, {512, 80}, "o: tensor \"deep\" has unexpected non-1 ne[2]=2 (rank too high)"},
  };
  for (const Case& c : cases) {
    log.clear();
    EXPECT_EQ(find_tensor(ctx.get(), c.name, c.types, c.ne, "o"), nullptr) << c.message;
    const auto recs = log.records();
    ASSERT_EQ(recs.size(), 1u) << c.message;
    EXPECT_EQ(recs[0].second, c.message);
  }
}

}  // namespace

#include "engine/core/tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "engine/core/fence.h"
#include "engine/core/log_capture_for_tests.h"
#include "gguf.h"
#include "tests/testkit/gguf_builder.h"
#include "tests/testkit/testkit.h"

namespace transcribe {
namespace {

using ::testing::ElementsAre;
using Ids = std::vector<int32_t>;

struct GgufFree {
  void operator()(gguf_context* c) const { gguf_free(c); }
};

class TokenizerTest : public ::testing::Test {
 protected:
  // Writes the builder's keys to a GGUF file, opens it metadata-only and loads `tok`.
  transcribe_status load(const testkit::GgufBuilder& b, Tokenizer& tok) {
    const auto path = b.write(dir_ / ("vocab" + std::to_string(files_++) + ".gguf"));
    gguf_init_params params{/*no_alloc=*/true, /*ctx=*/nullptr};
    std::unique_ptr<gguf_context, GgufFree> ctx(gguf_init_from_file(path.c_str(), params));
    EXPECT_NE(ctx, nullptr);
    return tok.load(ctx.get());
  }

  Ids encode(const Tokenizer& tok, const std::string& text, transcribe_status want = TRANSCRIBE_OK) {
    Ids ids = {-42};  // encode must clear what was there
    EXPECT_EQ(tok.encode(text, ids), want) << text << "\n" << log_.all();
    return ids;
  }

  static std::string decode(const Tokenizer& tok, const Ids& ids) {
    return tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
  }

  testkit::TempDir dir_;
  int files_ = 0;
  testing::LogCapture log_;
};

// A byte-level BPE vocabulary: single byte characters, some merged pieces, and merges
// whose ranks decide the order ("Ġ" is the byte character of a space).
testkit::GgufBuilder bpe_vocab(const std::string& pre = "gpt2") {
  testkit::GgufBuilder b;
  b.str("tokenizer.ggml.model", "gpt2")
      .str_arr("tokenizer.ggml.tokens", {"a", "b", "c", "Ġ", "ab", "abc", "Ġa", "aa", "Ã", "©", "Ã©", "<|en|>"})
      .str_arr("tokenizer.ggml.merges", {"a b", "ab c", "Ġ a", "a a", "Ã ©", "b c"});
  if (!pre.empty()) b.str("tokenizer.ggml.pre", pre);
  return b;
}

// ---- loading -----------------------------------------------------------------------

TEST_F(TokenizerTest, LoadsEveryKey) {
  testkit::GgufBuilder b = bpe_vocab();
  b.arr("tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, std::vector<double>(12, 0.5))
      .arr("tokenizer.ggml.token_type", GGUF_TYPE_INT32, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3})
      .kv("tokenizer.ggml.unknown_token_id", GGUF_TYPE_INT32, 2)
      .kv("tokenizer.ggml.bos_token_id", GGUF_TYPE_UINT32, 11)
      .kv("tokenizer.ggml.eos_token_id", GGUF_TYPE_INT32, 10);
  Tokenizer tok;
  ASSERT_EQ(load(b, tok), TRANSCRIBE_OK) << log_.all();
  EXPECT_EQ(tok.model_name(), "gpt2");
  EXPECT_EQ(tok.pre_name(), "gpt2");
  EXPECT_EQ(tok.kind(), Tokenizer::kind_byte_bpe);
  EXPECT_EQ(tok.size(), 12u);
  EXPECT_EQ(tok.scores(), std::vector<float>(12, 0.5f));
  EXPECT_EQ(tok.unknown_id(), 2);
  EXPECT_EQ(tok.bos_id(), 11);
  EXPECT_EQ(tok.eos_id(), 10);
  EXPECT_EQ(tok.blank_id(), -1);
  EXPECT_TRUE(tok.has_encoder());
  EXPECT_TRUE(tok.is_control(11));
  EXPECT_FALSE(tok.is_control(10));
  EXPECT_FALSE(tok.is_control(12));
  EXPECT_FALSE(tok.is_control(-1));
  EXPECT_EQ(tok.token(4), "ab");
  EXPECT_EQ(tok.token(12), "");
  EXPECT_EQ(tok.token(-1), "");
  EXPECT_EQ(tok.find("abc"), 5);
  EXPECT_EQ(tok.find("zzz"), -1);
}

TEST_F(TokenizerTest, KindFollowsTheModelNameAndPreDefaultsToQwen2) {
  struct Case {
    const char* model;
    Tokenizer::Kind kind;
  };
  for (const Case& c : {Case{"gpt2", Tokenizer::kind_byte_bpe}, Case{"char", Tokenizer::kind_raw_bytes},
                        Case{"unigram", Tokenizer::kind_sentencepiece}, Case{"bpe", Tokenizer::kind_sentencepiece}}) {
    testkit::GgufBuilder b;
    b.str("tokenizer.ggml.model", c.model).str_arr("tokenizer.ggml.tokens", {"x"});
    Tokenizer tok;
    ASSERT_EQ(load(b, tok), TRANSCRIBE_OK) << c.model;
    EXPECT_EQ(tok.kind(), c.kind) << c.model;
    EXPECT_EQ(tok.pre_name(), "qwen2") << c.model;
  }
}

TEST_F(TokenizerTest, LoadRefusals) {
  using Bend = std::function<void(testkit::GgufBuilder&)>;
  auto tokens = [](testkit::GgufBuilder& b) { b.str_arr("tokenizer.ggml.tokens", {"a", "b"}); };
  auto gpt2 = [tokens](Bend more) {
    return [tokens, more](testkit::GgufBuilder& b) {
      b.str("tokenizer.ggml.model", "gpt2");
      tokens(b);
      more(b);
    };
  };
  struct Case {
    const char* what;
    Bend build;
    transcribe_status status;
  };
  const Case cases[] = {
      {"no model", tokens, 4},
      {"model not a string", [&](auto& b) { b.kv("tokenizer.ggml.model", GGUF_TYPE_UINT32, 1); tokens(b); }, 4},
      {"unknown model", [&](auto& b) { b.str("tokenizer.ggml.model", "wordpiece"); tokens(b); }, 2},
      {"pre not a string", gpt2([](auto& b) { b.kv("tokenizer.ggml.pre", GGUF_TYPE_INT32, 1); }), 4},
      {"no tokens", [](auto& b) { b.str("tokenizer.ggml.model", "gpt2"); }, 4},
      {"empty tokens", [](auto& b) { b.str("tokenizer.ggml.model", "gpt2").str_arr("tokenizer.ggml.tokens", {}); }, 4},
      {"tokens not strings", [](auto& b) {
         b.str("tokenizer.ggml.model", "gpt2").arr("tokenizer.ggml.tokens", GGUF_TYPE_INT32, {1, 2});
       }, 4},
      {"scores count", gpt2([](auto& b) { b.arr("tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, {0.0}); }), 4},
      {"scores not float32", gpt2([](auto& b) { b.arr("tokenizer.ggml.scores", GGUF_TYPE_INT32, {0, 0}); }), 4},
      {"scores not an array", gpt2([](auto& b) { b.kv("tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, 0); }), 4},
      {"token types count", gpt2([](auto& b) { b.arr("tokenizer.ggml.token_type", GGUF_TYPE_INT32, {1, 1, 1}); }), 4},
      {"token types not int32", gpt2([](auto& b) { b.arr("tokenizer.ggml.token_type", GGUF_TYPE_FLOAT32, {1, 1}); }), 4},
      {"merges not strings", gpt2([](auto& b) { b.arr("tokenizer.ggml.merges", GGUF_TYPE_INT32, {1}); }), 4},
      {"merge of only a leading space", gpt2([](auto& b) { b.str_arr("tokenizer.ggml.merges", {"a b", " ab"}); }), 4},
      {"empty merge", gpt2([](auto& b) { b.str_arr("tokenizer.ggml.merges", {""}); }), 4},
      {"bos id not an integer", gpt2([](auto& b) { b.kv("tokenizer.ggml.bos_token_id", GGUF_TYPE_FLOAT32, 1); }), 4},
      {"blank id not an integer", gpt2([](auto& b) { b.str("tokenizer.ggml.blank_token_id", "1"); }), 4},
  };
  for (const auto& c : cases) {
    testkit::GgufBuilder b;
    c.build(b);
    Tokenizer tok;
    EXPECT_EQ(load(b, tok), c.status) << c.what;
  }
  Tokenizer tok;
  EXPECT_EQ(tok.load(nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST_F(TokenizerTest, MergeWithoutSeparatorNamesItsIndex) {
  testkit::GgufBuilder b;
  b.str("tokenizer.ggml.model", "gpt2")
      .str_arr("tokenizer.ggml.tokens", {"a", "b", "ab"})
      .str_arr("tokenizer.ggml.merges", {"a b", "a b c", "ab"});
  Tokenizer tok;
  EXPECT_EQ(load(b, tok), TRANSCRIBE_ERR_GGUF);
  // "a b c" is fine (split at the first space); the third entry is not.
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "tokenizer.load: merge 2 has no space separator: \"ab\""))
      << log_.all();
}

// ---- byte-level BPE encoding -------------------------------------------------------

TEST_F(TokenizerTest, BpeMergesByRankAndFallsBackPerCharacter) {
  Tokenizer tok;
  ASSERT_EQ(load(bpe_vocab(), tok), TRANSCRIBE_OK);
  // "abc": a+b (rank 0) then ab+c (rank 1). " ab": a+b outranks Ġ+a, and Ġ+ab is no merge.
  EXPECT_THAT(encode(tok, "abc ab"), ElementsAre(5, 3, 4));
  // Three equal symbols: the left pair merges first.
  EXPECT_THAT(encode(tok, "aaa"), ElementsAre(7, 0));
  // "bc" merges but is no piece, so its characters are looked up one by one.
  EXPECT_THAT(encode(tok, "bc"), ElementsAre(1, 2));
  // A two-byte character is two byte characters, joined by a merge.
  EXPECT_THAT(encode(tok, "\xC3\xA9"), ElementsAre(10));
  EXPECT_EQ(decode(tok, {10}), "\xC3\xA9");
  EXPECT_THAT(encode(tok, ""), ElementsAre());
}

TEST_F(TokenizerTest, SpecialPiecesAreNeverMatchedInText) {
  Tokenizer tok;
  ASSERT_EQ(load(bpe_vocab(), tok), TRANSCRIBE_OK);
  tok.add_special_piece("<|en|>", 11);
  // The text is split into byte characters, none of which is in this vocabulary.
  encode(tok, "<|en|>", TRANSCRIBE_ERR_GGUF);
  EXPECT_EQ(tok.find("<|en|>"), 11);
}

TEST_F(TokenizerTest, BpeFailureKeepsTheEarlierPiecesAndNamesTheCharacter) {
  Tokenizer tok;
  ASSERT_EQ(load(bpe_vocab(), tok), TRANSCRIBE_OK);
  // "ab" encodes; " az" fails at "z", and the "Ġa" before it in the same piece is dropped.
  EXPECT_THAT(encode(tok, "ab az", TRANSCRIBE_ERR_GGUF), ElementsAre(4));
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"z\")"));
}

TEST_F(TokenizerTest, PreTokenizerIsChosenByName) {
  struct Case {
    const char* pre;
    Ids ids;
    bool warns;
  };
  const Case cases[] = {
      {"gpt2", {9}, false},              // the whole run of digits is one piece
      {"granite", {5, 8}, false},        // "123" and "45"
      {"qwen2", {0, 1, 2, 3, 4}, false}, // one digit per piece
      {"", {0, 1, 2, 3, 4}, false},
      {"llama-bpe", {0, 1, 2, 3, 4}, true},
  };
  for (const auto& c : cases) {
    testkit::GgufBuilder b;
    b.str("tokenizer.ggml.model", "gpt2")
        .str("tokenizer.ggml.pre", c.pre)
        .str_arr("tokenizer.ggml.tokens", {"1", "2", "3", "4", "5", "123", "12", "1234", "45", "12345"})
        .str_arr("tokenizer.ggml.merges", {"1 2", "12 3", "4 5", "123 4", "1234 5", "123 45"});
    Tokenizer tok;
    ASSERT_EQ(load(b, tok), TRANSCRIBE_OK);
    log_.clear();
    EXPECT_EQ(encode(tok, "12345"), c.ids) << c.pre;
    EXPECT_EQ(log_.contains(TRANSCRIBE_LOG_WARN,
                            std::string("tokenizer.encode: unknown tokenizer.ggml.pre \"") + c.pre +
                                "\"; falling back to qwen2"),
              c.warns)
        << c.pre;
  }
}

TEST_F(TokenizerTest, VocabulariesThatCannotEncode) {
  // A byte-level vocabulary without merges is a broken file; a sentencepiece one has no
  // encoder at all.
  struct Case {
    const char* model;
    transcribe_status encode_status;
  };
  for (const Case& c : {Case{"gpt2", TRANSCRIBE_ERR_GGUF}, Case{"unigram", TRANSCRIBE_ERR_NOT_IMPLEMENTED}}) {
    SCOPED_TRACE(c.model);
    testkit::GgufBuilder b;
    b.str("tokenizer.ggml.model", c.model).str_arr("tokenizer.ggml.tokens", {"a"});
    Tokenizer tok;
    ASSERT_EQ(load(b, tok), TRANSCRIBE_OK);
    EXPECT_FALSE(tok.has_encoder());
    encode(tok, "a", c.encode_status);
  }
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR,
                            "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode "
                            "unavailable"));

  Tokenizer fresh;
  EXPECT_FALSE(fresh.has_encoder());
  encode(fresh, "a", TRANSCRIBE_ERR_NOT_IMPLEMENTED);
}

TEST_F(TokenizerTest, MalformedTextIsStoppedByTheEngineFence) {
  Tokenizer tok;
  ASSERT_EQ(load(bpe_vocab(), tok), TRANSCRIBE_OK);
  Ids ids;
  const transcribe_status status = guarded("transcribe_run", [&] { return tok.encode("\xC3\x28", ids); });
  EXPECT_EQ(status, TRANSCRIBE_ERR_BACKEND);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR,
                            "transcribe_run: caught backend exception: transcribe::unicode: malformed UTF-8 (2-byte)"))
      << log_.all();
}

// ---- raw-byte vocabularies ---------------------------------------------------------

TEST_F(TokenizerTest, RawBytesMergeInIdOrder) {
  struct Case {
    std::vector<std::string> pieces;
    std::string text;
    transcribe_status status;
    Ids ids;
  };
  const Case cases[] = {
      {{"a", "b", "ab"}, "ab", 0, {2}},
      {{"a", "b"}, "ab", 0, {0, 1}},
      {{"a"}, "ab", 4, {}},
      // "bc" (id 3) outranks "ab" (id 4); "abc" is no piece, so a + bc stay apart.
      {{"a", "b", "c", "bc", "ab"}, "abc", 0, {0, 3}},
      // The earlier piece "ab" stays when " c" fails on the space.
      {{"a", "b", "c"}, "ab c", 4, {0, 1}},
      {{"a", "b", " ", " ab", "ab"}, "ab ab", 0, {4, 3}},
      {{"x"}, "", 0, {}},
  };
  for (const auto& c : cases) {
    Tokenizer tok;
    ASSERT_EQ(tok.load_decode_only_raw_bytes(c.pieces, {}), TRANSCRIBE_OK);
    EXPECT_EQ(encode(tok, c.text, c.status), c.ids) << c.text;
  }
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte 0x62 not in vocab"));
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR, "tokenizer.encode: byte 0x20 not in vocab"));
}

TEST_F(TokenizerTest, RawBytesFromAFileNeedTheGpt2PreTokenizer) {
  testkit::GgufBuilder without_pre;
  without_pre.str("tokenizer.ggml.model", "char").str_arr("tokenizer.ggml.tokens", {"a", "b"});
  Tokenizer tok;
  ASSERT_EQ(load(without_pre, tok), TRANSCRIBE_OK);
  EXPECT_TRUE(tok.has_encoder());
  encode(tok, "ab", TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log_.contains(TRANSCRIBE_LOG_ERROR,
                            "tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab"));

  testkit::GgufBuilder with_pre = without_pre;
  with_pre.str("tokenizer.ggml.pre", "gpt2");
  Tokenizer ok;
  ASSERT_EQ(load(with_pre, ok), TRANSCRIBE_OK);
  EXPECT_THAT(encode(ok, "ab"), ElementsAre(0, 1));
}

TEST_F(TokenizerTest, DecodeOnlyVocabulary) {
  Tokenizer tok;
  ASSERT_EQ(load(bpe_vocab(), tok), TRANSCRIBE_OK);
  tok.add_special_piece("<|special|>", 3);

  EXPECT_EQ(tok.load_decode_only_raw_bytes({}, {}), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(tok.kind(), Tokenizer::kind_byte_bpe) << "an empty list changes nothing";
  EXPECT_EQ(tok.size(), 12u);

  ASSERT_EQ(tok.load_decode_only_raw_bytes({"hel", "lo", std::string("\xFF", 1), "hel"}, {0, 1, 2, 3}),
            TRANSCRIBE_OK);
  EXPECT_EQ(tok.kind(), Tokenizer::kind_raw_bytes);
  EXPECT_EQ(tok.model_name(), "");
  EXPECT_EQ(tok.pre_name(), "");
  EXPECT_TRUE(tok.has_encoder());
  EXPECT_EQ(tok.find("<|special|>"), -1) << "special pieces are dropped";
  EXPECT_EQ(tok.find("ab"), -1);
  EXPECT_EQ(tok.find("hel"), 0) << "the lower id of a repeated piece";
  for (int32_t id = 0; id < 4; ++id) EXPECT_FALSE(tok.is_control(id));
  EXPECT_EQ(tok.unknown_id(), 0);
  EXPECT_EQ(tok.bos_id(), 1);
  EXPECT_EQ(tok.eos_id(), 2);
  EXPECT_EQ(tok.blank_id(), 3);
  // Raw pieces are concatenated as they are, bytes that are no UTF-8 included.
  EXPECT_EQ(decode(tok, {0, 1, 2, 3}), "hello\xFFhel");
}

// ---- decoding ----------------------------------------------------------------------

TEST_F(TokenizerTest, DecodeByKind) {
  testkit::GgufBuilder sp;
  sp.str("tokenizer.ggml.model", "unigram")
      .str_arr("tokenizer.ggml.tokens", {"<0x41>", "<0x4G>", "\xE2\x96\x81hello", "a\xE2\x96\x81" "b", "<0x0a>",
                                         "<0x41", "<0x410>", "\xE2\x96"});
  Tokenizer pieces;
  ASSERT_EQ(load(sp, pieces), TRANSCRIBE_OK);
  EXPECT_EQ(decode(pieces, {0}), "A");
  EXPECT_EQ(decode(pieces, {1}), "<0x4G>");
  EXPECT_EQ(decode(pieces, {2}), " hello");
  EXPECT_EQ(decode(pieces, {3}), "a b");
  EXPECT_EQ(decode(pieces, {4}), "\n");
  EXPECT_EQ(decode(pieces, {5, 6}), "<0x41<0x410>");
  EXPECT_EQ(decode(pieces, {7}), "\xE2\x96") << "a cut-off space mark is copied as is";

  testkit::GgufBuilder bl;
  bl.str("tokenizer.ggml.model", "gpt2")
      .str_arr("tokenizer.ggml.tokens", {"\xC4\xA0hello", "\xE2\x82\xAC", "\xC4\x8A", "\xC3\x83\xC2\xA9", "\xC5\x83"})
      .str_arr("tokenizer.ggml.merges", {"a b"});
  Tokenizer bpe;
  ASSERT_EQ(load(bl, bpe), TRANSCRIBE_OK);
  EXPECT_EQ(decode(bpe, {0}), " hello");
  EXPECT_EQ(decode(bpe, {1}), "\xE2\x82\xAC") << "a character outside the byte table keeps its UTF-8";
  EXPECT_EQ(decode(bpe, {2, 3, 4}), "\n\xC3\xA9\xAD");
}

TEST_F(TokenizerTest, DecodeSkipsWhatIsOutOfRange) {
  Tokenizer tok;
  ASSERT_EQ(load(bpe_vocab(), tok), TRANSCRIBE_OK);
  EXPECT_EQ(decode(tok, {-1, 4, 12, 1 << 30, 2, -7}), "abc");
  EXPECT_EQ(decode(tok, {11}), "<|en|>") << "special pieces are rendered";
  const int32_t one = 4;
  EXPECT_EQ(tok.decode(&one, 0), "");
  EXPECT_EQ(tok.decode(&one, -3), "");
  EXPECT_EQ(tok.decode(nullptr, 5), "");
}

TEST_F(TokenizerTest, RepeatedAndSpecialPieces) {
  testkit::GgufBuilder b;
  b.str("tokenizer.ggml.model", "unigram").str_arr("tokenizer.ggml.tokens", {"x", "dup", "y", "dup"});
  Tokenizer tok;
  ASSERT_EQ(load(b, tok), TRANSCRIBE_OK);
  EXPECT_EQ(tok.find("dup"), 1);
  EXPECT_EQ(decode(tok, {1}), decode(tok, {3}));

  tok.add_special_piece("x", 9);  // a regular piece wins over a special one
  EXPECT_EQ(tok.find("x"), 0);
  tok.add_special_piece("<|nospeech|>", 7);
  tok.add_special_piece("<|nospeech|>", 8);  // the last registration wins
  EXPECT_EQ(tok.find("<|nospeech|>"), 8);
}

}  // namespace
}  // namespace transcribe

#include "polish/polish_protocol.h"

#include <map>

#include <gtest/gtest.h>

namespace polish::polish_protocol {
namespace {

TEST(PolishRequestWire, KeysInOrderTopicNullAndOptionalKeysOnlyWhenPresent) {
  auto r = PolishRequest::polish(7, "email", "casual", 43, 1200, "hi \"you\"\\ \n\t\x01 caf\xc3\xa9");
  EXPECT_EQ(*r.to_json(),
            R"({"id":7,"kind":"polish","mode":"email","style":"casual","max_out":43,"deadline_ms":1200,)"
            R"("text":"hi \"you\"\\ \n\t\u0001 café","topic":null})");

  r.topic = "the last words";
  r.grammar = "root ::= \"x\"";
  r.preferences = {"no emoji"};
  r.samples = {"Dear all"};
  r.rules = "short";
  r.instruction = "make it formal";
  EXPECT_EQ(*r.to_json(),
            R"({"id":7,"kind":"polish","mode":"email","style":"casual","max_out":43,"deadline_ms":1200,)"
            R"("text":"hi \"you\"\\ \n\t\u0001 café","topic":"the last words","grammar":"root ::= \"x\"",)"
            R"("preferences":["no emoji"],"samples":["Dear all"],"rules":"short","instruction":"make it formal"})");
}

TEST(PolishRequestWire, BuildersFillTheirFixedFields) {
  EXPECT_EQ(*PolishRequest::count_tokens(3, kCountTokensDeadlineMs, "abc").to_json(),
            R"({"id":3,"kind":"count_tokens","mode":"","style":"default","max_out":0,"deadline_ms":5000,)"
            R"("text":"abc","topic":null})");
  const auto s = PolishRequest::summarize(4, "map", 300, 9000, "t", std::string("root ::= x"));
  EXPECT_EQ(s.kind, "summarize");
  EXPECT_EQ(s.style, "default");
  EXPECT_EQ(s.grammar, "root ::= x");
  EXPECT_FALSE(PolishRequest::summarize(4, "map", 300, 9000, "t", std::nullopt).grammar);
  const auto d = PolishRequest::derive_preference(5, 800, "say hello", "root ::= y");
  EXPECT_EQ(d.max_out, 96u);
  EXPECT_EQ(d.mode, "");
  EXPECT_EQ(d.grammar, "root ::= y");
}

TEST(PolishRequestWire, InvalidUtf8FailsAndARequestRoundTrips) {
  EXPECT_FALSE(PolishRequest::polish(1, "plain", "default", 1, 1, "bad \xff").to_json());
  auto r = PolishRequest::polish(9, "notes", "formal", 50, 300, "some words here");
  r.preferences = {"a", "b"};
  r.instruction = "x";
  const auto back = parse_request(*r.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  const auto bad = parse_request(R"({"id":12,"kind":"polish","text":5})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().id, 12u);
  EXPECT_FALSE(parse_request("nonsense").error().id);
}

TEST(PolishResponseParse, MatchesOnlyTheAwaitedIdAndAWholeObject) {
  struct Case {
    const char* line;
    bool parses;
  };
  const Case cases[] = {
      {R"({"id":5,"ok":true,"text":"Hi."})", true},
      {R"(  {"ok":false,"id":5,"err":"deadline","extra":[1,2]}  )", true},
      {R"({"id":5,"ok":true,"text":null,"tokens":null})", true},
      {R"({"id":4,"ok":true,"text":"Hi."})", false},  // another request's answer
      {R"({"id":5,"ok":true} trailing)", false},
      {R"({"id":5,"ok":true}{"id":5,"ok":true})", false},
      {R"({"id":5})", false},
      {R"({"ok":true})", false},
      {R"({"id":-5,"ok":true})", false},
      {R"({"id":5.0,"ok":true})", false},
      {R"({"id":5,"ok":"yes"})", false},
      {R"({"id":5,"ok":true,"tokens":4294967296})", false},
      {R"({"id":5,"ok":true,"text":3})", false},
      {R"([{"id":5,"ok":true}])", false},
      {"", false},
      {"polish sidecar ready", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_response_for(c.line, 5).has_value(), c.parses) << c.line;
}

TEST(PolishResponseParse, IntoTextKeepsTheTextAsSentButNotABlankOne) {
  EXPECT_EQ(parse_response_for(R"({"id":5,"ok":true,"text":"  ","x":1})", 5)->into_text(), std::nullopt);
  EXPECT_EQ(parse_response_for(R"({"id":5,"ok":true,"text":"word "})", 5)->into_text(), "word ");
  EXPECT_EQ(parse_response_for(R"({"id":5,"ok":false,"text":"word"})", 5)->into_text(), std::nullopt);
  EXPECT_EQ(parse_response_for(R"({"id":5,"ok":true})", 5)->into_text(), std::nullopt);
}

TEST(PolishResponseParse, TokenCountFromTokensOrADecimalText) {
  const std::map<std::string, std::optional<std::uint32_t>> cases = {
      {R"({"id":1,"ok":true,"tokens":12,"text":"99"})", 12},
      {R"({"id":1,"ok":true,"text":" +42 "})", 42},
      {R"({"id":1,"ok":true,"text":"42"})", 42},
      {R"({"id":1,"ok":true,"text":"-1"})", std::nullopt},
      {R"({"id":1,"ok":true,"text":"4294967296"})", std::nullopt},
      {R"({"id":1,"ok":true,"text":"12 tokens"})", std::nullopt},
      {R"({"id":1,"ok":true,"text":"++1"})", std::nullopt},
      {R"({"id":1,"ok":false,"tokens":3})", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(parse_response_for(line, 1)->token_count(), want) << line;
}

TEST(PolishReadyParse, NeedsAllThreeKeysAndTypeReady) {
  EXPECT_EQ(parse_ready(R"({"version":"1","model_loaded":true,"type":"ready"})"), (PolishReady{"1", true}));
  EXPECT_EQ(parse_ready(R"( {"type":"ready","version":"x","model_loaded":false} )"), (PolishReady{"x", false}));
  for (const char* line : {R"({"type":"hello","version":"1","model_loaded":true})",
                           R"({"type":"ready","model_loaded":true})", R"({"type":"ready","version":"1"})",
                           R"({"type":"ready","version":1,"model_loaded":true})", R"({"id":1,"ok":true})", "ready"})
    EXPECT_FALSE(parse_ready(line)) << line;
}

// Counts one token per byte, failing on any text holding "!".
struct ByteCounter final : TokenCounter {
  int calls = 0;
  std::expected<std::uint64_t, std::string> count_tokens(std::string_view text) override {
    ++calls;
    if (text.find('!') != std::string_view::npos) return std::unexpected(std::string("refused"));
    return text.size();
  }
};

TEST(FitToBudget, WholeLinesWithAMarkerElseCharacters) {
  ByteCounter c;
  struct Case {
    std::string text;
    std::uint64_t budget;
    std::uint64_t overhead;
    Fitted want;
  };
  const Case cases[] = {
      {"", 0, 0, {"", false}},
      {"a", 0, 0, {"", true}},
      {"short", 10, 0, {"short", false}},
      {"short", 6, 1, {"short", false}},
      {"short", 5, 1, {"shor", true}},
      {"one\ntwo\nthree", 8, 0, {"one\ntwo\n[truncated]", true}},
      {"one\r\ntwo\r\nthree\n", 8, 0, {"one\ntwo\n[truncated]", true}},
      {"a long single line", 6, 0, {"a long", true}},
      {"caf\xc3\xa9 au lait", 4, 0, {"caf", true}},  // never half a character
      {"caf\xc3\xa9 au lait", 5, 0, {"caf\xc3\xa9", true}},
      {"!", 100, 0, {"", true}},  // a failed count never fits
  };
  for (const auto& k : cases) EXPECT_EQ(fit_to_budget(k.text, k.budget, c, k.overhead), k.want) << k.text;
}

}  // namespace
}  // namespace polish::polish_protocol

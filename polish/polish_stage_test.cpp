#include "polish/polish_stage.h"

#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "base/text.h"
#include "models/catalog.h"
#include "polish/polish_checks.h"
#include "tests/testkit/testkit.h"

namespace polish {
namespace {

using platform::focus::DictationMode;
using polish_protocol::PolishRequest;

// A client that answers through a function and remembers what it was asked.
struct ScriptClient final : PolishClient {
  std::function<std::expected<std::string, std::string>(const PolishRequest&)> answer = [](const PolishRequest& r) {
    return std::expected<std::string, std::string>(r.text);
  };
  std::vector<PolishRequest> seen;
  std::expected<std::string, std::string> rewrite(const PolishRequest& r) override {
    seen.push_back(r);
    return answer(r);
  }
};

PolishConfig config() {
  PolishConfig c;
  c.model = "qwen2.5-1.5b-instruct-q4_k_m";
  c.deadline_ms = 5000;
  return c;
}

std::string words(std::size_t n, std::string_view stem = "word") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i ? " " : "") + std::string(stem) + std::to_string(i);
  return s;
}

std::vector<std::optional<std::string>> reasons(const PolishOutcome& o) {
  std::vector<std::optional<std::string>> out;
  for (const auto& c : o.chunks) out.push_back(c.skip);
  return out;
}

std::uint64_t skip_count(std::string_view reason) {
  for (const auto& [r, n] : polish_skip_counts())
    if (r == reason) return n;
  return 0;
}

TEST(PolishStage, EligibilityAndTheOutputBudget) {
  const auto c = config();
  EXPECT_FALSE(build_chunk_request(words(3), DictationMode::Plain, c, std::nullopt));
  EXPECT_FALSE(build_chunk_request(words(161), DictationMode::Plain, c, std::nullopt));
  EXPECT_FALSE(build_chunk_request(words(10), DictationMode::Code, c, std::nullopt));
  auto blank = c;
  blank.model = "  ";
  EXPECT_FALSE(build_chunk_request(words(10), DictationMode::Plain, blank, std::nullopt));
  for (auto [w, want] : {std::pair{4, 33}, {10, 43}, {160, 316}})
    EXPECT_EQ(build_chunk_request(words(w), DictationMode::Plain, c, std::nullopt)->max_out, std::uint32_t(want)) << w;
}

TEST(PolishStage, RequestCarriesModeStyleContextAndStyleExtras) {
  auto c = config();
  c.style = storage::polish_style::Style::VeryCasual;
  c.deadline_ms = 700;
  c.preferences = {"no emoji", "NO EMOJI", " "};
  c.profile.samples = {"Hi all, quick one."};
  c.profile.custom_rules = "Short sentences.";
  c.instruction = "  make it shorter ";
  const auto r = build_chunk_request(words(10), DictationMode::Email, c, std::string_view("  the end before "));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "polish");
  EXPECT_EQ(r->mode, "email");
  EXPECT_EQ(r->style, "very casual");
  EXPECT_EQ(r->deadline_ms, 700u);
  EXPECT_EQ(r->topic, "the end before");
  EXPECT_EQ(r->preferences, std::vector<std::string>{"no emoji"});
  EXPECT_EQ(r->samples, c.profile.samples);
  EXPECT_EQ(r->rules, "Short sentences.");
  EXPECT_EQ(r->instruction, "make it shorter");
  EXPECT_FALSE(build_chunk_request(words(10), DictationMode::Email, c, std::string_view(" "))->topic);
  const auto next = build_chunk_request(words(10), DictationMode::Email, c, std::nullopt);
  EXPECT_GT(next->id, r->id);
}

TEST(PolishStage, ShortTextIsNotEligibleAndComesBackUnchanged) {
  ScriptClient client;
  const auto out = polish_stage_chunked("one two three", DictationMode::Plain, config(), client);
  EXPECT_EQ(out.text, "one two three");
  EXPECT_EQ(reasons(out), (std::vector<std::optional<std::string>>{"not_eligible"}));
  EXPECT_TRUE(client.seen.empty());
}

TEST(PolishStage, WhiteSpaceAroundAndBetweenChunksComesBackByteForByte) {
  ScriptClient client;
  client.answer = [](const PolishRequest& r) { return std::expected<std::string, std::string>("  " + r.text + ".\n"); };
  const std::string text = "\n\n  one two three four five \t\n\n\n";
  const auto out = polish_stage_chunked(text, DictationMode::Plain, config(), client);
  EXPECT_EQ(out.text, "\n\n  one two three four five. \t\n\n\n");
  ASSERT_EQ(client.seen.size(), 1u);
  EXPECT_EQ(client.seen[0].text, "one two three four five");  // no surrounding white space sent
}

TEST(PolishStage, OnlyFortyChunksAreSentPerCall) {
  ScriptClient client;
  std::string text;
  for (int i = 0; i < 45; ++i) text += (i ? "\n\n" : "") + words(100, "p" + std::to_string(i) + "w");
  const auto out = polish_stage_chunked(text, DictationMode::Plain, config(), client);
  ASSERT_EQ(out.chunks.size(), 45u);
  EXPECT_EQ(client.seen.size(), 40u);
  for (std::size_t i = 0; i < 45; ++i) {
    EXPECT_EQ(out.chunks[i].index, i);
    EXPECT_EQ(out.chunks[i].words, 100u);
    EXPECT_EQ(out.chunks[i].skip, i < 40 ? std::nullopt : std::optional<std::string>("chunk_ceiling")) << i;
  }
  // The context of each request is the end of the text before it.
  EXPECT_FALSE(client.seen[0].topic);
  EXPECT_EQ(client.seen[1].topic, words(100, "p0w").substr(words(76, "p0w").size() + 1));
}

TEST(PolishStage, ARejectedRewriteKeepsItsTextAndTheRuleIsCounted) {
  base::logging::ScopedCapture capture;
  ScriptClient client;
  client.answer = [](const PolishRequest& r) { return std::expected<std::string, std::string>("Sure, " + r.text); };
  const auto before = skip_count("v6_preamble");
  const std::string text = "please book the room for the design review";
  const auto out = polish_stage_chunked(text, DictationMode::Plain, config(), client);
  EXPECT_EQ(out.text, text);
  EXPECT_EQ(reasons(out), (std::vector<std::optional<std::string>>{"validator"}));
  EXPECT_EQ(skip_count("v6_preamble"), before + 1);
  log_polish_skip_counts();
  EXPECT_TRUE(capture.contains("polish-skips: "));
  EXPECT_TRUE(capture.contains(fmt::format("v6_preamble={}", before + 1)));
  EXPECT_TRUE(capture.contains("polish rejected: v6_preamble"));
}

TEST(PolishStage, NoSidecarStopsContactingTheClientForTheRestOfTheCall) {
  ScriptClient client;
  client.answer = [](const PolishRequest&) { return std::unexpected(std::string("no_sidecar")); };
  const auto before = skip_count("no_sidecar");
  const auto text = words(100, "a") + "\n\n" + words(100, "b") + "\n\n" + words(100, "c");
  const auto out = polish_stage_chunked(text, DictationMode::Plain, config(), client);
  EXPECT_EQ(client.seen.size(), 1u);
  EXPECT_EQ(reasons(out), (std::vector<std::optional<std::string>>(3, "no_sidecar")));
  EXPECT_EQ(skip_count("no_sidecar"), before + 1);  // the latch notes nothing
  EXPECT_EQ(out.text, text);
}

TEST(PolishStage, ClientFailuresBecomeReasons) {
  struct Case {
    std::function<std::expected<std::string, std::string>(const PolishRequest&)> answer;
    std::uint64_t deadline_ms;
    const char* want;
  };
  const Case cases[] = {
      {[](const PolishRequest&) -> std::expected<std::string, std::string> { throw std::runtime_error("bug"); }, 5000,
       "client_panic"},
      {[](const PolishRequest&) { return std::expected<std::string, std::string>(std::unexpected("max_out")); }, 5000,
       "max_out"},
      {[](const PolishRequest& r) {
         std::this_thread::sleep_for(std::chrono::milliseconds(30));
         return std::expected<std::string, std::string>(r.text);
       },
       5, "deadline"},
  };
  for (const auto& c : cases) {
    ScriptClient client;
    client.answer = c.answer;
    auto cfg = config();
    cfg.deadline_ms = c.deadline_ms;
    const auto out = polish_stage_chunked("keep this exact text please", DictationMode::Plain, cfg, client);
    EXPECT_EQ(out.text, "keep this exact text please");
    EXPECT_EQ(reasons(out), (std::vector<std::optional<std::string>>{c.want}));
  }
}

TEST(PolishLlmResult, NoModelUnknownAndTheFirstChunksReason) {
  EXPECT_EQ(polish_llm_result("one two three four five", DictationMode::Plain, PolishConfig{}),
            std::unexpected(std::string("no_model")));

  // A present model file: a file of the catalog's exact size under the data root.
  testkit::TempDir root;
  testkit::ScopedEnv env("MURMEL_DATA_DIR", root.path().c_str());
  const auto* model = models::find_polish_model("qwen2.5-1.5b-instruct-q4_k_m");
  ASSERT_TRUE(model);
  std::filesystem::create_directories(root.path() / "models");
  {
    std::ofstream(root.path() / "models" / model->file.filename);
  }
  std::filesystem::resize_file(root.path() / "models" / model->file.filename, model->file.size_bytes);
  const auto c = config();
  ASSERT_TRUE(installed_client(c));
  EXPECT_EQ(polish_llm_result("", DictationMode::Plain, c), std::unexpected(std::string("unknown")));
  EXPECT_EQ(polish_llm_result("one two three", DictationMode::Plain, c), std::unexpected(std::string("not_eligible")));
}

}  // namespace
}  // namespace polish

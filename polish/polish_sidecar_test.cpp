// The real sidecar program on a tiny model written here: its ready line, one answer
// per request id, token counts, grammar-bound answers, and its behaviour through the pool.
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "polish/polish_pool.h"
#include "polish/polish_protocol.h"
#include "polish/tiny_llama_testutil.h"
#include "tests/testkit/testkit.h"

namespace polish {
namespace {

namespace fs = std::filesystem;
using polish_protocol::PolishRequest;

#ifdef MURMEL_POLISH_SIDECAR
const fs::path kSidecar = MURMEL_POLISH_SIDECAR;

struct SidecarRun {
  std::vector<std::string> lines;
  std::string err;
  int exit_code = -1;
};

// Runs the sidecar with these request lines as its whole input, so it ends at its end.
SidecarRun run_sidecar(const fs::path& model, const std::vector<std::string>& requests, const fs::path& dir) {
  const auto input = dir / "requests.jsonl";
  {
    std::ofstream in(input);
    for (const auto& r : requests) in << r << "\n";
  }
  const auto r = testkit::run_process(
      {"/bin/sh", "-c", fmt::format("exec '{}' --model '{}' < '{}'", kSidecar.string(), model.string(), input.string())},
      {}, 120);
  SidecarRun out;
  std::istringstream s(r.out);
  for (std::string line; std::getline(s, line);) out.lines.push_back(line);
  out.err = r.err;
  out.exit_code = r.exit_code;
  return out;
}

TEST(PolishSidecar, AnswersEveryRequestByIdOnTheTinyModel) {
  testkit::TempDir dir;
  const auto model = polish_testing::write_tiny_llama(dir.path() / "tiny.gguf");
  const std::string secret = "my bank password is hunter2 and the meeting is at noon";
  auto polish = PolishRequest::polish(11, "email", "formal", 12, 20000, secret);
  polish.topic = "earlier words";
  const auto yes_no = PolishRequest::summarize(12, "headline", 8, 20000, "is it?", std::string("root ::= \"yes\" | \"no\""));
  const auto count = PolishRequest::count_tokens(13, 5000, "hello there");
  const auto capped = PolishRequest::summarize(14, "map", 3, 20000, "long meeting", std::nullopt);
  const auto late = PolishRequest::polish(15, "plain", "default", 200, 1, secret);
  const auto bad_grammar = PolishRequest::summarize(16, "map", 8, 20000, "x", std::string("root ::= ("));
  const auto run = run_sidecar(model,
                               {*polish.to_json(), *yes_no.to_json(), *count.to_json(), "{\"id\":99,\"kind\":7}",
                                "garbage without id", *capped.to_json(), *late.to_json(), *bad_grammar.to_json()},
                               dir.path());
  EXPECT_EQ(run.exit_code, 0);  // its input closed
  ASSERT_EQ(run.lines.size(), 8u) << run.err;
  const auto ready = polish_protocol::parse_ready(run.lines[0]);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->model_loaded);

  const auto r11 = polish_protocol::parse_response_for(run.lines[1], 11);
  ASSERT_TRUE(r11) << run.lines[1];
  EXPECT_TRUE(r11->out_tokens);
  if (r11->ok) {
    EXPECT_TRUE(r11->text);
  } else {
    EXPECT_EQ(r11->err, "max_out");  // random weights rarely stop on their own
  }

  const auto r12 = polish_protocol::parse_response_for(run.lines[2], 12);
  ASSERT_TRUE(r12 && r12->ok) << run.lines[2];
  EXPECT_TRUE(r12->text == "yes" || r12->text == "no") << *r12->text;

  const auto r13 = polish_protocol::parse_response_for(run.lines[3], 13);
  ASSERT_TRUE(r13 && r13->ok) << run.lines[3];
  ASSERT_TRUE(r13->tokens);
  EXPECT_GT(*r13->tokens, 0u);
  EXPECT_EQ(r13->token_count(), r13->tokens);

  const auto r99 = polish_protocol::parse_response_for(run.lines[4], 99);
  ASSERT_TRUE(r99);
  EXPECT_FALSE(r99->ok);

  const auto r14 = polish_protocol::parse_response_for(run.lines[5], 14);
  ASSERT_TRUE(r14 && r14->ok) << run.lines[5];
  EXPECT_EQ(r14->out_capped, true);
  EXPECT_EQ(r14->out_tokens, 3u);

  const auto r15 = polish_protocol::parse_response_for(run.lines[6], 15);
  ASSERT_TRUE(r15) << run.lines[6];
  EXPECT_EQ(r15->err, "deadline");

  const auto r16 = polish_protocol::parse_response_for(run.lines[7], 16);
  ASSERT_TRUE(r16) << run.lines[7];
  EXPECT_EQ(r16->err, "grammar");

  EXPECT_EQ(run.err.find("hunter2"), std::string::npos);  // dictated text stays off standard error
}

TEST(PolishSidecar, AFileThatIsNotAModelIsReportedNotLoadedAndStillAnswered) {
  testkit::TempDir dir;
  testkit::write_text(dir.path() / "junk.gguf", "not a model");
  const auto run = run_sidecar(dir.path() / "junk.gguf", {*PolishRequest::count_tokens(3, 5000, "x").to_json()},
                               dir.path());
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_EQ(polish_protocol::parse_ready(run.lines[0]), (polish_protocol::PolishReady{"1", false}));
  const auto r = polish_protocol::parse_response_for(run.lines[1], 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->err, "not_loaded");
}

TEST(PolishSidecar, ThePoolDrivesTheRealSidecar) {
  testkit::TempDir dir;
  const auto model = polish_testing::write_tiny_llama(dir.path() / "tiny.gguf");
  Pool p;
  p.set_spawner([](const fs::path& m) { return SidecarCommand{kSidecar, {"--model", m.string()}}; });
  auto ask = [&](std::uint64_t id) {
    return p.rewrite(model, PolishRequest::summarize(id, "headline", 8, 20000, "ok?", std::string("root ::= \"yes\" | \"no\"")));
  };
  EXPECT_EQ(ask(1), std::unexpected(PolishError::NoSidecar));  // the first request starts it
  ASSERT_TRUE(testkit::eventually([&] { return p.ready_line_seen(); }, 60));
  const auto r = ask(2);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r == "yes" || *r == "no") << *r;
  EXPECT_EQ(p.status(), (SidecarStatus{SidecarState::Ready, std::nullopt}));
}
#endif

}  // namespace
}  // namespace polish

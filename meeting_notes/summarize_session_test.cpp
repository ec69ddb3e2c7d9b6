#include "meeting_notes/summarize_session.h"

#include <signal.h>

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "tests/testkit/testkit.h"

namespace meeting_notes::summarize {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using polish::polish_protocol::PolishRequest;

const fs::path kFake = fs::path(MURMEL_BINARY_DIR) / "polish" / "fake_polish_sidecar";

// Starts the scripted fake sidecar; the script file stands in for the model file.
struct FakeSidecars {
  testkit::TempDir dir;
  int n = 0;
  std::expected<SidecarSession, SummaryError> start(const nlohmann::json& script,
                                                    std::chrono::milliseconds wait = 10s) {
    const auto path = dir.path() / ("script" + std::to_string(n++) + ".json");
    std::ofstream(path) << script.dump();
    return SidecarSession::spawn(kFake, path, "fake-model", wait);
  }
};

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

TEST(NotesModelPlan, FallsBackToTheDefaultNotesModel) {
  const std::set<std::string, std::less<>> installed_both = {"picked", std::string(kDefaultNotesModel)};
  const std::set<std::string, std::less<>> default_only = {std::string(kDefaultNotesModel)};
  const std::set<std::string, std::less<>> none;
  struct Case {
    std::string selected;
    const std::set<std::string, std::less<>>* installed;
    ModelPlan want;
  } cases[] = {
      {"  picked ", &installed_both, {false, "picked"}},
      {"   ", &installed_both, {false, std::string(kDefaultNotesModel)}},
      {"picked", &default_only, {false, std::string(kDefaultNotesModel)}},
      {"picked", &none, {true, std::string(kDefaultNotesModel)}},
      {"", &none, {true, std::string(kDefaultNotesModel)}},
  };
  for (const auto& c : cases) {
    const auto plan = plan_summary_model(c.selected, [&](std::string_view id) { return c.installed->contains(id); });
    EXPECT_EQ(plan, c.want) << "'" << c.selected << "'";
  }
}

TEST(NotesSidecarSession, AnUnknownOrMissingModelStartsNoProcess) {
  const auto before = live_sidecars();
  EXPECT_EQ(SidecarSession::for_installed_model("no-such-model").error(), SummaryError::unavailable);
  EXPECT_EQ(SidecarSession::spawn("/nonexistent/murmel-polish", "/tmp/m.gguf", "m").error(), SummaryError::unavailable);
  EXPECT_EQ(live_sidecars(), before);
}

TEST(NotesSidecarSession, ASidecarThatDoesNotLoadItsModelIsEndedAtOnce) {
  FakeSidecars fake;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(fake.start({{"loaded", false}}).error(), SummaryError::unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // not the full ready wait
  EXPECT_TRUE(live_sidecars().empty());

  // Never ready: given up after the ready wait, process gone.
  EXPECT_EQ(fake.start({{"ready", false}}, 300ms).error(), SummaryError::unavailable);
  EXPECT_TRUE(live_sidecars().empty());
}

TEST(NotesSidecarSession, ALoadedSidecarIsLiveUntilDropped) {
  FakeSidecars fake;
  pid_t pid = -1;
  {
    auto session = fake.start(nlohmann::json::object());
    ASSERT_TRUE(session);
    pid = session->pid();
    EXPECT_TRUE(alive(pid));
    EXPECT_EQ(live_sidecars(), std::vector<pid_t>{pid});
    EXPECT_EQ(session->model_id(), "fake-model");
  }
  EXPECT_TRUE(live_sidecars().empty());
}

TEST(NotesSidecarSession, StopAllSignalsEveryLiveSidecarOnce) {
  FakeSidecars fake;
  auto a = fake.start(nlohmann::json::object());
  auto b = fake.start(nlohmann::json::object());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(stop_all_sidecars(), 2u);
  EXPECT_EQ(stop_all_sidecars(), 0u);
  // The killed sidecars' pipes close: a request finds them gone.
  SidecarSummaryClient client(std::move(*a), meeting_notes::CancelToken{});
  EXPECT_EQ(client.call(PolishRequest::count_tokens(next_id(), 5000, "a b")).error(), SummaryError::unavailable);
}

TEST(NotesSummaryClient, AnswersAreMatchedByIdAndCountedInTokens) {
  FakeSidecars fake;
  auto session = fake.start({{"foreign_first", true}, {"replies", {{"map", "{\"narrative\": \"ok\"}"}}},
                             {"flags", {{"truncated", true}, {"out_capped", true}}}});
  ASSERT_TRUE(session);
  SidecarSummaryClient client(std::move(*session), meeting_notes::CancelToken{});
  EXPECT_EQ(client.count_tokens("one two three"), 3u);
  base::logging::ScopedCapture capture;
  const auto out = client.generate(PolishRequest::summarize(next_id(), "map", 400, 5000, "text", std::nullopt));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "{\"narrative\": \"ok\"}");
  EXPECT_TRUE(out->truncated);
  EXPECT_TRUE(capture.contains("summary: the sidecar truncated a pass to fit its context"));
  EXPECT_TRUE(capture.contains("summary: a pass reached its output budget; keeping the closed items"));
  EXPECT_EQ(client.model_id(), "fake-model");
  EXPECT_TRUE(client.model_load_ms().has_value());
  // A blank answer is unusable.
  EXPECT_EQ(client.generate(PolishRequest::summarize(next_id(), "headline", 400, 5000, " ", std::nullopt)).error(),
            SummaryError::protocol);
}

TEST(NotesSummaryClient, DeadlinesAndCancelOfAnUnansweredRequest) {
  FakeSidecars fake;
  auto session = fake.start({{"silent", true}});
  ASSERT_TRUE(session);
  const pid_t pid = session->pid();
  meeting_notes::CancelToken token;
  SidecarSummaryClient client(std::move(*session), token);

  // deadline_ms 0 still waits a millisecond, then gives up; the sidecar keeps running.
  EXPECT_EQ(client.call(PolishRequest::count_tokens(next_id(), 0, "x")).error(), SummaryError::protocol);
  EXPECT_TRUE(alive(pid));

  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = client.call(PolishRequest::summarize(next_id(), "map", 400, 60000, "text", std::nullopt));
  canceller.join();
  EXPECT_EQ(r.error(), SummaryError::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(live_sidecars().empty());
  // The client honours the token before sending anything more.
  EXPECT_EQ(client.count_tokens("a"), std::unexpected(std::string("cancelled")));
}

}  // namespace
}  // namespace meeting_notes::summarize

#include "polish/polish_pool.h"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "tests/testkit/testkit.h"

namespace polish {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using polish_protocol::PolishRequest;

const fs::path kFake = fs::path(MURMEL_BINARY_DIR) / "polish" / "fake_polish_sidecar";

// A pool that starts the scripted fake sidecar, on a clock the test moves by hand.
struct FakePool {
  testkit::TempDir dir;
  std::shared_ptr<std::atomic<std::int64_t>> skew = std::make_shared<std::atomic<std::int64_t>>(0);
  Pool pool;

  FakePool() {
    pool.set_spawner([](const fs::path& model) { return SidecarCommand{kFake, {"--model", model.string()}}; });
    pool.set_clock([s = skew] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(s->load()); });
  }
  // A script file standing in for the model file. The stand-in takes a moment to load
  // unless the script says otherwise, so a first request always finds it loading,
  // however slowly this process gets to look.
  fs::path script(const std::string& name, nlohmann::json j) {
    if (!j.contains("ready_after_ms")) j["ready_after_ms"] = 300;
    const auto p = dir.path() / (name + ".json");
    std::ofstream(p) << j.dump();
    return p;
  }
  void advance(std::chrono::milliseconds d) { *skew += d.count(); }
  // Waits (bounded) until the sidecar has printed its ready line.
  void wait_ready() {
    for (int i = 0; i < 1000 && !pool.ready_line_seen(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(pool.ready_line_seen());
  }
  std::expected<std::string, PolishError> ask(const fs::path& model, std::uint64_t id, std::uint64_t deadline_ms = 5000,
                                              std::string text = "hello there") {
    return pool.rewrite(model, PolishRequest::polish(id, "plain", "default", 43, deadline_ms, std::move(text)));
  }
  // First request starts the process and is skipped while it loads; then it is ready.
  void warm(const fs::path& model) {
    EXPECT_EQ(ask(model, 1), std::unexpected(PolishError::NoSidecar));
    EXPECT_EQ(pool.status().state, SidecarState::Starting);
    wait_ready();
  }
};

TEST(PolishPool, AnswersByIdSkippingForeignLinesAndNoise) {
  FakePool f;
  const auto model = f.script("m", {{"foreign_first", true}});
  f.warm(model);
  EXPECT_EQ(f.ask(model, 5), "Hello there");
  EXPECT_EQ(f.pool.status(), (SidecarStatus{SidecarState::Ready, std::nullopt}));
  EXPECT_EQ(f.ask(model, 6, 5000, "again"), "Again");
}

TEST(PolishPool, AnswerErrorsMapToTheirKindsAndResetTheSidecar) {
  struct Case {
    nlohmann::json script;
    PolishError want;
  };
  const Case cases[] = {
      {{{"err", "deadline"}}, PolishError::ClientDeadline},
      {{{"err", "max_out"}}, PolishError::MaxOut},
      {{{"err", "boom"}}, PolishError::Protocol},
      {{{"reply", "  "}}, PolishError::Protocol},
  };
  int n = 0;
  for (const auto& c : cases) {
    FakePool f;
    const auto model = f.script("m" + std::to_string(n++), c.script);
    f.warm(model);
    EXPECT_EQ(f.ask(model, 2), std::unexpected(c.want)) << c.script.dump();
    EXPECT_EQ(f.pool.status(), (SidecarStatus{SidecarState::NotInstalled, std::nullopt}));
  }
}

TEST(PolishPool, ALateAnswerIsADeadlineAndTheNextRequestStartsAFreshProcess) {
  FakePool f;
  const auto model = f.script("slow", {{"delay_ms", 400}});
  f.warm(model);
  EXPECT_EQ(f.ask(model, 2, 50), std::unexpected(PolishError::ClientDeadline));
  EXPECT_EQ(f.pool.status().state, SidecarState::NotInstalled);
  EXPECT_EQ(f.ask(model, 3), std::unexpected(PolishError::NoSidecar));  // skipped while the new one loads
  EXPECT_EQ(f.pool.status().state, SidecarState::Starting);
  f.wait_ready();
  EXPECT_EQ(f.ask(model, 4, 5000), "Hello there");
}

TEST(PolishPool, TwoCrashesUseTheOneRestartThenFail) {
  base::logging::ScopedCapture capture;
  FakePool f;
  const auto model = f.script("crash", {{"exit_on_request", true}});
  f.warm(model);
  EXPECT_EQ(f.ask(model, 2), std::unexpected(PolishError::NoSidecar));
  EXPECT_TRUE(capture.contains("polish sidecar died — one restart left this session"));
  EXPECT_EQ(f.pool.status().state, SidecarState::NotInstalled);
  f.warm(model);
  EXPECT_EQ(f.ask(model, 3), std::unexpected(PolishError::NoSidecar));
  EXPECT_EQ(f.pool.status(), (SidecarStatus{SidecarState::Failed, "died"}));
  EXPECT_TRUE(capture.contains("polish sidecar failed: died"));
  EXPECT_EQ(f.ask(model, 4), std::unexpected(PolishError::NoSidecar));
  EXPECT_FALSE(f.pool.ready_line_seen());  // no new process

  // Another model starts over with no deaths counted.
  const auto other = f.script("fine", nlohmann::json::object());
  f.warm(other);
  EXPECT_EQ(f.ask(other, 5), "Hello there");
}

TEST(PolishPool, ASlowLoaderIsSkippedForTenSecondsThenGivenUp) {
  base::logging::ScopedCapture capture;
  FakePool f;
  const auto model = f.script("loader", {{"ready_after_ms", 60000}});
  EXPECT_EQ(f.ask(model, 1), std::unexpected(PolishError::NoSidecar));
  EXPECT_TRUE(capture.contains("polish skipped: sidecar is still loading its model"));
  f.advance(9900ms);
  EXPECT_EQ(f.ask(model, 2), std::unexpected(PolishError::NoSidecar));
  EXPECT_EQ(f.pool.status(), (SidecarStatus{SidecarState::Starting, std::nullopt}));
  f.advance(5100ms);
  EXPECT_EQ(f.ask(model, 3), std::unexpected(PolishError::NoSidecar));
  EXPECT_EQ(f.pool.status(), (SidecarStatus{SidecarState::Failed, "ready_timeout"}));
  EXPECT_TRUE(capture.contains("polish sidecar failed: ready_timeout"));
}

TEST(PolishPool, ReadyWithoutTheModelOrWithoutAReadyLine) {
  {
    FakePool f;
    const auto model = f.script("notloaded", {{"loaded", false}});
    f.warm(model);
    EXPECT_EQ(f.ask(model, 2), std::unexpected(PolishError::NoSidecar));
    EXPECT_EQ(f.pool.status(), (SidecarStatus{SidecarState::Failed, "not_loaded"}));
  }
  {
    FakePool f;
    const auto model = f.script("silent", {{"ready", false}});
    EXPECT_EQ(f.ask(model, 1), std::unexpected(PolishError::NoSidecar));
    f.advance(11s);
    EXPECT_EQ(f.ask(model, 2), std::unexpected(PolishError::NoSidecar));
    EXPECT_EQ(f.pool.status(), (SidecarStatus{SidecarState::Failed, "ready_timeout"}));
  }
}

TEST(PolishPool, IdleSweepStopsTheProcessAfterItsTimeout) {
  base::logging::ScopedCapture capture;
  FakePool f;
  const auto model = f.script("m", nlohmann::json::object());
  f.warm(model);
  EXPECT_EQ(f.ask(model, 2), "Hello there");
  f.advance(599s);
  EXPECT_FALSE(f.pool.sweep_idle());
  f.advance(1s);
  EXPECT_TRUE(f.pool.sweep_idle());
  EXPECT_TRUE(capture.contains("polish sidecar unloaded after 600s unused — it reloads on the next take"));
  EXPECT_EQ(f.pool.status().state, SidecarState::NotInstalled);
  EXPECT_FALSE(f.pool.sweep_idle());  // nothing left to stop
  f.warm(model);
  EXPECT_EQ(f.ask(model, 3), "Hello there");
}

TEST(PolishPool, AMissingExecutableIsReportedOnceAndFailsUntilTheModelChanges) {
  base::logging::ScopedCapture capture;
  Pool p;  // the real command: nothing named murmel-polish beside this test program
  const auto req = PolishRequest::polish(1, "plain", "default", 43, 100, "one two three four");
  EXPECT_EQ(p.rewrite("/nowhere/a.gguf", req), std::unexpected(PolishError::NoSidecar));
  EXPECT_EQ(p.status().to_json(), (nlohmann::json{{"state", "failed"}, {"reason", "spawn_failed"}}));
  EXPECT_EQ(p.rewrite("/nowhere/a.gguf", req), std::unexpected(PolishError::NoSidecar));
  EXPECT_EQ(p.rewrite("/nowhere/b.gguf", req), std::unexpected(PolishError::NoSidecar));
  std::size_t missing = 0;
  for (const auto& r : capture.records())
    if (r.message.starts_with("polish sidecar binary is missing — expected it at ") &&
        r.message.ends_with("murmel-polish"))
      ++missing;
  EXPECT_EQ(missing, 1u);
  EXPECT_EQ(sidecar_status().to_json(), (nlohmann::json{{"state", "not-installed"}, {"reason", nullptr}}));
}

TEST(PolishPool, ConcurrentRequestsAreServedOneAtATime) {
  FakePool f;
  const auto record = f.dir.path() / "requests.jsonl";
  const auto model = f.script("m", {{"record", record.string()}, {"delay_ms", 20}});
  f.warm(model);
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      const auto text = "thread " + std::to_string(t);
      if (f.ask(model, 100 + t, 5000, text) == "T" + text.substr(1)) ++ok;
    });
  threads.clear();
  EXPECT_EQ(ok.load(), 4);
}

}  // namespace
}  // namespace polish

#include "app/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "app/main_loop_rig.h"
#include "app/runtime.h"
#include "base/logging.h"
#include "tests/testkit/recording_emitter.h"
#include "tests/testkit/testkit.h"

namespace app::main_thread {
namespace {

using namespace std::chrono_literals;

TEST(OnMainThreadTest, RunsTheJobOnTheMainThreadAndReturnsItsValue) {
  fixtures::MainLoop loop;
  auto v = on_main_thread<bool>(loop.shell, [&] { return loop.shell.on_main_thread(); });
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(*v);
}

TEST(OnMainThreadTest, OnTheMainThreadTheJobRunsBeforeTheCallReturns) {
  fixtures::MainLoop loop;
  std::promise<std::optional<int>> result;
  loop.shell.run_on_main([&] {
    // Were this queued instead of run inline, the loop would be blocked here and the
    // call could only end by timing out, answering nothing.
    result.set_value(on_main_thread<int>(loop.shell, [] { return 42; }, std::chrono::hours(1)));
  });
  EXPECT_EQ(result.get_future().get(), 42);
}

TEST(OnMainThreadTest, ASlowJobGivesNoResultAfterTheLimitButStillRunsToCompletion) {
  // The same race as an 11 s job against the 10 s limit, scaled down.
  fixtures::MainLoop loop;
  std::latch release(1);
  std::atomic<bool> finished{false};
  const auto start = std::chrono::steady_clock::now();
  auto v = on_main_thread<int>(
      loop.shell,
      [&] {
        release.wait();
        finished = true;
        return 7;
      },
      100ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_FALSE(v.has_value());
  EXPECT_FALSE(finished.load());
  release.count_down();  // the job outlives the wait and its value is dropped
  EXPECT_TRUE(testkit::eventually([&] { return finished.load(); }));
}

// The real limit, unscaled: the caller gives up after 10 s, the job runs on to 11 s.
TEST(OnMainThreadTest, AnElevenSecondJobGivesNoResultAfterTenSecondsButStillCompletes) {
  fixtures::MainLoop loop;
  std::atomic<bool> finished{false};
  const auto start = std::chrono::steady_clock::now();
  auto v = on_main_thread<int>(loop.shell, [&] {
    std::this_thread::sleep_for(11s);
    finished = true;
    return 11;
  });
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(v.has_value());
  EXPECT_GE(waited, 10s);
  EXPECT_FALSE(finished.load());  // given up on before the job ended
  EXPECT_TRUE(testkit::eventually([&] { return finished.load(); }, 5));
}

TEST(OnMainThreadTest, AfterTheLoopHasEndedThereIsNoResultAtOnce) {
  platform::HeadlessShell shell;
  std::thread loop([&] { shell.run(nullptr); });
  shell.request_exit();
  loop.join();
  bool ran = false;
  const auto start = std::chrono::steady_clock::now();
  // An hour-long wait: the call returns only because the shell dropped the job.
  EXPECT_FALSE(on_main_thread<int>(shell, [&] { ran = true; return 1; }, std::chrono::hours(1)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(ran);
}

class RefusingEmitter : public base::events::Emitter {
 public:
  bool emit(std::string_view, const nlohmann::json&) override { return false; }
};

TEST(ProviderTestEmitterTest, ForwardsEventsAndLogsOnesThatCannotBeDelivered) {
  testkit::events::RecordingEmitter pages;
  provider_test_emitter(pages)("provider_test", {{"step", 1}});
  ASSERT_EQ(pages.named("provider_test").size(), 1u);

  base::logging::ScopedCapture cap;
  RefusingEmitter refusing;
  provider_test_emitter(refusing)("provider_test", nullptr);
  EXPECT_TRUE(cap.contains("model_providers emit failed event=provider_test error="));
}

TEST(NotifyTest, WithoutANotificationServiceTheNotificationIsDroppedQuietly) {
  testkit::TempDir dir;
  const std::string bus = "unix:path=" + (dir / "no-bus").string();
  testkit::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.c_str());
  {
    runtime::Runtime rt({1, 1});
    DesktopNotifier notifier("Murmel", rt);
    notify(notifier, "Murmel — Mic", "Murmel could not open the microphone — check that an input device is connected.");
  }  // the runtime joins the delivery: reaching here means it neither hung nor crashed
}

}  // namespace
}  // namespace app::main_thread

// The push-to-talk listener's cost per key event, measured by calling its callback
// directly as the tap's loop would: a modifier change that leaves the push-to-talk key
// alone, a typing key while the key is up, and a press and release of the key itself
// (which arms a hold timer thread per press).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/logging.h"
#include "hotkeys/ptt_tap.h"

namespace {

using platform::TapEvent;

// A tap that keeps the callback for the benchmark to call.
class DirectTap final : public platform::EventTap {
 public:
  std::expected<platform::TapHandle, platform::TapCreateError> create(platform::TapCallback cb) override {
    std::lock_guard lk(mu_);
    cb_ = std::move(cb);
    cv_.notify_all();
    return 1;
  }
  void enable(platform::TapHandle, bool) override {}
  bool is_enabled(platform::TapHandle) override { return true; }
  void invalidate(platform::TapHandle) override {}
  void release(platform::TapHandle) override {}
  void run_loop() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopped_; });
  }
  void stop() override {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  std::uint64_t hardware_flags() override { return flags; }

  platform::TapCallback callback() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return static_cast<bool>(cb_); });
    return cb_;
  }
  std::uint64_t flags = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  platform::TapCallback cb_;
  bool stopped_ = false;
};

struct Listener {
  std::shared_ptr<DirectTap> tap = std::make_shared<DirectTap>();
  std::shared_ptr<hotkeys::ptt::Engine> engine;
  platform::TapCallback cb;
  Listener() {
    hotkeys::ptt::EngineEnv env;
    env.tap = tap;
    env.report = [](const hotkeys::FnTapStatus&) {};
    engine = hotkeys::ptt::Engine::create(env);
    engine->start(hotkeys::ptt::PttBinding::FnControl, hotkeys::ptt::CommandBinding::Command,
                  [](hotkeys::ptt::Step) {});
    cb = tap->callback();
  }
  ~Listener() { engine->shutdown(); }
};

void BM_ModifierChange(benchmark::State& state) {
  Listener l;
  bool down = false;
  for (auto _ : state) {
    down = !down;
    l.cb({TapEvent::Type::FlagsChanged, down ? hotkeys::ptt::kFlagShift : 0, 56, true});
  }
}
BENCHMARK(BM_ModifierChange);

void BM_TypingKey(benchmark::State& state) {
  Listener l;
  for (auto _ : state) l.cb({TapEvent::Type::KeyDown, 0, 0, false});
}
BENCHMARK(BM_TypingKey);

void BM_PushToTalkPressRelease(benchmark::State& state) {
  Listener l;
  for (auto _ : state) {
    l.cb({TapEvent::Type::FlagsChanged, hotkeys::ptt::kFlagFn | hotkeys::ptt::kFlagControl, 63, true});
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past the debounce
    state.ResumeTiming();
    l.cb({TapEvent::Type::FlagsChanged, 0, 63, true});
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PushToTalkPressRelease)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();

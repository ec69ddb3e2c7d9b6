// The cost of the offer detector's work on a busy desktop: scoring one look at 60
// processes with audio (a browser's helper among them) and 12 running applications with
// 40 window titles, and one whole detection pass over a real store with the calendar
// switched on (two settings reads, the calendar window, the look and the scoring).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench/scratch_store.h"
#include "meetings/call_signals.h"
#include "meetings/meeting_detect.h"
#include "platform/fake_calendar_store.h"
#include "platform/fake_call_signal_source.h"

namespace {

platform::FakeCallSignals::Script busy_desktop() {
  platform::FakeCallSignals::Script s;
  std::vector<platform::CallAudioProcess> audio;
  for (int i = 0; i < 59; ++i)
    audio.push_back({1000 + i, 1, fmt::format("org.example.player{}", i), i % 3 == 0, i % 2 == 0});
  audio.push_back({201, 200, "com.google.Chrome.helper", true, false});
  s.audio = std::move(audio);
  s.apps = {{200, "com.google.Chrome"}, {300, "com.tinyspeck.slackmacgap"}};
  for (int i = 0; i < 10; ++i) s.apps.push_back({400 + i, fmt::format("org.example.app{}", i)});
  for (int i = 0; i < 40; ++i) s.titles[200].push_back(fmt::format("Tab {} – Inbox and other things", i));
  s.titles[200].push_back("Meet – abc-defg-hij");
  s.front = "com.google.Chrome";
  return s;
}

void BM_ScoreBusySnapshot(benchmark::State& state) {
  platform::FakeCallSignals fake;
  fake.set(busy_desktop());
  const auto shot = meetings::call_signals::snapshot(fake, meetings::call_signals::catalog(),
                                                     meetings::call_signals::AxSource::murmel, false, std::nullopt);
  if (!shot) throw std::runtime_error(shot.error());
  for (auto _ : state)
    benchmark::DoNotOptimize(meetings::call_signals::score(*shot, meetings::call_signals::catalog(), std::nullopt));
}
BENCHMARK(BM_ScoreBusySnapshot);

void BM_DetectionPass(benchmark::State& state) {
  bench::ScratchStore store("detect");
  auto db = std::shared_ptr<storage::db::Database>(std::shared_ptr<void>(), &store.db());
  (void)db->setting_set(meetings::meeting_detect::kUseCalendarKey, "1");
  auto calendar = std::make_shared<platform::FakeCalendar>();
  calendar->status = platform::kCalFullAccess;
  auto signals = std::make_shared<platform::FakeCallSignals>();
  signals->set(busy_desktop());
  meetings::meeting_detect::OfferStore offers;
  meetings::meeting_detect::DetectEnv env;
  env.db = db;
  env.calendar = calendar;
  env.signals = signals;
  env.store = &offers;
  meetings::meeting_detect::DetectMemory memory;
  for (auto _ : state) meetings::meeting_detect::evaluate(env, memory);
  if (!offers.pending()) state.SkipWithError("the busy desktop's call was not offered");
}
BENCHMARK(BM_DetectionPass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

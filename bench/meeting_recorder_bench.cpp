// The meeting recorder's two costs that grow with the meeting: taking one 10 ms block
// of 48 kHz stereo into a track (down-mix, high-pass, resampling to 16 kHz, 16-bit
// conversion, the journal's queue and, in the background, its spill file), and turning
// a 3-hour journal into its WAV track at stop or recovery. The "x_realtime" counter is
// how many seconds of meeting one second of processing handles.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "meetings/meeting_capture.h"
#include "meetings/meeting_finalize.h"
#include "meetings/meeting_journal.h"

namespace {

namespace fs = std::filesystem;

fs::path scratch_folder() {
  std::string tmpl = (fs::temp_directory_path() / "murmel-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

std::vector<float> tone(std::size_t frames, std::size_t first) {
  std::vector<float> v;
  for (std::size_t i = first; i < first + frames; ++i) {
    auto x = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000.0));
    v.push_back(x);
    v.push_back(-x);
  }
  return v;
}

// range(0): 1 with the journal writing spill files, 0 without a journal.
void BM_AcceptTrack48kStereo(benchmark::State& state) {
  const bool journal = state.range(0) != 0;
  const fs::path dir = scratch_folder();
  if (dir.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  constexpr std::size_t kFrames = 480;
  std::vector<std::vector<float>> blocks;
  for (std::size_t b = 0; b < 100; ++b) blocks.push_back(tone(kFrames, b * kFrames));
  {
    auto capture = meetings::MeetingCapture::with_tracks(
        48000, 2, 2, journal ? meetings::MeetingJournal::start_with_depth(dir, 2, 512) : nullptr);
    std::uint64_t n = 0;
    for (auto _ : state) {
      audio::record::CaptureStamp stamp{n * 10'000'000, n * kFrames, 0, kFrames, 48000};
      capture->accept_track(0, blocks[n % blocks.size()], std::span(&stamp, 1));
      ++n;
    }
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(n) * 0.01, benchmark::Counter::kIsRate);
    if (auto j = capture->close()) {
      state.counters["dropped_samples"] = static_cast<double>(j->dropped());
      j->hang_up();
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_AcceptTrack48kStereo)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// range(0): minutes of meeting in the journal.
void BM_FinalizeJournal(benchmark::State& state) {
  const auto seconds = static_cast<std::uint64_t>(state.range(0)) * 60;
  const fs::path dir = scratch_folder();
  if (dir.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string jid = "5d1e2b7c-8a9f-4c3d-b2e1-0f9a8b7c6d5e";
  for (auto _ : state) {
    state.PauseTiming();
    {
      // A spill of a tone with one 2 s gap a minute, and the index that reveals it.
      std::ofstream spill(dir / (jid + ".t0.spill.pcm"), std::ios::binary);
      std::ofstream index(dir / (jid + ".index.jsonl"), std::ios::binary);
      std::vector<std::int16_t> second(16000);
      for (std::size_t i = 0; i < second.size(); ++i)
        second[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
      std::uint64_t spilled = 0, captured = 0;
      for (std::uint64_t s = 0; s < seconds; ++s) {
        if (s % 60 == 59) {
          captured += 16000;  // this second never reached the spill
        } else {
          spill.write(reinterpret_cast<const char*>(second.data()), static_cast<std::streamsize>(second.size() * 2));
          spilled += 16000;
          captured += 16000;
        }
        index << nlohmann::json{{"captured_samples", captured},
                                {"host_ns", (s + 1) * 1'000'000'000ull},
                                {"spilled_samples", spilled}}
                     .dump()
              << "\n";
      }
      nlohmann::json marker = {
          {"index", (dir / (jid + ".index.jsonl")).string()},
          {"kind", "meeting"},
          {"sample_rate", 16000},
          {"state", "complete"},
          {"tracks",
           {{{"index", (dir / (jid + ".index.jsonl")).string()},
             {"spill", (dir / (jid + ".t0.spill.pcm")).string()},
             {"track", 0}}}},
          {"version", 1}};
      std::ofstream(dir / (jid + ".meeting.in_progress.json")) << marker.dump();
    }
    state.ResumeTiming();
    auto done = meetings::finalize_meeting_marker(dir / (jid + ".meeting.in_progress.json"));
    if (!done || !*done) {
      state.SkipWithError("finalization failed");
      break;
    }
    benchmark::DoNotOptimize(done);
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(seconds) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_FinalizeJournal)->Arg(10)->Arg(180)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

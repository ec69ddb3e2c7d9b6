// Redaction of the log text a support bundle carries: the last 512 KiB of a log file,
// as the program writes it. Most lines are our own messages with paths, addresses and
// numbers in their gaps; some carry dictated text or a panic with its backtrace.
// Reported as bytes per second; the one-time build of the vocabulary index is measured
// on its own.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <string>

#include "support/redact.h"
#include "support/vocab.h"

namespace {

std::string realistic_log(std::size_t bytes) {
  static constexpr std::array<std::string_view, 12> kBodies = {
      "INFO  murmel::logging] file logging \u2192 /home/mara/.local/share/TamrelZuzez/logs/murmel.log",
      "INFO  murmel::startup] startup: warm silero VAD loaded from /home/mara/.local/share/TamrelZuzez/models/vad.onnx",
      "WARN  murmel::settings] dropping invalid settings field 'mara.lindqvist@example.com', keeping its default",
      "WARN  murmel::models] model download attempt failed (https://cdn.example.com/m/a.gguf?sig=9f8e): Connection refused",
      "WARN  murmel::teardown] hide hint: could not record /home/mara/.local/share/TamrelZuzez/hide: Permission denied",
      "INFO  murmel::startup] startup: swept 3 stale voice wav(s) from recordings dir",
      "INFO  murmel::diagnostics] models duration download_ms=18234",
      "INFO  murmel::transcription] take 7 text: please call me back at 555 123 4567 about the contract on Friday",
      "WARN  murmel::startup] second launch: stale instance \u2014 remind me to book the dentist for Saturday",
      "INFO  murmel::notes] provider test with key sk-proj-4f9Q2x8LmN3vB7kT1pZ6rW0yH5jD for mara@example.com",
      "ERROR murmel::logging] PANIC at dictation/take.cpp:88:12: take failed\n    backtrace:\n"
      "       0: /home/mara/bin/murmel(+0x1a2b3c) [0x55d0c0ffee00]\n       1: murmel::dictation::finish",
      "WARN  murmel::audio] MV63 journal write stopped after 1048576 bytes: No space left on device",
  };
  std::mt19937 rng(11);
  std::string out;
  int second = 0;
  while (out.size() < bytes) {
    out += "[2026-12-17T08:";
    out += std::to_string(10 + second / 60 % 50);
    out += ':';
    out += std::to_string(10 + second % 50);
    out += "Z ";
    out += kBodies[rng() % kBodies.size()];
    out += '\n';
    ++second;
  }
  return out;
}

void BM_RedactLog512KiB(benchmark::State& state) {
  const std::string log = realistic_log(512 * 1024);
  (void)support::vocab::templates();  // built once per process, measured below
  for (auto _ : state) benchmark::DoNotOptimize(support::redact(log, "mara"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_RedactLog512KiB)->Unit(benchmark::kMillisecond);

void BM_BuildVocabularyIndex(benchmark::State& state) {
  std::vector<std::string_view> lines;
  std::string_view rest = support::vocab::CORPUS;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  for (auto _ : state) benchmark::DoNotOptimize(support::vocab::Templates::build(lines));
  state.counters["templates"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_BuildVocabularyIndex)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Long takes of real recorded speech through the transcription service with the
// published Moonshine tiny model: the clips set-up fetches, one after another with a short
// pause, as takes of 45 s to 10 minutes, decoded as a dictation take is (windows cut in
// the pauses the loudness classifier finds), on two engine threads. Reports each take's
// word error rate, passes and decode time. First it finds how long a stretch of that
// speech fills the decoder's output positions, at its own pace and faster: the
// measurement behind the share of the model's limit one pass is given
// (transcription/take_windows.h).
//
// Run pinned to two cores: taskset -c 0,1 build/test/bench/long_take_bench
// Then files of speech with pauses of a second to a minute, up to an hour long, through
// the program itself: word error rate, decode time and peak memory (BM_PausedFile).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "audio/wav.h"
#include "tests/real_speech/long_takes.h"
#include "tests/real_speech/word_error_rate.h"
#include "transcribe.h"
#include "transcription/asr_engine.h"
#include "transcription/languages.h"
#include "transcription/larynx/model.h"
#include "transcription/transcription.h"

namespace {

namespace fs = std::filesystem;
const fs::path kThirdParty = fs::path(MURMEL_SOURCE_DIR) / "third_party";
const fs::path kModel = kThirdParty / "moonshine" / "moonshine-tiny.gguf";
constexpr int kThreads = 2;

const std::vector<testkit::speech_test::SpeechClip>& clips() {
  static const auto c = testkit::speech_test::speech_clips(kThirdParty / "speech").value();
  return c;
}

// How long a stretch of this read speech the decoder's output positions hold: prefixes of
// a long take, 1 s longer each time, until the decode comes back cut off at the cap. The
// same again with the speech played 1.25 and 1.5 times as fast (resampled, so higher in
// pitch too), for quick speakers.
void BM_WhereTheCapIsReached(benchmark::State& state) {
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(kModel.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
    state.SkipWithError("no model: run scripts/deps.sh");
    return;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = kThreads;
  transcribe_session* session = nullptr;
  transcribe_session_init(model, &sp, &session);
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  transcribe_model_get_capabilities(model, &caps);
  const auto take = testkit::speech_test::long_take(clips(), 90.0).value();
  const double speed = static_cast<double>(state.range(0)) / 100.0;
  std::vector<float> fast(static_cast<std::size_t>(static_cast<double>(take.samples.size()) / speed));
  for (std::size_t i = 0; i < fast.size(); ++i) {
    const double at = static_cast<double>(i) * speed;
    const auto k = static_cast<std::size_t>(at);
    const double f = at - static_cast<double>(k);
    fast[i] = static_cast<float>(take.samples[k] * (1 - f) + take.samples[std::min(k + 1, take.samples.size() - 1)] * f);
  }
  double cap = 0;
  for (auto _ : state) {
    for (int seconds = 20; seconds <= 60 && cap == 0; ++seconds) {
      const auto n = std::min<std::size_t>(fast.size(), static_cast<std::size_t>(seconds) * 16000);
      if (transcribe_run(session, fast.data(), static_cast<int32_t>(n), nullptr) == TRANSCRIBE_ERR_OUTPUT_TRUNCATED)
        cap = seconds;
    }
  }
  state.counters["cap_reached_s"] = cap;
  state.counters["share_of_limit"] = cap / (static_cast<double>(caps.max_audio_ms) / 1000.0);
  transcribe_session_free(session);
  transcribe_model_free(model);
}
BENCHMARK(BM_WhereTheCapIsReached)->Arg(100)->Arg(125)->Arg(150)->Iterations(1)->Unit(benchmark::kSecond);

// A take of `range(0)` seconds decoded as a dictation is, on two engine threads.
void BM_LongTake(benchmark::State& state) {
  auto take = testkit::speech_test::long_take(clips(), static_cast<double>(state.range(0)));
  if (!take) {
    state.SkipWithError(take.error().c_str());
    return;
  }
  auto manager = transcription::TranscriptionManager::with_loader(
      [](const fs::path& path) -> std::expected<std::unique_ptr<transcription::Transcriber>, std::string> {
        auto model = transcription::larynx::Model::load_with(path, transcription::larynx::LoadOptions{});
        if (!model) return std::unexpected(model.error().display());
        auto session = model->session(kThreads);
        if (!session) return std::unexpected(session.error().display());
        transcription::larynx::CancelToken cancel;
        session->set_cancel_token(cancel);
        return std::make_unique<transcription::asr_engine::AsrEngine>(model->arch(), std::move(*session),
                                                                      std::move(cancel));
      },
      std::chrono::hours(1), std::chrono::hours(1), std::chrono::minutes(10));
  const transcription::ModelRef ref{"moonshine", kModel};
  if (!manager.load(ref.id, ref.path)) {
    state.SkipWithError("no model: run scripts/deps.sh");
    return;
  }
  auto config = transcription::languages::dictation_decode_config();
  transcription::LoudnessActivity loudness;
  config.speech = &loudness;
  transcription::transcribe_progress::NoObserver quiet;
  std::string text;
  std::uint64_t passes = 0;
  for (auto _ : state) {
    auto r = manager.transcribe_take_inner(ref, take->samples, std::nullopt, std::nullopt, config, quiet);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      return;
    }
    text = r->text;
    passes = r->windows;
  }
  testkit::speech_test::WerTally tally;
  tally.add(take->reference, text);
  state.counters["wer_percent"] = 100.0 * tally.rate();
  state.counters["passes"] = static_cast<double>(passes);
  state.counters["audio_s"] = static_cast<double>(take->samples.size()) / 16000.0;
}
BENCHMARK(BM_LongTake)->Arg(45)->Arg(60)->Arg(120)->Arg(180)->Arg(600)->Iterations(1)->Unit(benchmark::kSecond);

// Files of speech with pauses through `murmel --transcribe-file` as a person runs it (an
// empty data folder, the carried model), the program pinned to two cores: its word
// error rate, decode time and peak memory.
std::vector<testkit::speech_test::PausedCase> paused_cases() {
  std::vector<testkit::speech_test::PausedCase> cases(std::begin(testkit::speech_test::kPausedCases),
                                                      std::end(testkit::speech_test::kPausedCases));
  cases.push_back({"said_thrice", 1, {{4.0}, 0.0, 3}});
  cases.push_back({"ten_minutes", 600, testkit::speech_test::kLongFilePauses});
  cases.push_back({"one_hour", 3600, testkit::speech_test::kLongFilePauses});
  return cases;
}

void BM_PausedFile(benchmark::State& state) {
  const auto c = paused_cases().at(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(c.name);
  const std::vector<testkit::speech_test::SpeechClip> jfk{clips().front()};
  auto take = testkit::speech_test::paused_take(c.pauses.repeat > 1 ? jfk : clips(), c.seconds, c.pauses);
  if (!take) {
    state.SkipWithError(take.error().c_str());
    return;
  }
  char folder[] = "/tmp/murmel-paused-XXXXXX";
  if (!mkdtemp(folder)) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const fs::path dir(folder), wav = dir / "take.wav", out = dir / "out.txt";
  if (!audio::record::write_wav_i16(wav, 16000, take->samples)) {
    state.SkipWithError("could not write the file");
    return;
  }
  long peak_kb = 0;
  int status = -1;
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) {
      cpu_set_t two;
      CPU_ZERO(&two);
      CPU_SET(0, &two);
      CPU_SET(1, &two);
      sched_setaffinity(0, sizeof two, &two);
      setenv("MURMEL_DATA_DIR", (dir / "root").c_str(), 1);
      setenv("MURMEL_LOG", "warn", 1);
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      execl(MURMEL_EXE, MURMEL_EXE, "--transcribe-file", wav.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    peak_kb = usage.ru_maxrss;
  }
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  testkit::speech_test::WerTally tally;
  tally.add(take->reference, text);
  state.counters["wer_percent"] = 100.0 * tally.rate();
  state.counters["audio_s"] = static_cast<double>(take->samples.size()) / 16000.0;
  state.counters["peak_mb"] = static_cast<double>(peak_kb) / 1024.0;
  state.counters["exit"] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_PausedFile)->DenseRange(0, static_cast<int>(paused_cases().size()) - 1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

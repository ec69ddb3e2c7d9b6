// The latency a person feels, through the real take path: the key press until the
// microphone is armed, and the key release until the text reaches the delivery seam,
// with each stage of the take's latency line. The carried Moonshine tiny model decodes
// recorded speech (jfk.wav from its first word, 11 s; the LibriVox clips joined to 60 s)
// played by a scripted 48 kHz microphone in real time from the moment the key goes down,
// the take started when the key has been held long enough to be no tap; the warm voice
// detector trims the take as it does in the program (noise suppression on, its default).
//
// Cases: the engine cold (not loaded at the press: it loads beside the take) and warm.
// Then the decode under load: one jfk decode idle, and beside busy processes pinned to the
// same cores (one and two per core), under the program's OpenMP waiting.
//
// Run pinned to two cores, with two engine threads:
//   taskset -c 2,3 build/test/bench/take_latency_bench
// Needs what scripts/deps.sh puts in third_party/ (MURMEL_THIRD_PARTY_DIR points elsewhere).
//
// One sitting, cores 6 and 7 of a shared 15-core machine at load 45-50, this bench built
// at the commit before the take's stream was prepared while recording and after it
// (before: 8 engine threads, the default then; after: 2, the cores allowed):
//   jfk, engine cold:  press->armed 285 / 299 ms (the stream cold in both), first word
//                      lost / "And" lost, "so" kept; samples ready 487 / 163 ms
//   jfk, engine warm:  press->armed 281, 280 / 0, 0 ms; text from "What your country" /
//                      from "And so"; samples ready 441, 655 / 22, 16 ms; release->text
//                      780, 1529 / 2021, 1393 ms, the decode 336, 872 / 1997, 1371 ms of it
//   60 s, warm / cold: samples ready - , 3998 / 55, 342 ms; decoded in one pass (the
//                      window rule of the model's limit is not in either build), 14.0 s
//                      before, 32.6 / 38.9 s after, on a machine whose load rose meanwhile
//   decode under load (2 threads): idle 1873 / 2383 ms, one busy loop per core 1.48x /
//                      1.16x, two per core 1.77x / 1.25x
// On this machine the decode times drift with other developers' builds by a factor of
// two between runs: the stage times before the decode are what the change moves.
//
// The take decoded while it is spoken (windows behind the recording, the rest of the take
// in a pause), one sitting, cores 12 and 13, load 26-54, this bench at the commit before
// and after, run before, after, before, after (release->text, ms):
//   jfk, engine cold:  316, 481 / 209, 73 (the cold stream's first words lost in both
//                      builds in some runs: the trim's detector hears them as silence)
//   jfk, engine warm:  1097, 865, 705, 632 / 148, 248, 102, 9: the whole take was
//                      decoded in the pause before the release; the decode after the
//                      release takes nothing but the lookup
//   60 s, warm / cold: 9863, 7672, 8122, 7473 / 4336, 3595, 2671, 4155: the first window
//                      (0-33.5 s) was decoded while the take was spoken; the last
//                      (33.5-60.3 s, 27 s) is left, as the speech runs on to the release
//                      with no pause (1.9-2.9 s), plus the wait for the pass over the
//                      rest of the take begun in the last pause (the engine stops it only
//                      between decoder steps, after its encoder)
//   decode under load (2 threads): idle 613, 638 / 653, 592 ms
//
// The last window of a long take, which waits for the release. How a Moonshine tiny
// pass splits on two threads pinned to two cores (transcribe_get_timings, LibriVox
// speech, five runs each, encoder with its cross-attention cache / decoder, ms): 28 s
// 487-573 / 410-438, 20 s 286-300 / 240-271, 14 s 182-193 / 126-147, 11 s 136-137 /
// 86-91. The encoder alone of a 28 s window is past what the release may cost, so a
// decoder that only checks a draft of the text decoded earlier cannot bring it under
// half a second; the window has to be shorter. Windows now end in the first pause after
// 12 s of content (transcription/languages.cpp), a rule of the speech before the cut, so
// every window but the last is decoded while the take is spoken.
// One sitting, cores 13 and 14, load 10-18, this bench at the commit before and after,
// run before, after, before, after (release->text, ms; the stages from the latency line):
//   jfk, engine cold:  8, 325 / 10, 7 (325: the stream's samples took 323 ms to be
//                      ready, the decode nothing; the take was decoded in its pause)
//   jfk, engine warm:  8, 8, 8, 123 / 7, 7, 11, 8
//   60 s, warm:        977, 1036 / 333, 365: windows 0-33.5-60.3 s, the last (26.8 s
//                      and the 2 s lead-in) decoded after the release in 952, 966 ms;
//                      after, windows cut at 16.4, 33.5 and 48.6 s, the last (11.7 s
//                      and the lead-in) decoded in 306, 339 ms; samples ready 22-38 ms
//   60 s, cold:        952, 948 / 320, 458 (samples ready 147 ms in the 458)
//   decode under load (2 threads): idle 210, 211 / 181, 189 ms
// The real program under Xvfb with its test microphone playing the LibriVox clips joined
// to 63.1 s, released as the speech ended, on the same two cores: latency line
// hold_clipboard_ms 1851, 2058 before (the pass over 26.4-60 s begun early was waited
// for, 1565 and 1774 ms, then 60-63.1 s decoded in 200 ms) against 439, 443 after
// (windows cut at 16.5, 33.8 and 49.1 s; the last, 14 s and the lead-in, decoded in
// 402 ms). How long the last window is depends on where the first pause after 12 s
// falls: windows of this speech ran 15 to 17.3 s.
//
// The decoder step on the threads it times fastest, the stem's own columns, fewer nodes a
// step, the frames quantised once for the cross-attention (one sitting, 22:33-22:44 UTC,
// cores 11 and 12, load 4-9, the commit before and after run before, after, before,
// after; ms):
//   press->armed:      1, 0, 0 in every run of both
//   jfk, release->text: cold 7.4, 12.4 / 10.2, 100.7 (the 100.7 waited 99 ms for the
//                      cold stream's samples, the decode nothing), warm 7.5-9.1 / 7.3-8.5
//   60 s, release->text: warm 332.0, 320.3 / 344.8, 319.3; cold 418.6, 400.2 / 344.7,
//                      317.9 (the last window's decode 302-391 / 297-328)
//   jfk decode, idle:  266.1, 214.2 / 177.4, 182.7; ONNX Runtime alternating 375.0,
//                      370.3 against ours 234.6, 220.2 (0.63, 0.59) / 341.4, 329.4
//                      against 193.0, 197.1 (0.57, 0.60)
//   one busy loop per core 472.9, 454.6 (1.78x, 2.12x idle) / 447.3, 440.0 (2.52x,
//                      2.41x); two per core 739.5, 703.2 / 671.0, 750.7
// The decode beside busy loops is no slower than before, but the idle decode is faster,
// so its multiple of the idle time rose. What exceeds the scheduler's share (half of each
// core, 2x) is the encoder: each of its nodes ends at a barrier, and a worker the system
// has descheduled for the busy loop holds the other at it (BM_Ours jfk beside one busy
// loop per core: encoder 122.6 ms idle, 451.9 ms loaded; decoder steps 35.4 and 152.1).
// With the Q8_0 kernels of our own for the encoder's products and the decoder step's
// (engine/core/q8_gemm.h, q8_matvec.h), one run on cores 11-12, load 2-5 (ms):
//   press->armed 1, 0, 0, 0, 0; jfk release->text cold 8.4, warm 7.1, 6.1; 60 s warm
//   310.8, cold 321.2 (the last window's decode 285, 290)
//   jfk decode idle 158.2; ONNX Runtime alternating 345.0 against ours 178.7 (0.52);
//   one busy loop per core 395.4 (2.50x idle), two 615.8 (3.89x)
// Beside busy processes instead of this program's own busy threads (BM_Ours jfk, two
// pinned cores, a loop process on each, medians of three): 2 threads 162.6 idle, 336.2
// loaded (2.06x): the encoder 130.8 -> 240.4 ms (1.84x), the decoder 31.8 -> 95.7 ms
// (3.0x). A decoder step on both threads loses to a preempted worker, so beside busy
// loops the step runs on one, and one thread's steps take 48.8 ms idle, 99.6 loaded.
// The busy loops are processes since then, with the system's default slice. One sitting,
// cores 11-12, load 1-9, this bench built before and after the engine's compute threads
// asked for a 0.5 ms slice (engine/core/thread_slice.h), alternating (ms):
//   jfk decode idle 146.8, 143.1 / 156.5, 144.0; one busy process per core 393.2, 352.2
//   (2.68x, 2.46x) / 380.7, 402.8 (2.43x, 2.80x); two 652.5, 724.0 / 712.0, 608.0
// Those runs are dominated by where the system puts the engine's two threads: at times
// it keeps both on one core beside its busy loop (BM_Ours jfk loaded 527-589 ms, against
// 340-425 with one on each core). With the two workers kept one to a core
// (GOMP_CPU_AFFINITY=11,12, four rounds each): loaded 398, 394, 398, 395 / 376, 368, 370,
// 379, the encoder 280-293 / 266-278.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture_worker.h"
#include "audio/resample.h"
#include "audio/vad.h"
#include "audio/wav.h"
#include "base/logging.h"
#include "base/openmp_waiting.h"
#include "base/timefmt.h"
#include "bench/moonshine_ort.h"
#include "dictation/take_edges.h"
#include "dictation/take_state.h"
#include "engine/core/thread_slice.h"
#include "hotkeys/ptt_machine.h"
#include "platform/fake_audio_input.h"
#include "storage/db.h"
#include "transcribe.h"
#include "transcription/transcription.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

fs::path third_party() {
  if (const char* dir = std::getenv("MURMEL_THIRD_PARTY_DIR")) return dir;
  return fs::path(MURMEL_SOURCE_DIR) / "third_party";
}

constexpr std::uint32_t kMicRate = 48000;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A microphone that plays silence, and a sentence from the moment it is told to: the
// user starts speaking as the key goes down.
class SpeakingMic {
 public:
  SpeakingMic() {
    input_->add_device({"Mic",
                        platform::audio_in::InputConfig{kMicRate, 1, platform::audio_in::SampleFormat::F32, 0, 0},
                        {},
                        {},
                        {},
                        {}});
    audio::record::CaptureEnv env{input_};
    audio::record::install_capture_service(std::make_shared<audio::record::CaptureService>(env));
    feeder_ = std::thread([this] { feed(); });
  }
  ~SpeakingMic() {
    stop_ = true;
    feeder_.join();
    audio::record::install_capture_service(nullptr);
  }
  // Starts playing `speech` (48 kHz) now; `done` turns true after it and `tail` of silence.
  void speak(const std::vector<float>* speech) {
    std::lock_guard lock(mu_);
    speech_ = speech;
    at_ = 0;
  }
  bool done() {
    std::lock_guard lock(mu_);
    return speech_ == nullptr;
  }

 private:
  void feed() {
    constexpr std::size_t kBlock = kMicRate / 100;  // 10 ms
    std::vector<float> block(kBlock);
    auto next = Clock::now();
    while (!stop_) {
      {
        std::lock_guard lock(mu_);
        std::fill(block.begin(), block.end(), 0.0f);
        if (speech_) {
          const std::size_t n = std::min(kBlock, speech_->size() - at_);
          std::copy_n(speech_->begin() + static_cast<std::ptrdiff_t>(at_), n, block.begin());
          at_ += n;
          if (at_ >= speech_->size()) speech_ = nullptr;
        }
      }
      input_->deliver(block);
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  }

  std::shared_ptr<platform::audio_in::FakeAudioInput> input_ = std::make_shared<platform::audio_in::FakeAudioInput>();
  std::mutex mu_;
  const std::vector<float>* speech_ = nullptr;
  std::size_t at_ = 0;
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

struct Figures {
  std::string name;
  std::optional<long> press_to_armed;
  double release_to_text = -1;
  std::string latency_line;
  std::string text;
};

class Rig {
 public:
  Rig() {
    fs::create_directories(root_ / "recordings");
    fs::create_directories(root_ / "recovery");
    auto db = storage::db::Database::open(root_ / "tamrel_zuzez.db");
    manager_ = std::make_shared<transcription::TranscriptionManager>(transcription::TranscriptionManager::with_loader(
        transcription::TranscriptionManager::default_loader(), 1h, 1h, 300s));
    base::AppSettings settings;
    settings.mute_while_dictating = false;
    settings.earcons = false;
    settings.native_model = "moonshine-tiny";
    state_ = std::make_shared<dictation::TakeState>(settings, db ? *db : nullptr, manager_);
    if (auto vad = audio::vad::WarmVad::load(third_party() / "onnxruntime" / "silero_vad_v4.onnx"))
      state_->warm_vad.set(*vad);
    else
      std::fprintf(stderr, "no warm voice detector: %s\n", vad.error().c_str());
    env_->paths = {root_, root_ / "recordings", root_ / "recovery"};
    env_->system.native_model_ready = [](const std::string& id) -> std::optional<transcription::ModelRef> {
      return transcription::ModelRef{id, third_party() / "moonshine" / "moonshine-tiny.gguf"};
    };
    env_->hotkeys.press_started_at = [this]() -> std::optional<Clock::time_point> { return pressed_; };
    env_->delivery.insert_take = [this](const std::string& text, bool, const dictation::take::InsertTarget&,
                                        transcription::take_stage::TakeStages*) {
      std::lock_guard lock(mu_);
      delivered_at_ = Clock::now();
      text_ = text;
      return dictation::take::PasteOutcome{"Pasted", true, true, false};
    };
  }
  ~Rig() {
    wait_idle();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void unload() { manager_->unload(); }

  // One held-key take of `speech` (48 kHz): pressed as the speech starts, released
  // 300 ms after it ends.
  Figures take(const std::string& name, SpeakingMic& mic, const std::vector<float>& speech) {
    base::logging::ScopedCapture logs;
    Figures f{name, {}, -1, {}, {}};
    {
      std::lock_guard lock(mu_);
      delivered_at_.reset();
      text_.clear();
    }
    pressed_ = Clock::now();
    // As the key listener does at every press: the microphone opens (or stays open) now,
    // before it is known whether the press becomes a take.
    audio::record::open_for_press();
    mic.speak(&speech);
    // The push-to-talk key starts a take once it has been held long enough to be no tap.
    std::this_thread::sleep_for(std::chrono::milliseconds(hotkeys::ptt::kHoldMs));
    dictation::take::start_recording(env_, state_);
    while (!mic.done()) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(300ms);
    const auto released = Clock::now();
    dictation::take::stop_and_transcribe(env_, state_);
    wait_idle();
    {
      std::lock_guard lock(mu_);
      if (delivered_at_) f.release_to_text = ms_between(released, *delivered_at_);
      f.text = text_;
    }
    static const std::regex armed(R"(capture armed: press→capture_start=(\d+)ms)");
    for (const auto& r : logs.records()) {
      std::smatch m;
      if (std::regex_search(r.message, m, armed)) f.press_to_armed = std::stol(m[1]);
      if (r.message.starts_with("latency ")) f.latency_line = r.message;
    }
    return f;
  }

 private:
  void wait_idle() const {
    while (state_->busy.get() || dictation::take::live_take_threads() != 0) std::this_thread::sleep_for(1ms);
  }

  fs::path root_ = fs::temp_directory_path() / ("murmel-take-latency-" + base::timefmt::uuid_v4());
  std::shared_ptr<transcription::TranscriptionManager> manager_;
  std::shared_ptr<dictation::TakeState> state_;
  std::shared_ptr<dictation::take::TakeEnv> env_ = std::make_shared<dictation::take::TakeEnv>();
  std::optional<Clock::time_point> pressed_;
  std::mutex mu_;
  std::optional<Clock::time_point> delivered_at_;
  std::string text_;
};

std::vector<float> at_mic_rate(const std::vector<float>& pcm16k) {
  return audio::resample::resample_linear(pcm16k, 16000, kMicRate);
}

// The LibriVox clips one after another, again and again, to `seconds`.
std::vector<float> librivox_take(double seconds) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(third_party() / "speech" / "librivox"))
    if (e.path().extension() == ".wav") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<float> out;
  const auto want = static_cast<std::size_t>(seconds * 16000);
  while (out.size() < want && !files.empty()) {
    for (const auto& f : files) {
      auto pcm = audio::record::read_wav_16k_mono(f);
      if (!pcm) continue;
      out.insert(out.end(), pcm->begin(), pcm->end());
      out.insert(out.end(), 16000 / 4, 0.0f);  // a breath between clips
      if (out.size() >= want) break;
    }
  }
  out.resize(std::min(out.size(), want));
  return out;
}

// ---- the decode under load --------------------------------------------------------

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// `per_core` spinning processes pinned to each allowed core, until destroyed: other work,
// with the system's default slice (the engine's calls gave this process's threads a
// short one, which a child would otherwise keep).
class BusyLoops {
 public:
  explicit BusyLoops(int per_core) {
    for (int cpu : allowed_cpus()) {
      for (int k = 0; k < per_core; ++k) {
        const pid_t pid = fork();
        if (pid == 0) {
          cpu_set_t one;
          CPU_ZERO(&one);
          CPU_SET(cpu, &one);
          sched_setaffinity(0, sizeof one, &one);
          transcribe::thread_slice::reset();
          volatile std::uint64_t x = 0;
          for (;;) x = x + 1;
        }
        if (pid > 0) children_.push_back(pid);
      }
    }
  }
  ~BusyLoops() {
    for (pid_t pid : children_) kill(pid, SIGKILL);
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> children_;
};

double decode_ms(transcribe_session* s, const std::vector<float>& pcm) {
  const auto t0 = Clock::now();
  transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
  return ms_between(t0, Clock::now());
}

void decode_under_load(const std::vector<float>& jfk) {
  transcribe_model* model = nullptr;
  const auto path = third_party() / "moonshine" / "moonshine-tiny.gguf";
  if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_OK) {
    std::printf("decode under load: %s does not load\n", path.c_str());
    return;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  transcribe_session* session = nullptr;
  transcribe_session_init(model, &sp, &session);
  decode_ms(session, jfk);  // first run: buffers and pages
  auto median = [&](int rounds) {
    std::vector<double> v;
    for (int i = 0; i < rounds; ++i) v.push_back(decode_ms(session, jfk));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double idle = median(5);
  std::printf("\nDecode of jfk.wav (11 s), 2 threads, median of 5, on %zu allowed core(s)\n", allowed_cpus().size());
  std::printf("  idle                          %8.1f ms\n", idle);
  // The reference on the same audio and threads, ours and its passes alternating.
  if (auto ort = bench::bench_ort::OrtMoonshine::open(third_party(), 2)) {
    std::vector<double> ours, theirs;
    for (int i = 0; i < 6; ++i) {
      for (int turn = 0; turn < 2; ++turn) {
        double first = 0;
        const auto t0 = Clock::now();
        if ((turn == 0) == (i % 2 == 0)) {
          ours.push_back(decode_ms(session, jfk));
        } else if (ort->transcribe(jfk, first)) {
          theirs.push_back(ms_between(t0, Clock::now()));
        }
      }
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    if (!theirs.empty())
      std::printf("  ONNX Runtime, alternating      %8.1f ms  (ours %.1f ms: %.2fx the reference)\n",
                  theirs[theirs.size() / 2], ours[ours.size() / 2], ours[ours.size() / 2] / theirs[theirs.size() / 2]);
  } else {
    std::printf("  ONNX Runtime: %s\n", ort.error().c_str());
  }
  for (int per_core : {1, 2}) {
    BusyLoops busy(per_core);
    const double loaded = median(5);
    std::printf("  %d busy loop(s) on each core    %8.1f ms  (%.2fx idle)\n", per_core, loaded, loaded / idle);
  }
  transcribe_session_free(session);
  transcribe_model_free(model);
}

void print(const Figures& f) {
  std::printf("%-22s press→armed %5s ms   release→text %7.1f ms\n", f.name.c_str(),
              f.press_to_armed ? std::to_string(*f.press_to_armed).c_str() : "-", f.release_to_text);
  std::printf("  %s\n  text: %.160s\n", f.latency_line.c_str(), f.text.c_str());
}

}  // namespace

int main(int, char** argv) {
  // OpenMP reads its variables when it is loaded, before main: it takes a restart.
  if (base::openmp_waiting::choose()) {
    execv("/proc/self/exe", argv);
    std::perror("restart with the program's OpenMP waiting");
    return 1;
  }
  std::printf("OMP_WAIT_POLICY=%s GOMP_SPINCOUNT=%s, %zu allowed core(s)\n", std::getenv("OMP_WAIT_POLICY"),
              std::getenv("GOMP_SPINCOUNT") ? std::getenv("GOMP_SPINCOUNT") : "(unset)", allowed_cpus().size());
  transcribe_log_set([](transcribe_log_level, const char*, void*) {}, nullptr);
  auto jfk16 = audio::record::read_wav_16k_mono(third_party() / "speech" / "jfk.wav");
  if (!jfk16) {
    std::fprintf(stderr, "%s\n", jfk16.error().c_str());
    return 1;
  }
  // From "And", 0.3 s in: the user speaks as the key goes down.
  const auto jfk = at_mic_rate(std::vector<float>(jfk16->begin() + 16000 * 3 / 10, jfk16->end()));
  const auto minute = at_mic_rate(librivox_take(60.0));
  {
    SpeakingMic mic;
    Rig rig;
    std::printf("\nTakes through the take path (the microphone at 48 kHz, speech from the key press)\n");
    print(rig.take("jfk 11 s, engine cold", mic, jfk));
    print(rig.take("jfk 11 s, engine warm", mic, jfk));
    print(rig.take("jfk 11 s, engine warm", mic, jfk));
    print(rig.take("60 s, engine warm", mic, minute));
    rig.unload();
    print(rig.take("60 s, engine cold", mic, minute));
  }
  decode_under_load(*jfk16);
  return 0;
}

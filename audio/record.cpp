#include "audio/record.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "audio/finalize.h"
#include "audio/vad.h"
#include "base/fsutil.h"
#include "base/logging.h"
#include "base/threads.h"
#include "base/timefmt.h"

namespace audio::record {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "murmel::audio::record";
using Clock = std::chrono::steady_clock;

std::mutex g_focus_mu;
FocusProbe g_focus;

std::int64_t whole_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A journal whose take cannot be finished now stays for the next launch; so does its
// spill file when the journal was off for the take.
void keep_for_next_launch(std::optional<CaptureJournal>& journal, const std::optional<fs::path>& spill,
                          const fs::path& recovery) {
  if (journal) {
    journal->keep_files();
    base::logging::warn(kTarget, "MV63 take kept for recovery at the next launch ({})",
                        journal->marker_path().string());
    return;
  }
  if (!spill) return;
  std::error_code ec;
  fs::path dest = recovery / spill->filename();
  if (base::fsutil::create_dirs(recovery)) fs::rename(*spill, dest, ec);
  if (!ec) base::logging::warn(kTarget, "M3 spill kept for recovery at the next launch ({})", dest.string());
}

// Sends one command to the capture worker and waits `ms` for its answer.
template <class Cmd>
auto command_worker(Cmd cmd, std::string_view what, int ms) -> std::remove_cvref_t<decltype(*cmd.reply.wait({}))> {
  auto reply = cmd.reply;
  if (auto sent = dispatch(std::move(cmd)); !sent) return std::unexpected(sent.error());
  bool gone = false;
  auto answer = reply.wait(std::chrono::milliseconds(ms), &gone);
  if (!answer) return std::unexpected(gone ? mic_worker_gone_text(what) : mic_timed_out_text(what, ms));
  return std::move(*answer);
}
}  // namespace

void install_focus_probe(FocusProbe probe) {
  std::lock_guard lock(g_focus_mu);
  g_focus = std::move(probe);
}

FocusProbe focus_probe() {
  std::lock_guard lock(g_focus_mu);
  return g_focus;
}

std::string mic_timed_out_text(std::string_view what, int ms) {
  return named(fmt::format(
      "Microphone {} timed out after {}ms — check that the sound server is running and a microphone is chosen in your desktop's Sound settings.", what,
      ms));
}

std::string mic_worker_gone_text(std::string_view what) {
  return fmt::format("Microphone {} failed — capture worker stopped.", what);
}

std::string too_short_text(std::size_t samples) {
  return named(fmt::format("Audio too short ({} ms) — hold longer, or allow Microphone for Murmel.", samples / 16));
}

std::expected<ActiveRecording, std::string> start_recording(const fs::path& recordings, const fs::path& recovery,
                                                            bool denoise, std::optional<Clock::time_point> pressed,
                                                            const std::shared_ptr<vad::WarmVad>& vad) {
  if (auto made = base::fsutil::create_dirs(recordings); !made) return std::unexpected(made.error());
  ActiveRecording rec;
  rec.clip_path = recordings / fmt::format("{}.wav", base::timefmt::uuid_v4());
  rec.recovery_dir = recovery;
  rec.started = Clock::now();
  rec.denoise = denoise;

  // The journal is named apart from the take: its files say nothing about the clip.
  const std::string journal_id = base::timefmt::uuid_v4();
  const fs::path spill_path = recovery / fmt::format("{}.spill.pcm", journal_id);
  const fs::path marker_path = recovery / fmt::format("{}.in_progress.json", journal_id);
  std::optional<CaptureJournal> journal;
  if (auto opened = CaptureJournal::open(recovery, spill_path, marker_path))
    journal = std::move(*opened);
  else
    base::logging::warn(kTarget, "MV63 journal off for this take (writer thread)");
  std::optional<SpillWriter> spill = SpillWriter::open(rec.clip_path, recovery);
  std::shared_ptr<TakePrep> prep;
  if (denoise) prep = std::make_shared<TakePrep>(make_noise_suppressor(), vad ? vad->begin_stream() : std::nullopt);

  rec.prep = prep;
  ArmCmd arm{{}, std::move(journal), std::move(spill), pressed.value_or(rec.started), std::move(prep)};
  const auto started_before = arm.started_ms_before;
  if (auto armed = command_worker(std::move(arm), "arm", 3000); !armed) return std::unexpected(armed.error());

  // From the press to the take's first frame: the take reaches back to the press when
  // the stream was open then, so a late arm does not make a late capture.
  rec.press_to_capture_ms =
      std::max<std::int64_t>(0, whole_ms(Clock::now() - pressed.value_or(rec.started)) - started_before->load());
  base::logging::info(kTarget, "capture armed: press→capture_start={}ms (arm_wait={}ms)", rec.press_to_capture_ms,
                      whole_ms(Clock::now() - rec.started));
  rec.stop = std::make_shared<StopSignal>();
  return rec;
}

std::expected<EndedCapture, std::string> end_capture(ActiveRecording recording) {
  const double seconds = std::chrono::duration<double>(Clock::now() - recording.started).count();
  if (recording.stop) recording.stop->raise();
  capture_level::LEVEL.store(0);

  auto audio = command_worker(StopCmd{}, "stop", 5000);
  if (!audio) return std::unexpected(audio.error());
  return EndedCapture{std::move(*audio), std::move(recording), std::max(seconds, 0.01)};
}

StopJoin::StopJoin(ActiveRecording recording) : result_(std::make_shared<std::optional<Result>>()) {
  auto shared = std::make_shared<ActiveRecording>(std::move(recording));
  try {
    thread_ =
        base::spawn_named("tv-capture-stop", [slot = result_, shared] { *slot = end_capture(std::move(*shared)); });
  } catch (const std::system_error& e) {
    // Without the thread the stop still has to happen: it runs on the caller instead.
    base::logging::warn(kTarget, "capture stop thread not started ({}) — stopping inline", e.what());
    *result_ = end_capture(std::move(*shared));
  }
}

StopJoin::~StopJoin() {
  if (thread_.joinable()) thread_.join();
}

StopJoin::Result StopJoin::join() {
  if (thread_.joinable()) thread_.join();
  if (!result_ || !*result_) return std::unexpected(mic_worker_gone_text("stop"));
  Result r = std::move(**result_);
  result_->reset();
  return r;
}

StopEdge end_at_stop_edge(ActiveRecording recording, const FocusProbe& probe) {
  StopEdge edge{StopJoin(std::move(recording)), std::nullopt, std::nullopt, {}};
  // The focus is read now, before the user can switch applications, while the stop runs.
  if (probe.app_name) edge.app_name = probe.app_name();
  if (probe.bundle_id) edge.bundle_id = probe.bundle_id();
  if (probe.ax_context) edge.ax_context = probe.ax_context(edge.bundle_id);
  return edge;
}

std::size_t cap_cut_index(std::span<const float> samples, std::uint32_t rate, std::size_t cap,
                          std::chrono::nanoseconds window) {
  if (samples.size() <= cap) return samples.size();
  const double window_samples = std::chrono::duration<double>(window).count() * rate;
  const double low_f = static_cast<double>(cap) - window_samples;
  const std::size_t low = low_f > 0 ? static_cast<std::size_t>(low_f) : 0;
  auto frames = voiced_frames(samples.first(cap), rate);
  if (!frames) return cap;
  const auto frame_len = static_cast<std::size_t>(std::llround(frames->frame_seconds * rate));
  if (frame_len == 0) return cap;
  std::optional<std::size_t> candidate;
  std::size_t run_start = 0;
  bool prev_voiced = true;  // frame 0 starts a run when it is unvoiced
  for (std::size_t i = 0; i < frames->flags.size(); ++i) {
    const bool voiced = frames->flags[i] != 0;
    if (!voiced) {
      if (prev_voiced) run_start = i * frame_len;
      if (run_start >= low && run_start <= cap) candidate = run_start;
    }
    prev_voiced = voiced;
  }
  return candidate ? std::min(*candidate, cap) : cap;
}

std::vector<std::pair<double, double>> pauses_of(const std::vector<std::uint8_t>& flags, double frame_seconds) {
  std::vector<std::pair<double, double>> pauses;
  std::size_t voiced = 0;
  for (auto f : flags) voiced += f ? 1 : 0;
  const double total = frame_seconds * static_cast<double>(voiced);
  if (!(total > 0)) return pauses;
  bool seen = false;
  std::size_t gap = 0;
  double so_far = 0;
  for (auto f : flags) {
    if (f) {
      if (seen && gap > 0) pauses.emplace_back(static_cast<double>(gap) * frame_seconds, so_far / total);
      seen = true;
      gap = 0;
      so_far += frame_seconds;
    } else if (seen) {
      ++gap;
    }
  }
  return pauses;
}

namespace {

// The take as its stream prepared it while it recorded, levelled and faded; none when
// that cannot stand in for finalising the captured audio: a damaged or salvaged take,
// or noise suppression that took away nearly everything (the captured take is then
// finalised as it was, without suppression).
std::optional<std::vector<float>> from_prepared(CapturedAudio& audio) {
  if (!audio.prepared || audio.damaged || !audio.prepared->all_finite || audio.prepared->samples.empty())
    return std::nullopt;
  PreparedTake& p = *audio.prepared;
  const auto n = static_cast<double>(p.samples.size());
  if (p.suppressed && p.input_sum_squares / n > 1e-10 && p.output_sum_squares < 0.0025 * p.input_sum_squares)
    return std::nullopt;
  std::vector<float> samples = std::move(p.samples);
  float gain = audio.gain;
  if (p.held_gain) {
    float peak = 0.0f;
    for (float x : samples) peak = std::max(peak, std::fabs(x));
    if (peak * *p.held_gain <= 1.0f) {
      gain = *p.held_gain;
    } else {
      base::logging::info(kTarget, "take levelled as a whole: its level held while recording would clip it");
    }
  }
  for (float& x : samples) x = std::clamp(x * gain, -1.0f, 1.0f);
  if (auto faded = edge_fade(samples)) samples = std::move(*faded);
  // The spill file and the copy in memory are no longer needed.
  audio.spill.reset();
  audio.samples.clear();
  return samples;
}

}  // namespace

std::expected<RecordingResult, std::string> finish_recording(EndedCapture ended, vad::WarmVad* vad) {
  std::optional<CaptureJournal> journal = std::move(ended.audio.journal);
  ended.audio.journal.reset();
  const ActiveRecording& rec = ended.recording;
  const bool device_errored = ended.audio.device_errored;

  std::optional<std::vector<bool>> voiced_decisions;
  std::optional<std::string> vad_error;
  std::vector<float> samples;
  if (auto prepared = from_prepared(ended.audio)) {
    samples = std::move(*prepared);
    voiced_decisions = std::move(ended.audio.prepared->voiced);
    vad_error = std::move(ended.audio.prepared->vad_error);
    base::logging::info(kTarget, "take finished from its stream (suppressed={} judged={})",
                        ended.audio.prepared->suppressed, voiced_decisions.has_value());
  } else {
    if (ended.audio.prepared)
      base::logging::info(kTarget, "take finalised after the stop: its stream's preparation does not stand");
    const bool suppress = rec.denoise && !(ended.audio.prepared && ended.audio.prepared->suppressed &&
                                           ended.audio.prepared->all_finite && !ended.audio.damaged);
    ended.audio.prepared.reset();
    auto finalized = finalize_take(std::move(ended.audio), suppress);
    if (!finalized) {
      if (finalized.error().keep_for_recovery)
        keep_for_next_launch(journal, finalized.error().spill, rec.recovery_dir);
      return std::unexpected(finalized.error().text);
    }
    samples = std::move(*finalized);
  }

  if (samples.size() > kTakeCapSamples) {
    const std::size_t cut = cap_cut_index(samples, 16000, kTakeCapSamples, std::chrono::seconds(2));
    base::logging::info(kTarget, "session ceiling: take ran to {:.1f}s, cut at {:.1f}s (ceiling {}s)",
                        static_cast<double>(samples.size()) / 16000.0, static_cast<double>(cut) / 16000.0, 1800);
    if (cut < samples.size()) samples.resize(cut);
  }
  if (samples.size() < kMinTakeSamples) return std::unexpected(too_short_text(samples.size()));

  double voiced_seconds = 0;
  std::vector<std::pair<double, double>> pauses;
  if (auto frames = voiced_frames(samples, 16000)) {
    std::size_t voiced = 0;
    for (auto f : frames->flags) voiced += f ? 1 : 0;
    voiced_seconds = frames->frame_seconds * static_cast<double>(voiced);
    pauses = pauses_of(frames->flags, frames->frame_seconds);
  }
  const double speech_seconds =
      std::max(0.05, voiced_seconds >= 0.1 ? voiced_seconds : static_cast<double>(samples.size()) / 16000.0);

  bool has_speech = true;
  std::size_t trimmed_from = 0;
  if (vad) {
    std::expected<vad::Isolated, std::string> isolated;
    if (vad_error) {
      isolated = std::unexpected(*vad_error);
    } else if (voiced_decisions) {
      voiced_decisions->resize(samples.size() / vad::kFrame);
      isolated = vad::isolate_decided(*voiced_decisions, samples, 16000);
    } else {
      isolated = vad->isolate(samples, 16000);
    }
    if (!isolated) {
      base::logging::warn(kTarget, "MV36 silero unavailable, using energy VAD: {}", isolated.error());
    } else {
      // Where the trim starts the take tells a lost opening from one the detector heard as silence.
      base::logging::info(kTarget, "MV36 silero: has_speech={} voiced={:.2f}s trimmed={}{}", isolated->has_speech,
                          isolated->voiced_seconds, isolated->trimmed.has_value(),
                          isolated->trimmed ? fmt::format(" (from {:.2f}s of {:.2f}s)",
                                                          static_cast<double>(isolated->trimmed_from) / 16000.0,
                                                          static_cast<double>(samples.size()) / 16000.0)
                                            : std::string());
      if (isolated->has_speech && isolated->trimmed && !isolated->trimmed->empty()) {
        samples = std::move(*isolated->trimmed);
        trimmed_from = isolated->trimmed_from;
      }
      has_speech = isolated->has_speech;
    }
  }

  // The journal goes with the clip and is dropped only once the clip's recovery link
  // exists, so a crash in between still leaves one copy on disk.
  ClipWav clip = ClipWav::spawn(rec.clip_path, samples, rec.recovery_dir, std::move(journal));
  RecordingResult result{std::move(samples), std::move(clip),          std::move(pauses),
                         speech_seconds,     voiced_seconds,           ended.seconds,
                         rec.press_to_capture_ms, has_speech, device_errored};
  if (vad && voiced_decisions && !vad_error) {
    result.stream_voiced = std::move(voiced_decisions);
    result.trimmed_from = trimmed_from;
  }
  return result;
}

}  // namespace audio::record

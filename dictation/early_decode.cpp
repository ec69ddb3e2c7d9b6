#include "dictation/early_decode.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <future>
#include <set>
#include <tuple>

#include "audio/take_prep.h"
#include "base/logging.h"
#include "base/threads.h"
#include "dictation/take_edges.h"
#include "transcription/early_passes.h"
#include "transcription/transcription.h"

namespace dictation::take {

namespace {
constexpr std::string_view kTarget = "murmel::dictation::early";
constexpr auto kTick = std::chrono::milliseconds(100);
using Clock = std::chrono::steady_clock;
}  // namespace

struct EarlyDecode::Shared : std::enable_shared_from_this<EarlyDecode::Shared> {
  EarlyDecodeSetup setup;
  std::shared_ptr<transcription::EarlyPasses> passes = std::make_shared<transcription::EarlyPasses>();
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  bool done = false;
  // The pass on the engine: where it ends in the stream, whether it holds only if the
  // key comes up in the present pause, and how to stop it.
  struct InFlight {
    std::size_t to = 0;
    bool tail = false;
    bool abandoned = false;
    transcription::CancelHandle cancel;
  };
  std::optional<InFlight> in_flight;

  template <class T>
  std::expected<T, std::string> decode(std::size_t to, bool tail,
                                       std::function<std::expected<T, std::string>(transcription::Transcriber&)> run,
                                       const std::function<bool()>& wanted);
  // Stops the pass in flight, or keeps it from starting; `mu` held.
  void abandon_in_flight() {
    if (!in_flight || in_flight->abandoned) return;
    in_flight->abandoned = true;
    if (in_flight->cancel) in_flight->cancel();
  }

  bool wait_stop(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return stopping; });
  }
  bool stopped() {
    std::lock_guard lock(mu);
    return stopping || (setup.cancelled && setup.cancelled());
  }
  void run();
};

namespace {

// The take's decode choices that an early pass must share to stand for one of its passes.
struct Choices {
  transcription::ModelLimits limits;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
};

std::optional<Choices> choices_of(const EarlyDecodeSetup& s) {
  auto limits = s.manager->model_limits_on(s.model.id, s.model.path);
  if (!limits) {
    base::logging::info(kTarget, "early decode off for this take: {}", limits.error());
    return std::nullopt;
  }
  auto support = s.manager->language_support_on(s.model.id, s.model.path);
  if (!support) {
    base::logging::info(kTarget, "early decode off for this take: {}", support.error());
    return std::nullopt;
  }
  const auto plan =
      transcription::languages::plan_decode(s.prefs, support->value_or(transcription::languages::LanguageSupport{}));
  return Choices{*limits, plan.forced, s.bias ? s.bias() : std::nullopt};
}

}  // namespace

// A pass on the engine the manager lends to dictation, stoppable by `finish`. A pass over
// the rest of the take is stopped as soon as it is no longer `wanted` (the speaker went
// on), so the engine is free again for what the take still needs.
template <class T>
std::expected<T, std::string> EarlyDecode::Shared::decode(
    std::size_t to, bool tail, std::function<std::expected<T, std::string>(transcription::Transcriber&)> run,
    const std::function<bool()>& wanted) {
  {
    std::lock_guard lock(mu);
    in_flight = InFlight{to, tail, false, {}};
  }
  auto self = shared_from_this();  // the lease's worker may outlive a timed-out wait
  auto op = [self, run = std::move(run)](transcription::Transcriber& t) {
    {
      std::lock_guard lock(self->mu);
      if (!self->in_flight || self->in_flight->abandoned)
        return std::expected<T, std::string>(std::unexpected(std::string("not wanted any more")));
      self->in_flight->cancel = t.cancel_handle();
    }
    auto out = run(t);
    std::lock_guard lock(self->mu);
    if (self->in_flight) self->in_flight->cancel = nullptr;
    return out;
  };
  auto lease = std::async(std::launch::async, [self, op = std::move(op)] {
    return self->setup.manager->template leased_interactive_on<T>(self->setup.model.id, self->setup.model.path, op);
  });
  while (lease.wait_for(kTick) != std::future_status::ready) {
    if (!tail || !wanted || wanted()) continue;
    std::lock_guard lock(mu);
    abandon_in_flight();
  }
  auto r = lease.get();
  std::lock_guard lock(mu);
  in_flight.reset();
  return r;
}

void EarlyDecode::Shared::run() {
  LiveThread live;
  const auto config = transcription::languages::dictation_decode_config();
  std::optional<Choices> choices;
  // The held level: once a window is decoded it is the take's for good; a pass over the
  // whole take holds it only while the speaker's pause lasts.
  std::optional<float> kept_gain;
  std::optional<float> pause_gain;
  std::pair<std::size_t, std::size_t> pause_take{0, 0};  // the take the present pause would end ({0, 0}: none)
  std::set<std::tuple<std::size_t, std::size_t, bool, std::uint32_t>> tried;
  audio::record::TakePrep& prep = *setup.prep;

  while (!wait_stop(kTick)) {
    if (stopped()) break;
    auto so_far = prep.so_far();
    if (!so_far.usable) continue;
    if (!choices) {
      // Nothing is asked of the engine before the take holds a voiced frame.
      if (std::find(so_far.voiced.begin(), so_far.voiced.end(), true) == so_far.voiced.end()) continue;
      choices = choices_of(setup);
      if (!choices) break;
      continue;  // the engine may have taken a while: read the stream afresh
    }
    const auto plan = transcription::plan_early_passes(so_far.voiced, so_far.samples, choices->limits, config);
    const bool pausing = !plan.passes.empty() && plan.passes.back().tail;
    if (!pausing && pause_gain) {
      // The speaker went on: the level is the whole take's again.
      pause_gain.reset();
      pause_take = {0, 0};
      if (!kept_gain) prep.hold_gain(std::nullopt);
    }
    for (const auto& pass : plan.passes) {
      if (stopped()) break;
      const std::size_t from = plan.stream_from + pass.from;
      const std::size_t to = plan.stream_from + pass.to;
      float gain = so_far.gain;
      if (kept_gain) {
        gain = *kept_gain;
      } else if (pass.timed) {
        kept_gain = pause_gain.value_or(so_far.gain);
        prep.hold_gain(kept_gain);
        gain = *kept_gain;
      } else {
        if (pause_take == std::pair{from, to}) continue;  // decoded in this pause already
        pause_take = std::pair{from, to};
        pause_gain = so_far.gain;
        prep.hold_gain(pause_gain);
        gain = *pause_gain;
      }
      if (!tried.emplace(from, to, pass.timed, std::bit_cast<std::uint32_t>(gain)).second) continue;
      const auto samples = prep.levelled(from, to, gain);
      if (samples.empty()) break;  // the take has finished meanwhile
      const auto started = Clock::now();
      std::optional<std::string> failed;
      auto shared = std::make_shared<const std::vector<float>>(samples);
      // The tail holds while the stream still plans the same rest of the take.
      auto wanted = [&, to] {
        const auto now = prep.so_far();
        if (!now.usable) return true;  // the take ended: its finish decides
        const auto again = transcription::plan_early_passes(now.voiced, now.samples, choices->limits, config);
        return !again.passes.empty() && again.passes.back().tail &&
               again.stream_from + again.passes.back().to == to;
      };
      if (pass.timed) {
        if (passes->has_timed(samples, choices->language, choices->prompt)) continue;
        auto r = decode<transcription::asr_engine::TimedTranscript>(
            to, pass.tail,
            [shared, language = choices->language, prompt = choices->prompt](transcription::Transcriber& t) {
              return t.transcribe_timed(*shared, language, prompt);
            },
            wanted);
        if (r) passes->add_timed(samples, choices->language, choices->prompt, std::move(*r));
        else failed = std::move(r.error());
      } else {
        if (passes->has_text(samples, choices->language, choices->prompt)) continue;
        auto r = decode<std::string>(
            to, pass.tail,
            [shared, language = choices->language, prompt = choices->prompt](transcription::Transcriber& t) {
              return t.transcribe(*shared, language, prompt);
            },
            wanted);
        if (r) passes->add_text(samples, choices->language, choices->prompt, std::move(*r));
        else failed = std::move(r.error());
      }
      if (failed) {
        base::logging::info(kTarget, "early pass {:.1f}s–{:.1f}s not decoded: {}", static_cast<double>(from) / 16000.0,
                            static_cast<double>(to) / 16000.0, *failed);
        if (*failed == transcription::kUserCancelled) return;
        continue;
      }
      base::logging::info(kTarget, "decoded {} {:.1f}s–{:.1f}s of the take while it records in {}ms",
                          pass.timed ? (pass.tail ? "its last window" : "a window") : "all",
                          static_cast<double>(from) / 16000.0, static_cast<double>(to) / 16000.0,
                          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    }
  }
}

std::unique_ptr<EarlyDecode> EarlyDecode::start(EarlyDecodeSetup setup) {
  if (!setup.manager || !setup.prep) return nullptr;
  auto shared = std::make_shared<Shared>();
  shared->setup = std::move(setup);
  try {
    // Detached: a cancel must not wait for the pass in flight; the thread holds all it
    // uses and reports its end through `done`.
    base::spawn_named("tv-take-early", [shared] {
      shared->run();
      std::lock_guard lock(shared->mu);
      shared->done = true;
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    base::logging::warn(kTarget, "early decode not started ({}) — the take decodes after the stop", e.what());
    return nullptr;
  }
  return std::make_unique<EarlyDecode>(std::move(shared));
}

EarlyDecode::~EarlyDecode() { stop(); }

const std::string& EarlyDecode::model_id() const { return shared_->setup.model.id; }

void EarlyDecode::stop() {
  std::lock_guard lock(shared_->mu);
  shared_->stopping = true;
  shared_->cv.notify_all();
}

std::shared_ptr<transcription::EarlyPasses> EarlyDecode::finish(std::optional<std::size_t> take_end) {
  std::unique_lock lock(shared_->mu);
  shared_->stopping = true;
  shared_->cv.notify_all();
  // A pass over the rest of the take as a pause would have ended it is of no use when
  // the take ended elsewhere: it is stopped rather than waited for.
  if (shared_->in_flight && shared_->in_flight->tail && shared_->in_flight->to != take_end)
    shared_->abandon_in_flight();
  shared_->cv.wait(lock, [&] { return shared_->done; });
  return shared_->passes;
}

}  // namespace dictation::take

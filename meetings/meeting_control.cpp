#include "meetings/meeting_control.h"

#include <ctime>

#include <fmt/format.h>

#include "base/fsutil.h"
#include "base/json_fields.h"
#include "base/logging.h"
#include "base/threads.h"
#include "storage/meetings_store.h"

namespace meetings::meeting_control {
namespace {

constexpr std::string_view kTarget = "murmel::meeting_control";

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::uint64_t whole(double seconds) { return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0; }

std::optional<std::string> ask(const NoticeSource& source) {
  if (!source || !*source) return std::nullopt;
  return (*source)();
}

MeetingStatus live_status(const std::string& id, const std::string& title, double elapsed,
                          const NoticeSource& source) {
  MeetingStatus s;
  s.recording = true;
  s.id = id;
  s.title = title;
  s.elapsed_seconds = whole(elapsed);
  s.elapsed_label = elapsed_label(elapsed);
  s.capture_available = true;
  s.system_audio = ask(source);
  return s;
}

}  // namespace

MeetingStatus MeetingStatus::idle(const EngineSlot& engine) {
  MeetingStatus s;
  s.capture_available = engine.get() != nullptr;
  if (!s.capture_available) s.unavailable_reason = std::string(kNoEngine);
  return s;
}

nlohmann::ordered_json MeetingStatus::to_json() const {
  using J = nlohmann::ordered_json;
  J j;
  MURMEL_JSON_FIELDS(j, *this, recording, id, title, elapsed_seconds, elapsed_label, capture_available,
                     unavailable_reason, system_audio);
  return j;
}

std::string_view sleep_event_name(SleepEvent event) {
  return event == SleepEvent::WillSleep ? "WillSleep" : "DidWake";
}

std::string default_title(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&tt, &local);
  char buf[32];
  const auto n = std::strftime(buf, sizeof buf, "%-l:%M %p", &local);
  return "Meeting " + std::string(buf, n);
}

bool MeetingController::TickerStop::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu);
  if (stopped) return false;
  return !cv.wait_for(lock, timeout, [&] { return stopped; });
}

void MeetingController::TickerStop::signal() {
  {
    std::lock_guard lock(mu);
    stopped = true;
  }
  cv.notify_all();
}

MeetingController::MeetingController(std::shared_ptr<storage::db::Database> db, StatusSink sink,
                                     ControllerOptions options)
    : db_(std::move(db)),
      sink_(std::make_shared<StatusSink>(std::move(sink))),
      probe_(options.probe ? std::move(options.probe) : std::make_shared<meeting_energy::SystemProbe>()),
      tick_(options.tick),
      engine_(options.engine ? options.engine : &ENGINE),
      enqueue_(std::move(options.enqueue)) {}

MeetingController::~MeetingController() { stop_if_running("controller dropped"); }

void MeetingController::publish(const MeetingStatus& status) const {
  if (*sink_) (*sink_)(status);
}

std::expected<std::string, std::string> MeetingController::start_with_kind(const std::filesystem::path& folder,
                                                                           const std::optional<std::string>& title,
                                                                           storage::meetings::MeetingKind kind) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (active_) return std::unexpected(std::string(kAlreadyRecording));
    auto engine = engine_->get();
    if (!engine) return std::unexpected(std::string(kNoEngine));
    const auto thermal = probe_->thermal();
    const auto battery = probe_->battery();
    const bool pill = probe_->pill_visible();
    if (auto made = base::fsutil::create_dirs(folder); !made)
      return std::unexpected(fmt::format("meeting audio folder: {}", made.error()));
    auto capture = engine->start(folder, kind);
    if (!capture) return std::unexpected(capture.error());

    std::string name;
    if (title) {
      const auto b = title->find_first_not_of(" \t\r\n\f\v");
      if (b != std::string::npos) name = title->substr(b, title->find_last_not_of(" \t\r\n\f\v") - b + 1);
    }
    if (name.empty()) name = default_title(std::chrono::system_clock::now());

    auto row = storage::db::create_meeting_with_kind(*db_, name, "manual", kind);
    if (!row) {
      (void)(*capture)->stop();
      return std::unexpected(row.error());
    }
    id = row->id;
    (*capture)->bind_row(id);

    auto diagnostics = std::make_shared<Diagnostics>();
    diagnostics->record.thermal_at_start = thermal;
    diagnostics->record.battery_at_start = battery;
    diagnostics->record.pill_visible = pill;
    (void)storage::db::set_meeting_diagnostics(*db_, id, diagnostics->record.to_json_text());
    base::logging::info(kTarget, "meeting {} started — kind {}, thermal {}, battery {}%{}, pill {}", id,
                        storage::meetings::kind_text(kind), meeting_energy::thermal_text(thermal),
                        battery.percent ? std::to_string(*battery.percent) : std::string("?"),
                        battery.on_ac ? " (AC)" : "", pill ? "visible" : "hidden");

    auto stop = std::make_shared<TickerStop>();
    auto source = (*capture)->system_audio_probe();
    const auto started = Clock::now();
    Active a;
    a.id = id;
    a.title = name;
    a.started = started;
    a.capture = std::move(*capture);
    a.diagnostics = diagnostics;
    a.ticker_stop = stop;
    a.system_audio = source;
    a.ticker = spawn_ticker(id, name, started, diagnostics, stop, source);
    active_ = std::move(a);
  }
  emit();
  return id;
}

std::thread MeetingController::spawn_ticker(std::string id, std::string title, Clock::time_point started,
                                            std::shared_ptr<Diagnostics> diagnostics, std::shared_ptr<TickerStop> stop,
                                            NoticeSource system_audio) {
  try {
    return base::spawn_named(
        "murmel-meeting-tick", [id = std::move(id), title = std::move(title), started, diagnostics, stop,
                                source = std::move(system_audio), probe = probe_, sink = sink_, tick = tick_] {
          while (stop->wait(tick)) {
            const double elapsed = seconds_since(started);
            const auto thermal = probe->thermal();
            {
              std::lock_guard lock(diagnostics->mu);
              auto& d = diagnostics->record;
              const auto last = d.last_thermal();
              if (thermal != last) {
                d.thermal_transitions.push_back({elapsed, last, thermal});
                base::logging::info(kTarget, "meeting {}: thermal → {} at {}", id,
                                    meeting_energy::thermal_text(thermal), elapsed_label(elapsed));
              }
            }
            if (*sink) (*sink)(live_status(id, title, elapsed, source));
          }
        });
  } catch (const std::system_error& e) {
    // The meeting still records; only the once-a-second snapshots are missing.
    base::logging::warn(kTarget, "meeting {}: status ticker not started ({})", id, e.what());
    return {};
  }
}

std::expected<StoppedMeeting, std::string> MeetingController::stop_inner(std::string_view reason,
                                                                         const std::optional<std::string>& notice) {
  std::optional<Active> taken;
  {
    std::lock_guard lock(mu_);
    if (!active_) return std::unexpected(std::string(kNotRecording));
    taken = std::move(active_);
    active_.reset();
    stopping_.fetch_add(1);  // under the lock: a reader sees the meeting active or stopping
  }
  struct StopDone {
    std::atomic<int>& n;
    ~StopDone() { n.fetch_sub(1); }
  } stop_done{stopping_};
  Active& a = *taken;
  a.ticker_stop->signal();
  if (a.ticker.joinable()) a.ticker.join();
  const double elapsed = seconds_since(a.started);
  const auto retunes = a.capture->input_retunes();
  auto outcome = a.capture->stop();
  const auto battery_end = probe_->battery();

  StoppedMeeting out{a.id, a.title, std::nullopt, elapsed, storage::meetings::MeetingState::partial};
  CaptureOutcome o;
  if (!outcome) {
    base::logging::warn(kTarget, "meeting {} capture stop failed: {}", a.id, outcome.error());
    out.message = outcome.error();
  } else {
    o = std::move(*outcome);
    out.seconds = o.seconds > 0 ? o.seconds : elapsed;
    out.state = o.mic_wav && !o.ended_early ? storage::meetings::MeetingState::transcribing
                                            : storage::meetings::MeetingState::partial;
    out.message = o.message;
  }
  if (notice) {
    out.state = storage::meetings::MeetingState::partial;
    out.message = out.message ? *notice + " " + *out.message : *notice;
  }
  {
    std::lock_guard lock(a.diagnostics->mu);
    auto& d = a.diagnostics->record;
    d.track_rates = o.track_rates;
    d.input_retunes = retunes;
    d.thermal_at_end = d.last_thermal();
    d.battery_at_end = battery_end;
    d.stop_reason = std::string(reason);
    (void)storage::db::set_meeting_diagnostics(*db_, a.id, d.to_json_text());
  }

  // The controller is idle whatever the database says next: the pages, the tray and
  // the pill's meeting flag must not keep showing a recording that has ended.
  auto fail = [&](std::string error) -> std::expected<StoppedMeeting, std::string> {
    base::logging::warn(kTarget, "meeting {} stop not recorded: {}", a.id, error);
    emit();
    return std::unexpected(std::move(error));
  };
  std::optional<std::filesystem::path> mic;
  if (o.mic_wav) mic = *o.mic_wav;
  if (auto w = storage::db::finish_meeting(*db_, a.id, out.seconds, mic); !w) return fail(w.error());
  if (o.sys_wav)
    if (auto w = storage::db::set_meeting_sys_wav_path(*db_, a.id, std::filesystem::path(*o.sys_wav)); !w)
      return fail(w.error());
  if (o.tap_rebuilds) (void)storage::db::set_meeting_tap_rebuilds(*db_, a.id, *o.tap_rebuilds);
  if (auto w = storage::db::set_meeting_state(*db_, a.id, out.state, out.message); !w) return fail(w.error());
  base::logging::info(kTarget, "meeting {} stopped after {} ({}) → {}", a.id, elapsed_label(out.seconds), reason,
                      storage::meetings::state_text(out.state));
  emit();
  if ((o.mic_wav || o.sys_wav) && enqueue_) enqueue_(a.id);
  return out;
}

void MeetingController::stop_if_running(std::string_view reason) {
  if (!is_recording()) return;
  if (auto r = stop_inner(reason); !r && r.error() != kNotRecording)
    base::logging::warn(kTarget, "stopping the live meeting on shutdown failed: {}", r.error());
}

std::expected<MeetingStatus, std::string> MeetingController::toggle_with_kind(const std::filesystem::path& folder,
                                                                              const std::optional<std::string>& title,
                                                                              storage::meetings::MeetingKind kind) {
  if (is_recording()) {
    if (auto r = stop_inner("user stopped"); !r) return std::unexpected(r.error());
  } else if (auto r = start_with_kind(folder, title, kind); !r) {
    return std::unexpected(r.error());
  }
  return status();
}

MeetingStatus MeetingController::status() const {
  std::lock_guard lock(mu_);
  if (!active_) return MeetingStatus::idle(*engine_);
  return live_status(active_->id, active_->title, seconds_since(active_->started), active_->system_audio);
}

void MeetingController::emit() const { publish(status()); }

bool MeetingController::is_recording() const {
  std::lock_guard lock(mu_);
  return active_.has_value();
}

bool MeetingController::holds_live_files() const {
  std::lock_guard lock(mu_);
  return active_.has_value() || stopping_.load() > 0;
}

SleepOutcome MeetingController::on_sleep_wake(SleepPolicy& policy, SleepEvent event) {
  if (is_recording()) {
    policy = event == SleepEvent::DidWake ? 3 : 2;
    auto r = stop_inner("system sleep", std::string(kSleepNotice));
    if (r) return {SleepOutcome::Kind::Stopped, {}};
    if (r.error() == kNotRecording) return {};  // stopped by someone else meanwhile
    return {SleepOutcome::Kind::Failed, r.error()};
  }
  if (policy == 2 && event == SleepEvent::DidWake) {
    policy = 3;
    return {SleepOutcome::Kind::Woke, {}};
  }
  return {};
}

}  // namespace meetings::meeting_control

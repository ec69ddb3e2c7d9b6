#include "transcription/transcription.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/logging.h"
#include "transcription/asr_engine.h"

namespace transcription {

namespace {

constexpr std::string_view kTarget = "murmel::transcription";
constexpr auto kEnginePoll = std::chrono::milliseconds(5);
constexpr auto kDrainPoll = std::chrono::milliseconds(10);

std::uint64_t now_unix_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The text of whatever a failed engine call threw.
std::string panic_message(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown panic";
  }
}

// Lets the idle watcher end as soon as the manager is gone rather than at its next wake-up.
struct WatchStop {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

struct InFlight {
  CancelHandle cancel;
  std::optional<StopReason> stop_reason;
  bool yields = false;
  std::uint64_t lease_id = 0;  // which lease owns this record
};

// What a decode worker reports: the engine back with the result stored by the
// operation, or no engine and the panic text.
struct WorkerMessage {
  std::optional<LoadedEngine> engine;
  std::string panic;
};

// One-shot channel between a decode worker and the caller waiting for it.
struct OneShot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<WorkerMessage> message;
  bool sender_gone = false;
  bool receiver_gone = false;
};

// The worker's end of the channel. A worker that ends without sending closes it, so the
// caller sees the worker died instead of waiting out its time-out.
class Sender {
 public:
  explicit Sender(std::shared_ptr<OneShot> chan) : chan_(std::move(chan)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    std::lock_guard lk(chan_->mu);
    chan_->sender_gone = true;
    chan_->cv.notify_all();
  }
  void send(WorkerMessage message) {
    std::optional<WorkerMessage> unwanted;  // dropped outside the lock
    {
      std::lock_guard lk(chan_->mu);
      if (chan_->receiver_gone)
        unwanted = std::move(message);
      else
        chan_->message = std::move(message);
      chan_->cv.notify_all();
    }
  }

 private:
  std::shared_ptr<OneShot> chan_;
};

}  // namespace

struct TranscriptionManager::State {
  Duration idle_unload_after;
  Duration watch_period;
  Duration decode_timeout;
  Duration engine_wait;
  Loader loader;

  mutable std::mutex resident_mu;
  std::optional<LoadedEngine> resident;  // empty while none is loaded, lent out or loading
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> leased{0};

  std::mutex in_flight_mu;
  std::optional<InFlight> in_flight;
  std::uint64_t next_lease_id = 0;  // guarded by in_flight_mu

  std::atomic<std::uint64_t> pending_dictations{0};
  std::atomic<std::uint64_t> last_used_ms{0};
  std::atomic<bool> exiting{false};
  std::mutex load_lock;
  std::atomic<bool> loading{false};
  std::atomic<bool> live_recording{false};
  std::atomic<bool> user_cancelled{false};

  std::shared_ptr<WatchStop> watch_stop = std::make_shared<WatchStop>();

  ~State() {
    std::lock_guard lk(watch_stop->mu);
    watch_stop->stop = true;
    watch_stop->cv.notify_all();
  }

  bool busy() const { return leased.load() > 0 || loading.load(); }
  bool resident_is(const std::string& model_id) const {
    std::lock_guard lk(resident_mu);
    return resident && resident->model_id == model_id;
  }
};

std::string_view stop_reason_text(StopReason reason) {
  switch (reason) {
    case StopReason::Preempted: return kPreempted;
    case StopReason::Exiting: return kAbandoned;
    case StopReason::UserCancelled: return kUserCancelled;
  }
  return kUserCancelled;
}

nlohmann::ordered_json EngineStatus::to_json() const {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, *this, loaded, loading, transcribing, model_id, idle_seconds, idle_unload_seconds,
                     polish_sidecar);
  return j;
}

TranscriptionManager TranscriptionManager::with_loader(Loader loader, Duration idle_unload_after,
                                                       Duration watch_period,
                                                       Duration decode_timeout,
                                                       Duration engine_wait) {
  auto state = std::make_shared<State>();
  state->idle_unload_after = idle_unload_after;
  state->watch_period = watch_period;
  state->decode_timeout = decode_timeout;
  state->engine_wait = engine_wait;
  state->loader = std::move(loader);
  state->last_used_ms = now_unix_ms();

  // The watcher holds only a weak reference, so it never keeps the manager alive.
  std::weak_ptr<State> weak = state;
  try {
    std::thread([weak, stop = state->watch_stop, period = watch_period] {
      for (;;) {
        {
          std::unique_lock lk(stop->mu);
          if (stop->cv.wait_for(lk, period, [&] { return stop->stop; })) break;
        }
        auto live = weak.lock();
        if (!live) break;
        TranscriptionManager(std::move(live)).unload_if_idle();
      }
      base::logging::debug(kTarget, "ASR idle watcher exiting — manager dropped");
    }).detach();
  } catch (const std::system_error&) {
    base::logging::panic("failed to spawn thread");
  }
  return TranscriptionManager(std::move(state));
}

TranscriptionManager TranscriptionManager::make_default(PauseDetector detector) {
  using std::chrono::seconds;
  return with_loader(default_loader(std::move(detector)), seconds(900), seconds(60), seconds(120));
}

Loader TranscriptionManager::default_loader(PauseDetector detector) {
  return pause_splitting(asr_engine::loader(), std::move(detector));
}

// ---- Engine slot -----------------------------------------------------------------------

TranscriptionManager::Result<void> TranscriptionManager::load(const std::string& model_id,
                                                              const std::filesystem::path& model_path) {
  State& s = *state_;
  if (s.exiting) return std::unexpected(std::string(kAppExiting));
  if (s.resident_is(model_id)) {
    touch();
    return {};
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(model_path, ec))
    return std::unexpected(
        fmt::format("model '{}' is not downloaded ({} missing)", model_id, model_path.string()));

  std::lock_guard load_guard(s.load_lock);
  if (s.resident_is(model_id)) {  // a concurrent load may have finished meanwhile
    touch();
    return {};
  }
  {
    std::lock_guard lk(s.resident_mu);
    if (s.exiting) return std::unexpected(std::string(kAppExiting));
    s.loading = true;
  }

  std::expected<std::unique_ptr<Transcriber>, std::string> loaded;
  try {
    loaded = s.loader(model_path);
  } catch (...) {
    loaded = std::unexpected("ASR model load panicked: " + panic_message(std::current_exception()));
  }
  if (loaded && !*loaded)
    loaded = std::unexpected(fmt::format("failed to load model {}: the loader gave no engine",
                                         model_path.string()));
  if (!loaded) {
    s.loading = false;
    return std::unexpected(std::move(loaded.error()));
  }

  std::optional<LoadedEngine> replaced;  // dropped outside the lock
  {
    std::unique_lock lk(s.resident_mu);
    if (s.exiting) {
      lk.unlock();
      loaded->reset();
      s.loading = false;
      base::logging::info(kTarget, "dropping freshly loaded ASR engine '{}' — the app is exiting", model_id);
      return std::unexpected(std::string(kAppExiting));
    }
    ++s.generation;
    replaced = std::move(s.resident);
    s.resident = LoadedEngine{model_id, std::move(*loaded)};
  }
  replaced.reset();
  s.loading = false;
  touch();
  base::logging::info(kTarget, "ASR model '{}' loaded and warm", model_id);
  return {};
}

void TranscriptionManager::unload() {
  State& s = *state_;
  std::optional<LoadedEngine> dropped;
  {
    // The generation moves under the slot lock so that an engine coming back from a
    // lease either sees the change or lands before it and is taken out here.
    std::lock_guard lk(s.resident_mu);
    ++s.generation;
    dropped = std::move(s.resident);
    s.resident.reset();
  }
  if (dropped) base::logging::info(kTarget, "ASR model '{}' unloaded", dropped->model_id);
}

bool TranscriptionManager::is_loaded() const {
  std::lock_guard lk(state_->resident_mu);
  return state_->resident.has_value() || state_->leased.load() > 0;
}

std::optional<std::string> TranscriptionManager::resident_model_id() const {
  std::lock_guard lk(state_->resident_mu);
  if (!state_->resident) return std::nullopt;
  return state_->resident->model_id;
}

void TranscriptionManager::touch() { state_->last_used_ms = now_unix_ms(); }

std::uint64_t TranscriptionManager::generation() const { return state_->generation.load(); }

EngineStatus TranscriptionManager::status(const std::function<nlohmann::json()>& polish_sidecar) const {
  const State& s = *state_;
  EngineStatus st;
  {
    std::lock_guard lk(s.resident_mu);
    const auto leased = s.leased.load();
    st.loaded = s.resident.has_value() || leased > 0;
    st.transcribing = leased > 0;
    st.loading = s.loading.load();
    if (s.resident) st.model_id = s.resident->model_id;
  }
  const auto now = now_unix_ms();
  const auto last = s.last_used_ms.load();
  st.idle_seconds = (now > last ? now - last : 0) / 1000;
  st.idle_unload_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(s.idle_unload_after).count();
  st.polish_sidecar = polish_sidecar ? polish_sidecar() : nlohmann::json(nullptr);
  return st;
}

void TranscriptionManager::unload_if_idle() {
  State& s = *state_;
  if (s.busy()) {
    // A busy engine is never idle; its idle time restarts when it comes back.
    touch();
    return;
  }
  {
    std::lock_guard lk(s.resident_mu);
    if (!s.resident) return;
  }
  const auto now = now_unix_ms();
  const auto last = s.last_used_ms.load();
  const std::uint64_t idle_ms = now > last ? now - last : 0;
  if (idle_ms >= static_cast<std::uint64_t>(s.idle_unload_after.count())) {
    base::logging::info(kTarget, "unloading ASR model after {}s idle", idle_ms / 1000);
    unload();
  }
}

DrainResult TranscriptionManager::drain_and_unload(Duration budget) {
  State& s = *state_;
  s.exiting = true;
  bool busy;
  {
    std::lock_guard lk(s.resident_mu);
    busy = s.busy();
  }
  if (!busy) {
    unload();
    return DrainResult::NothingInFlight;
  }
  abandon_in_flight();
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    if (!s.busy()) {
      unload();
      return DrainResult::Drained;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      base::logging::warn(kTarget, "exit: an ASR engine is still in flight after {}ms — quitting anyway",
                          budget.count());
      unload();
      return DrainResult::BudgetExhausted;
    }
    std::this_thread::sleep_for(kDrainPoll);
  }
}

TranscriptionManager::Result<LoadedEngine> TranscriptionManager::take_engine(std::uint64_t* generation) {
  State& s = *state_;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    {
      // Loads and unloads move the generation under this lock, so the value read here
      // belongs to the engine taken with it.
      std::lock_guard lk(s.resident_mu);
      if (s.resident) {
        if (generation) *generation = s.generation.load();
        LoadedEngine engine = std::move(*s.resident);
        s.resident.reset();
        return engine;
      }
    }
    if (!s.busy() || std::chrono::steady_clock::now() - start >= s.engine_wait)
      return std::unexpected(std::string(kNoModelLoaded));
    std::this_thread::sleep_for(kEnginePoll);
  }
}

void TranscriptionManager::return_engine(LoadedEngine engine, std::uint64_t generation) {
  State& s = *state_;
  if (s.exiting) {
    base::logging::info(kTarget, "dropping ASR engine '{}' — the app is exiting", engine.model_id);
    return;
  }
  std::optional<LoadedEngine> dropped;  // dropped outside the lock
  bool stale = false;
  {
    std::lock_guard lk(s.resident_mu);
    if (generation != s.generation.load()) {
      stale = true;
      dropped = std::move(engine);
    } else if (!s.resident) {
      s.resident = std::move(engine);
    } else {
      dropped = std::move(engine);  // another model was loaded meanwhile; it keeps the slot
    }
  }
  if (stale)
    base::logging::debug(kTarget, "dropping stale ASR engine '{}' (model changed during transcription)",
                         dropped->model_id);
}

// ---- Lease -------------------------------------------------------------------------------

TranscriptionManager::Result<void> TranscriptionManager::lease_raw(
    std::optional<std::string> model_id, bool yields, std::function<void(Transcriber&)> op) {
  State& s = *state_;
  touch();
  std::uint64_t generation = 0;
  auto taken = take_engine(&generation);
  if (!taken) return std::unexpected(std::move(taken.error()));
  LoadedEngine engine = std::move(*taken);
  if (model_id && *model_id != engine.model_id) {
    base::logging::debug(kTarget, "ASR engine '{}' is resident but '{}' was asked for — handing it back",
                         engine.model_id, *model_id);
    return_engine(std::move(engine), generation);
    return std::unexpected(std::string(kNoModelLoaded));
  }

  ++s.leased;
  engine.engine->reset_cancel();
  const CancelHandle cancel = engine.engine->cancel_handle();
  std::uint64_t lease_id;
  {
    std::lock_guard lk(s.in_flight_mu);
    lease_id = ++s.next_lease_id;
    s.in_flight = InFlight{cancel, std::nullopt, yields, lease_id};
  }
  if (yields) {
    // Such a decode starts already cancelled and ends with the matching stop text.
    if (s.exiting)
      abandon_in_flight();
    else if (s.pending_dictations.load() > 0)
      preempt_in_flight();
  }

  auto chan = std::make_shared<OneShot>();
  try {
    std::thread([chan, engine = std::move(engine), op = std::move(op)]() mutable {
      Sender sender(chan);
      std::string panic;
      try {
        op(*engine.engine);
      } catch (...) {
        panic = "ASR engine panicked: " + panic_message(std::current_exception());
      }
      if (panic.empty()) {
        sender.send(WorkerMessage{std::move(engine), {}});
      } else {
        engine.engine.reset();  // a panicked engine is never handed back
        sender.send(WorkerMessage{std::nullopt, std::move(panic)});
      }
    }).detach();
  } catch (const std::system_error&) {
    base::logging::panic("failed to spawn thread");
  }

  std::optional<WorkerMessage> message;
  bool timed_out = false;
  {
    std::unique_lock lk(chan->mu);
    if (!chan->cv.wait_for(lk, s.decode_timeout,
                           [&] { return chan->message.has_value() || chan->sender_gone; })) {
      chan->receiver_gone = true;
      timed_out = true;
    } else if (chan->message) {
      message = std::move(chan->message);
    }
  }

  Result<void> result;
  if (timed_out) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(s.decode_timeout).count();
    result = std::unexpected(fmt::format("transcription timed out after {}s", secs));
    // The abandoned decode must not run on beside the next engine a dictation loads.
    base::logging::warn(kTarget, "transcription timed out after {}s — cancelling the abandoned decode", secs);
    if (cancel) cancel();  // an engine may offer no handle; calling an empty one would throw
  } else if (!message) {
    result = std::unexpected(std::string(kWorkerDied));
  } else if (message->engine) {
    return_engine(std::move(*message->engine), generation);
  } else {
    result = std::unexpected(std::move(message->panic));
  }

  std::optional<StopReason> reason;
  {
    std::lock_guard lk(s.in_flight_mu);
    // A later lease (on a second engine loaded meanwhile) may own the record now.
    if (s.in_flight && s.in_flight->lease_id == lease_id) {
      reason = s.in_flight->stop_reason;
      s.in_flight.reset();
    }
  }
  --s.leased;
  touch();
  if (reason) return std::unexpected(std::string(stop_reason_text(*reason)));
  return result;
}

TranscriptionManager::Result<void> TranscriptionManager::reload_after_miss(
    const std::string& model_id, const std::filesystem::path& model_path, int attempt) {
  base::logging::info(kTarget, "dictation needs '{}' but another model is resident — reloading it (attempt {})",
                      model_id, attempt);
  return load(model_id, model_path);
}

bool TranscriptionManager::cancel_in_flight_for_user() {
  State& s = *state_;
  // Set first, so a windowed take stops before its next window even when no decode runs
  // at this instant.
  s.user_cancelled.store(true, std::memory_order_seq_cst);
  CancelHandle handle;
  {
    std::lock_guard lk(s.in_flight_mu);
    if (s.in_flight && !s.in_flight->stop_reason && s.in_flight->cancel) {
      s.in_flight->stop_reason = StopReason::UserCancelled;
      handle = s.in_flight->cancel;
    }
  }
  if (!handle) return false;
  base::logging::info(kTarget, "the user cancelled the take — cancelling its in-flight decode");
  handle();
  return true;
}

void TranscriptionManager::preempt_in_flight() {
  State& s = *state_;
  CancelHandle handle;
  {
    std::lock_guard lk(s.in_flight_mu);
    if (s.in_flight && s.in_flight->yields && !s.in_flight->stop_reason && s.in_flight->cancel) {
      s.in_flight->stop_reason = StopReason::Preempted;
      handle = s.in_flight->cancel;
    }
  }
  if (!handle) return;
  base::logging::info(kTarget, "a dictation is waiting — cancelling the in-flight meeting chunk decode");
  handle();
}

void TranscriptionManager::abandon_in_flight() {
  State& s = *state_;
  CancelHandle handle;
  {
    std::lock_guard lk(s.in_flight_mu);
    if (s.in_flight && s.in_flight->cancel) {
      if (s.in_flight->yields) s.in_flight->stop_reason = StopReason::Exiting;
      handle = s.in_flight->cancel;
    }
  }
  if (!handle) return;
  base::logging::info(kTarget, "exit: cancelling the in-flight transcription");
  handle();
}

TranscriptionManager::Result<std::optional<languages::LanguageSupport>> TranscriptionManager::language_support_on(
    const std::string& model_id, const std::filesystem::path& model_path) {
  using T = std::optional<languages::LanguageSupport>;
  return leased_interactive_on<T>(model_id, model_path,
                                  [](Transcriber& t) -> Result<T> { return t.language_support(); });
}

TranscriptionManager::Result<std::optional<std::string>>
TranscriptionManager::last_detected_language_on(const std::string& model_id,
                                                const std::filesystem::path& model_path) {
  using T = std::optional<std::string>;
  return leased_interactive_on<T>(
      model_id, model_path, [](Transcriber& t) -> Result<T> { return t.last_detected_language(); });
}

void TranscriptionManager::set_live_recording(bool recording) { state_->live_recording = recording; }

void TranscriptionManager::clear_user_cancel() {
  state_->user_cancelled.store(false, std::memory_order_seq_cst);
}

bool TranscriptionManager::dictation_pending() const {
  return state_->pending_dictations.load() > 0 || state_->live_recording.load();
}

bool TranscriptionManager::live_recording() const { return state_->live_recording.load(); }

void TranscriptionManager::add_pending_dictation() { ++state_->pending_dictations; }
void TranscriptionManager::remove_pending_dictation() { --state_->pending_dictations; }

bool TranscriptionManager::user_cancel_requested() const {
  return state_->user_cancelled.load(std::memory_order_seq_cst);
}

TranscriptionManager::Duration TranscriptionManager::decode_timeout() const {
  return state_->decode_timeout;
}

}  // namespace transcription

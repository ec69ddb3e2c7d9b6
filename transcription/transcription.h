#pragma once
// The one way Murmel decodes audio. The manager keeps at most one model loaded in the
// speech engine and lends it to one decode at a time: each decode runs on a fresh worker
// thread while the caller waits with a time-out, a dictation takes the engine from
// meeting work by cancelling it, an idle engine is unloaded, and the exit drains it.
//
// `TranscriptionManager` is a cheap handle; copies share one state.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "transcription/decode_passes.h"
#include "transcription/engine_demand.h"
#include "transcription/pause_split.h"
#include "transcription/take_windows.h"
#include "transcription/transcribe_progress.h"
#include "transcription/transcriber.h"

namespace transcription {

// Error texts callers compare or show.
inline constexpr const char* kNoModelLoaded = "no ASR model is loaded";
inline constexpr const char* kAppExiting = "the app is exiting";
inline constexpr const char* kUserCancelled = "transcription cancelled by the user";
inline constexpr const char* kPreempted = "meeting chunk preempted by a dictation";
inline constexpr const char* kAbandoned = "meeting chunk abandoned — the app is exiting";
inline constexpr const char* kWorkerDied = "transcription worker died unexpectedly";

struct LoadedEngine {
  std::string model_id;  // catalogue id of the model the engine was loaded from
  std::unique_ptr<Transcriber> engine;
};

// Why the manager cancelled a decode; each replaces the decode's own result.
enum class StopReason { Preempted, Exiting, UserCancelled };
std::string_view stop_reason_text(StopReason reason);

struct EngineStatus {
  bool loaded = false;
  bool loading = false;
  bool transcribing = false;
  std::optional<std::string> model_id;  // absent while nothing sits in the slot (also while lent)
  std::uint64_t idle_seconds = 0;
  std::uint64_t idle_unload_seconds = 0;
  nlohmann::json polish_sidecar;  // as the polish side serialises its status

  // Keys in the order the pages expect.
  nlohmann::ordered_json to_json() const;
};

enum class DrainResult : int { NothingInFlight = 0, Drained = 1, BudgetExhausted = 2 };

class TranscriptionManager final : public long_audio::EngineDemand {
 public:
  using Duration = std::chrono::milliseconds;
  template <class T>
  using Result = std::expected<T, std::string>;
  template <class T>
  using Operation = std::function<Result<T>(Transcriber&)>;

  // Starts the idle watcher. `engine_wait` bounds how long a lease waits for an engine
  // that is lent out or loading.
  static TranscriptionManager with_loader(Loader loader, Duration idle_unload_after,
                                          Duration watch_period, Duration decode_timeout,
                                          Duration engine_wait = std::chrono::seconds(60));
  // The application's manager: the default loader, 900 s idle unload, 60 s watch, 120 s decode.
  static TranscriptionManager make_default(PauseDetector detector = {});
  // Opens model files through the speech engine binding, each engine decoding its
  // passes one stretch of speech at a time between long pauses, found by `detector`
  // (by loudness when it gives none).
  static Loader default_loader(PauseDetector detector = {});

  // ---- Engine slot -------------------------------------------------------------------
  // Makes `model_id` the resident engine (blocking; run off the main thread).
  Result<void> load(const std::string& model_id, const std::filesystem::path& model_path);
  void unload();
  bool is_loaded() const;
  // The model id of the engine sitting in the slot; none while the slot is empty or its
  // engine is lent out to a decode.
  std::optional<std::string> resident_model_id() const;
  void touch();
  // `polish_sidecar` reads the polish pool's status; without it the field is null.
  EngineStatus status(const std::function<nlohmann::json()>& polish_sidecar = {}) const;
  void unload_if_idle();
  // The exit drain: cancels what is in flight, waits up to `budget`, then unloads.
  DrainResult drain_and_unload(Duration budget);
  // Takes the engine out of the slot, waiting while it is lent out or loading.
  // `generation`, when given, receives the counter as it stood when this engine was
  // taken: read any earlier, a load the caller waited for would make its own engine
  // look stale.
  Result<LoadedEngine> take_engine(std::uint64_t* generation = nullptr);
  // Hands a lent engine back; `generation` is the value `take_engine` gave with it.
  void return_engine(LoadedEngine engine, std::uint64_t generation);
  std::uint64_t generation() const;

  // ---- Lease and cancellation --------------------------------------------------------
  // Runs `op` on the engine on a worker thread; `yields` decodes give way to dictation
  // and to exit. Without a model id any resident engine serves.
  template <class T>
  Result<T> leased_on(std::optional<std::string> model_id, bool yields, Operation<T> op);
  // `leased_on` that reloads the model (up to three times) when it is not resident.
  template <class T>
  Result<T> leased_interactive_on(const std::string& model_id,
                                  const std::filesystem::path& model_path, Operation<T> op);
  bool cancel_in_flight_for_user();
  void preempt_in_flight();
  void abandon_in_flight();
  Result<std::optional<languages::LanguageSupport>> language_support_on(const std::string& model_id,
                                                                        const std::filesystem::path& model_path);
  Result<std::optional<std::string>> last_detected_language_on(
      const std::string& model_id, const std::filesystem::path& model_path);
  // What the model can decode in one pass (loading it when it is not resident).
  Result<ModelLimits> model_limits_on(const std::string& model_id, const std::filesystem::path& model_path);

  // ---- Flags set by the dictation take -------------------------------------------------
  void set_live_recording(bool recording);
  void clear_user_cancel();
  bool dictation_pending() const override;
  bool live_recording() const override;

  // ---- Decode passes (decode_passes.cpp) -----------------------------------------------
  // A whole dictation in one pass; takes the engine away from meeting work.
  Result<std::string> transcribe_interactive_on(const std::optional<ModelRef>& model,
                                                std::vector<float> samples,
                                                std::optional<std::string> language,
                                                std::optional<std::string> prompt);
  Result<asr_engine::TimedTranscript> transcribe_timed_interactive(const std::optional<ModelRef>& model,
                                                                   std::vector<float> samples,
                                                                   std::optional<std::string> language,
                                                                   std::optional<std::string> prompt);
  // A meeting chunk or live snapshot: gives way to dictation and exit, never loads.
  Result<asr_engine::TimedTranscript> transcribe_timed_inner(std::optional<std::string> model_id,
                                                             std::vector<float> samples,
                                                             std::optional<std::string> language,
                                                             std::optional<std::string> prompt);
  // A dictation take of any length: long takes are decoded in windows under a deadline.
  Result<DictationTake> transcribe_take_inner(const std::optional<ModelRef>& model, std::vector<float> samples,
                                              std::optional<std::string> language, std::optional<std::string> prompt,
                                              const TakeDecodeConfig& config,
                                              transcribe_progress::TakeObserver& observer);

 private:
  struct State;
  class PendingDictation;
  explicit TranscriptionManager(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // The lease around a type-erased operation; ok means the operation ran to its end.
  Result<void> lease_raw(std::optional<std::string> model_id, bool yields,
                         std::function<void(Transcriber&)> op);
  // Logs the reload and loads the model again after a miss.
  Result<void> reload_after_miss(const std::string& model_id,
                                 const std::filesystem::path& model_path, int attempt);
  template <class T>
  Result<T> interactive_pass(const std::optional<ModelRef>& model, Operation<T> op);
  void add_pending_dictation();
  void remove_pending_dictation();
  bool user_cancel_requested() const;
  Duration decode_timeout() const;

  std::shared_ptr<State> state_;
};

template <class T>
TranscriptionManager::Result<T> TranscriptionManager::leased_on(std::optional<std::string> model_id,
                                                                bool yields, Operation<T> op) {
  // The worker writes the result here before it reports back; after a time-out the slot
  // stays alive with the worker and nobody reads it.
  auto slot = std::make_shared<std::optional<Result<T>>>();
  auto ran = lease_raw(std::move(model_id), yields,
                       [op = std::move(op), slot](Transcriber& engine) { *slot = op(engine); });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return std::move(**slot);
}

template <class T>
TranscriptionManager::Result<T> TranscriptionManager::leased_interactive_on(
    const std::string& model_id, const std::filesystem::path& model_path, Operation<T> op) {
  constexpr int kMaxReloads = 3;
  for (int attempt = 0;;) {
    auto r = leased_on<T>(model_id, false, op);
    if (r || r.error() != kNoModelLoaded || attempt >= kMaxReloads) return r;
    ++attempt;
    if (auto loaded = reload_after_miss(model_id, model_path, attempt); !loaded)
      return std::unexpected(std::move(loaded.error()));
  }
}

}  // namespace transcription

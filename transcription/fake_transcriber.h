#pragma once
// A scripted engine for tests of anything that decodes through the transcription
// service: replies are queued (or computed by a responder), decodes can hang until
// cancelled or released, throw, or fail, and loads can be held, failed or thrown.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transcription/transcriber.h"

namespace transcription {

struct FakeCall {
  enum class Op { Transcribe, Timed };
  Op op = Op::Transcribe;
  std::size_t samples = 0;
  float first_sample = 0.0f;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
};

struct FakeReply {
  enum class Kind { Ok, Error, Throw, Hang };
  Kind kind = Kind::Ok;
  std::string text;  // Ok: the decoded text; Error and Throw: the message; Hang: text after release
  std::optional<asr_engine::TimedTranscript> timed;  // Ok: the timed result (else {text})
  bool ignores_cancel = false;                       // Hang: only a release ends it

  static FakeReply ok(std::string text) { return {Kind::Ok, std::move(text), std::nullopt, false}; }
  static FakeReply ok_timed(asr_engine::TimedTranscript t) { return {Kind::Ok, t.text, std::move(t), false}; }
  static FakeReply error(std::string msg) { return {Kind::Error, std::move(msg), std::nullopt, false}; }
  static FakeReply throws(std::string msg) { return {Kind::Throw, std::move(msg), std::nullopt, false}; }
  static FakeReply hang(bool ignores_cancel = false) {
    return {Kind::Hang, "released", std::nullopt, ignores_cancel};
  }
};

// The error a cancelled fake decode ends with.
inline constexpr const char* kFakeCancelledError = "transcription failed: decode cancelled";

// Shared between a test and every engine its loader makes.
class FakeScript : public std::enable_shared_from_this<FakeScript> {
 public:
  using Responder = std::function<FakeReply(const FakeCall&, std::span<const float>)>;

  // Only through `make`: the loader needs the script to be shared.
  class Key {
    friend class FakeScript;
    Key() = default;
  };
  explicit FakeScript(Key) {}
  static std::shared_ptr<FakeScript> make() { return std::make_shared<FakeScript>(Key{}); }

  // Replies are used in order across all engines; when none is queued the responder
  // answers, else a plain "fake transcript".
  void push(FakeReply reply);
  void set_responder(Responder responder);
  void set_language_support(std::optional<languages::LanguageSupport> support);
  void set_detected_language(std::optional<std::string> language);
  // What the engines report as the longest audio they decode in one pass.
  void set_max_audio_seconds(std::optional<double> seconds);

  // Ends every hanging decode (present and future ones) with its reply text.
  void release_hangs();

  // A loader making fakes. Held loads block until `release_loads`.
  Loader loader();
  void hold_loads();
  void release_loads();
  void fail_next_load(std::string error);
  void throw_next_load(std::string message);

  std::size_t calls() const;
  std::vector<FakeCall> call_log() const;
  std::size_t loads_started() const;
  std::vector<std::filesystem::path> loaded_paths() const;
  int cancels() const;  // cancel-handle invocations
  int alive() const;    // engines made and not yet destroyed

  // Waits (up to `timeout`) until the condition holds; true when it does.
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_loads_started(std::size_t n,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_alive(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  friend class FakeTranscriber;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<FakeReply> replies_;
  Responder responder_;
  std::optional<languages::LanguageSupport> support_;
  std::optional<std::string> detected_;
  std::optional<double> max_audio_seconds_;
  bool hangs_released_ = false;
  bool loads_held_ = false;
  std::deque<std::pair<bool, std::string>> load_failures_;  // (throws, message)
  std::vector<FakeCall> calls_;
  std::vector<std::filesystem::path> loaded_;
  std::size_t loads_started_ = 0;
  int cancels_ = 0;
  int alive_ = 0;
};

class FakeTranscriber final : public Transcriber {
 public:
  explicit FakeTranscriber(std::shared_ptr<FakeScript> script);
  ~FakeTranscriber() override;
  FakeTranscriber(const FakeTranscriber&) = delete;
  FakeTranscriber& operator=(const FakeTranscriber&) = delete;

  std::expected<std::string, std::string> transcribe(std::span<const float> samples,
                                                     const std::optional<std::string>& language,
                                                     const std::optional<std::string>& prompt) override;
  std::expected<asr_engine::TimedTranscript, std::string> transcribe_timed(
      std::span<const float> samples, const std::optional<std::string>& language,
      const std::optional<std::string>& prompt) override;
  CancelHandle cancel_handle() override;
  void reset_cancel() override;
  std::optional<languages::LanguageSupport> language_support() override;
  std::optional<std::string> last_detected_language() override;
  std::optional<double> max_audio_seconds() override;

 private:
  // Runs one scripted decode; gives the reply to use, or the error it ended with.
  std::expected<FakeReply, std::string> run(FakeCall::Op op, std::span<const float> samples,
                                            const std::optional<std::string>& language,
                                            const std::optional<std::string>& prompt);

  std::shared_ptr<FakeScript> script_;
  std::shared_ptr<bool> cancelled_;  // guarded by the script's mutex
};

}  // namespace transcription

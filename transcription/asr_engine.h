#pragma once
// The engine adapter: one model loaded in the speech engine, one session on it and one
// cancel token, behind the `Transcriber` interface that the transcription service lends to
// one decode at a time. It chooses the run options of every decode, passes the user's
// dictionary to Whisper models as a recognition bias and remembers the language of
// the last decode.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/larynx/cancel.h"
#include "transcription/larynx/session.h"
#include "transcription/timed_transcript.h"
#include "transcription/transcriber.h"

namespace transcription::asr_engine {

// Whisper's initial prompt holds at most this many characters of bias.
inline constexpr std::size_t kMaxBiasChars = 446;

struct ModelCapabilities {
  std::string arch;
  std::string backend;
  std::int32_t native_sample_rate = 0;
  std::vector<std::string> languages;
  TimedKind max_timestamp_kind = TimedKind::None;
  std::int64_t max_audio_ms = 0;  // 0: unknown
  bool supports_language_detect = false;
  bool supports_streaming = false;

  // Eight "key: value" lines, without a final line feed.
  std::string report() const;
};

class AsrEngine final : public transcription::Transcriber {
 public:
  AsrEngine(std::string arch, larynx::Session session, larynx::CancelToken cancel);

  std::expected<std::string, std::string> transcribe(std::span<const float> samples,
                                                     const std::optional<std::string>& language,
                                                     const std::optional<std::string>& prompt) override;
  std::expected<TimedTranscript, std::string> transcribe_timed(std::span<const float> samples,
                                                               const std::optional<std::string>& language,
                                                               const std::optional<std::string>& prompt) override;
  transcription::CancelHandle cancel_handle() override;
  void reset_cancel() override;
  std::optional<languages::LanguageSupport> language_support() override;
  std::optional<std::string> last_detected_language() override;
  std::optional<double> max_audio_seconds() override;

  const std::string& arch() const { return arch_; }
  const larynx::Session& session() const { return session_; }

 private:
  std::expected<larynx::Transcript, std::string> run(std::span<const float> samples,
                                                     const std::optional<std::string>& language,
                                                     const std::optional<std::string>& prompt);

  std::string arch_;
  std::optional<std::string> last_detected_language_;
  larynx::Session session_;
  larynx::CancelToken cancel_;
};

// Opens the model file at `path` as an engine.
std::expected<std::unique_ptr<AsrEngine>, std::string> load(const std::filesystem::path& path);
// `load` as the transcription service's loader.
transcription::Loader loader();

ModelCapabilities capabilities(const AsrEngine& engine);

// The run options of every decode. Only a Whisper model gets the bias, as its
// initial prompt; every other model ignores it.
larynx::RunOptions run_options(std::string_view arch, const std::optional<std::string>& language,
                               const std::optional<std::string>& bias);

// The newest dictionary terms (the end of the list) that fit, joined by ", " in their
// stored order, within `kMaxBiasChars` characters; nothing when none fits.
std::optional<std::string> build_bias_prompt(std::span<const std::string> terms);

// The granularity an engine timestamp-kind code stands for.
TimedKind timed_kind_for_code(std::uint8_t code);

// The timed form of a binding result: texts trimmed, times in seconds.
TimedTranscript timed_from(const larynx::Transcript& transcript);

}  // namespace transcription::asr_engine

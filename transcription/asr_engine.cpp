#include "transcription/asr_engine.h"

#include <mutex>

#include <fmt/format.h>

#include "base/logging.h"
#include "base/text.h"
#include "transcription/larynx/backend.h"
#include "transcription/larynx/logging.h"
#include "transcription/larynx/model.h"

namespace transcription::asr_engine {
namespace {

constexpr std::string_view kTarget = "murmel::transcription::asr_engine";

// Unicode scalar values of UTF-8 text (continuation bytes are not counted).
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::vector<TimedSpan> spans_of(const auto& items) {
  std::vector<TimedSpan> out;
  out.reserve(items.size());
  for (const auto& item : items)
    out.push_back({static_cast<double>(item.start_ms) / 1000.0, static_cast<double>(item.end_ms) / 1000.0,
                   std::string(base::text::trim(item.text))});
  return out;
}

}  // namespace

// ---- Loading ---------------------------------------------------------------------------

AsrEngine::AsrEngine(std::string arch, larynx::Session session, larynx::CancelToken cancel)
    : arch_(std::move(arch)), session_(std::move(session)), cancel_(std::move(cancel)) {}

std::expected<std::unique_ptr<AsrEngine>, std::string> load(const std::filesystem::path& path) {
  static std::once_flag process_setup;
  std::call_once(process_setup, [] {
    larynx::logging::init_logging();
    if (auto r = larynx::backend::init_backends_default(); !r)
      base::logging::warn(kTarget, "larynx backend init failed: {}", r.error().display());
  });

  auto model = larynx::Model::load_with(path, larynx::LoadOptions{larynx::backend::BackendRequest::Auto, 0});
  if (!model) return std::unexpected(fmt::format("failed to load model {}: {}", path.string(), model.error().display()));
  const std::string backend = model->backend();
  std::string arch = model->arch();
  auto session = model->session();
  if (!session) return std::unexpected(fmt::format("failed to create session: {}", session.error().display()));
  larynx::CancelToken cancel;
  session->set_cancel_token(cancel);
  base::logging::info(kTarget, "loaded ASR model {} (arch '{}', bound backend '{}')", path.string(), arch, backend);
  return std::make_unique<AsrEngine>(std::move(arch), std::move(*session), std::move(cancel));
}

transcription::Loader loader() {
  return [](const std::filesystem::path& path) -> std::expected<std::unique_ptr<transcription::Transcriber>, std::string> {
    auto engine = load(path);
    if (!engine) return std::unexpected(std::move(engine.error()));
    return std::unique_ptr<transcription::Transcriber>(std::move(*engine));
  };
}

// ---- Capabilities ----------------------------------------------------------------------

TimedKind timed_kind_for_code(std::uint8_t code) {
  switch (code) {
    case 2: return TimedKind::Segment;
    case 3: return TimedKind::Word;
    case 4: return TimedKind::Token;
    default: return TimedKind::None;
  }
}

ModelCapabilities capabilities(const AsrEngine& engine) {
  const larynx::Model& model = engine.session().model();
  const larynx::Capabilities caps = model.capabilities();
  ModelCapabilities out;
  out.arch = model.arch();
  out.backend = model.backend();
  out.native_sample_rate = caps.native_sample_rate;
  out.languages = caps.languages;
  out.max_timestamp_kind = timed_kind_for_code(caps.max_timestamp_kind);
  out.max_audio_ms = caps.max_audio_ms;
  out.supports_language_detect = caps.supports_language_detect;
  out.supports_streaming = caps.supports_streaming;
  return out;
}

std::string ModelCapabilities::report() const {
  std::string list;
  for (const auto& code : languages) list += (list.empty() ? "" : ",") + code;
  // A model file that names no languages says nothing about them; that is not "any".
  if (languages.empty()) list = "(not named in the model file)";
  return fmt::format(
      "arch: {}\nbackend: {}\nnative_sample_rate: {}\nlanguages: {}\nmax_timestamp_kind: {}\nmax_audio_ms: {}\n"
      "supports_language_detect: {}\nsupports_streaming: {}",
      arch, backend, native_sample_rate, list, timed_kind_name(max_timestamp_kind), max_audio_ms,
      supports_language_detect, supports_streaming);
}

// ---- Run options and bias --------------------------------------------------------------

larynx::RunOptions run_options(std::string_view arch, const std::optional<std::string>& language,
                               const std::optional<std::string>& bias) {
  larynx::RunOptions o;
  o.language = language;
  o.task = 0;
  o.pnc = 0;
  o.itn = 0;
  o.keep_special_tokens = false;
  o.speculation_depth = -1;
  o.timestamps = 1;
  if (bias && !bias->empty() && arch == "whisper") o.extension.emplace().whisper.initial_prompt = *bias;
  return o;
}

std::optional<std::string> build_bias_prompt(std::span<const std::string> terms) {
  std::size_t total = 0;
  std::size_t first_taken = terms.size();  // the taken terms are terms[first_taken..]
  for (std::size_t i = terms.size(); i-- > 0;) {
    const std::size_t added = char_count(terms[i]) + (first_taken < terms.size() ? 2 : 0);
    if (total + added > kMaxBiasChars) break;
    total += added;
    first_taken = i;
  }
  if (first_taken == terms.size()) return std::nullopt;
  std::string joined;
  for (std::size_t i = first_taken; i < terms.size(); ++i) {
    if (i > first_taken) joined += ", ";
    joined += terms[i];
  }
  return joined;
}

// ---- Decoding --------------------------------------------------------------------------

TimedTranscript timed_from(const larynx::Transcript& transcript) {
  return {std::string(base::text::trim(transcript.text)), spans_of(transcript.segments), spans_of(transcript.words),
          timed_kind_for_code(transcript.timestamp_kind)};
}

std::expected<larynx::Transcript, std::string> AsrEngine::run(std::span<const float> samples,
                                                              const std::optional<std::string>& language,
                                                              const std::optional<std::string>& prompt) {
  last_detected_language_.reset();
  auto result = session_.run(samples, run_options(arch_, language, prompt));
  if (!result) return std::unexpected(fmt::format("transcription failed: {}", result.error().display()));
  last_detected_language_ = result->detected_language;
  return std::move(*result);
}

std::expected<std::string, std::string> AsrEngine::transcribe(std::span<const float> samples,
                                                              const std::optional<std::string>& language,
                                                              const std::optional<std::string>& prompt) {
  auto result = run(samples, language, prompt);
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(result->text);
}

std::expected<TimedTranscript, std::string> AsrEngine::transcribe_timed(std::span<const float> samples,
                                                                        const std::optional<std::string>& language,
                                                                        const std::optional<std::string>& prompt) {
  auto result = run(samples, language, prompt);
  if (!result) return std::unexpected(std::move(result.error()));
  return timed_from(*result);
}

transcription::CancelHandle AsrEngine::cancel_handle() {
  return [token = cancel_] { token.cancel(); };
}

void AsrEngine::reset_cancel() { cancel_.reset(); }

std::optional<languages::LanguageSupport> AsrEngine::language_support() {
  const auto caps = session_.model().capabilities();
  return languages::LanguageSupport{caps.languages, caps.supports_language_detect};
}

std::optional<std::string> AsrEngine::last_detected_language() { return last_detected_language_; }

std::optional<double> AsrEngine::max_audio_seconds() {
  const std::int64_t ms = session_.model().capabilities().max_audio_ms;
  if (ms <= 0) return std::nullopt;
  return static_cast<double>(ms) / 1000.0;
}

}  // namespace transcription::asr_engine

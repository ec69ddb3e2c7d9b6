#include "transcription/larynx/session.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

namespace transcription::larynx {

std::expected<RunParams, Error> build_run_params(const RunOptions& options) {
  RunParams p;
  transcribe_run_params_init(&p.raw);
  p.raw.task = options.task;
  p.raw.timestamp_granularity = options.timestamps;
  p.raw.pnc = options.pnc;
  p.raw.itn = options.itn;
  p.raw.keep_special_tokens = options.keep_special_tokens ? 1 : 0;
  p.raw.spec_tokens = options.speculation_depth;
  if (options.language) {
    auto copy = c_string(*options.language);
    if (!copy) return std::unexpected(std::move(copy.error()));
    p.language = std::move(*copy);
    p.raw.language = p.language.get();
  }
  if (options.target_language) {
    auto copy = c_string(*options.target_language);
    if (!copy) return std::unexpected(std::move(copy.error()));
    p.target_language = std::move(*copy);
    p.raw.target_language = p.target_language.get();
  }
  if (options.extension) {
    auto ext = materialize(*options.extension);
    if (!ext) return std::unexpected(std::move(ext.error()));
    p.extension = std::move(*ext);
    p.raw.ext = p.extension->pointer();
  }
  return p;
}

Session::~Session() { release(); }

Session::Session(Session&& other) noexcept
    : model_(other.model_), cancel_(std::move(other.cancel_)), handle_(std::exchange(other.handle_, nullptr)) {}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    release();
    model_ = other.model_;
    cancel_ = std::move(other.cancel_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void Session::release() {
  if (handle_) transcribe_session_free(std::exchange(handle_, nullptr));
}

void Session::set_cancel_token(const CancelToken& token) {
  // The new token is held before the engine is pointed at its flag; the old one is
  // let go only after that.
  std::optional<CancelToken> previous = std::exchange(cancel_, token);
  transcribe_set_abort_callback(handle_, &abort_trampoline, cancel_->flag());
}

std::expected<Transcript, Error> Session::run(std::span<const float> samples, const RunOptions& options) {
  auto params = build_run_params(options);
  if (!params) return std::unexpected(std::move(params.error()));
  if (samples.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return std::unexpected(Error{ErrorKind::InvalidArgument,
                                 fmt::format("length {} exceeds i32::MAX", samples.size()), nullptr, 0, {}});

  transcribe_status status;
  {
    ModelInner& inner = *model_.inner_;
    std::lock_guard lock(inner.run_mutex);
    if (inner.stream_active)
      return std::unexpected(Error{ErrorKind::Busy,
                                   "a stream is active on this model; finish or drop it before run()", nullptr, 0, {}});
    status = transcribe_run(handle_, samples.data(), static_cast<std::int32_t>(samples.size()), &params->raw);
  }
  if (status == TRANSCRIBE_OK) return materialize_run();
  Error e = error_for_status(status, "run");
  if (status == TRANSCRIBE_ERR_ABORTED || status == TRANSCRIBE_ERR_OUTPUT_TRUNCATED)
    e.partial = std::make_shared<const Transcript>(materialize_run());
  return std::unexpected(std::move(e));
}

Transcript Session::materialize_run() const {
  Transcript t;
  const std::int32_t n_segments = transcribe_n_segments(handle_);
  const std::int32_t n_words = transcribe_n_words(handle_);
  const std::int32_t n_tokens = transcribe_n_tokens(handle_);
  t.text = owned_str(transcribe_full_text(handle_));
  t.detected_language = owned_opt_str(transcribe_detected_language(handle_));
  t.timestamp_kind = timestamp_kind_code(transcribe_returned_timestamp_kind(handle_));
  // The getters' statuses are not consulted: a failed call leaves a zeroed record,
  // which becomes an empty element.
  for (std::int32_t i = 0; i < n_segments; ++i) {
    transcribe_segment raw;
    transcribe_segment_init(&raw);
    (void)transcribe_get_segment(handle_, i, &raw);
    t.segments.push_back(Segment::from_raw(raw));
  }
  for (std::int32_t i = 0; i < n_words; ++i) {
    transcribe_word raw;
    transcribe_word_init(&raw);
    (void)transcribe_get_word(handle_, i, &raw);
    t.words.push_back(Word::from_raw(raw));
  }
  for (std::int32_t i = 0; i < n_tokens; ++i) {
    transcribe_token raw;
    transcribe_token_init(&raw);
    (void)transcribe_get_token(handle_, i, &raw);
    t.tokens.push_back(Token::from_raw(raw));
  }
  transcribe_timings timings;
  transcribe_timings_init(&timings);
  (void)transcribe_get_timings(handle_, &timings);
  t.timings = {timings.load_ms, timings.features_ms, timings.encode_ms, timings.decode_ms};
  return t;
}

}  // namespace transcription::larynx

#include "transcription/fake_transcriber.h"

#include <stdexcept>

namespace transcription {

void FakeScript::push(FakeReply reply) {
  std::lock_guard lk(mu_);
  replies_.push_back(std::move(reply));
}

void FakeScript::set_responder(Responder responder) {
  std::lock_guard lk(mu_);
  responder_ = std::move(responder);
}

void FakeScript::set_language_support(std::optional<languages::LanguageSupport> support) {
  std::lock_guard lk(mu_);
  support_ = std::move(support);
}

void FakeScript::set_max_audio_seconds(std::optional<double> seconds) {
  std::lock_guard lock(mu_);
  max_audio_seconds_ = seconds;
}

void FakeScript::set_detected_language(std::optional<std::string> language) {
  std::lock_guard lk(mu_);
  detected_ = std::move(language);
}

void FakeScript::release_hangs() {
  std::lock_guard lk(mu_);
  hangs_released_ = true;
  cv_.notify_all();
}

Loader FakeScript::loader() {
  return [self = shared_from_this()](const std::filesystem::path& path)
             -> std::expected<std::unique_ptr<Transcriber>, std::string> {
    std::unique_lock lk(self->mu_);
    ++self->loads_started_;
    self->cv_.notify_all();
    self->cv_.wait(lk, [&] { return !self->loads_held_; });
    if (!self->load_failures_.empty()) {
      auto [throws, message] = self->load_failures_.front();
      self->load_failures_.pop_front();
      if (throws) throw std::runtime_error(message);
      return std::unexpected(message);
    }
    self->loaded_.push_back(path);
    lk.unlock();
    return std::make_unique<FakeTranscriber>(self);
  };
}

void FakeScript::hold_loads() {
  std::lock_guard lk(mu_);
  loads_held_ = true;
}

void FakeScript::release_loads() {
  std::lock_guard lk(mu_);
  loads_held_ = false;
  cv_.notify_all();
}

void FakeScript::fail_next_load(std::string error) {
  std::lock_guard lk(mu_);
  load_failures_.emplace_back(false, std::move(error));
}

void FakeScript::throw_next_load(std::string message) {
  std::lock_guard lk(mu_);
  load_failures_.emplace_back(true, std::move(message));
}

std::size_t FakeScript::calls() const {
  std::lock_guard lk(mu_);
  return calls_.size();
}

std::vector<FakeCall> FakeScript::call_log() const {
  std::lock_guard lk(mu_);
  return calls_;
}

std::size_t FakeScript::loads_started() const {
  std::lock_guard lk(mu_);
  return loads_started_;
}

std::vector<std::filesystem::path> FakeScript::loaded_paths() const {
  std::lock_guard lk(mu_);
  return loaded_;
}

int FakeScript::cancels() const {
  std::lock_guard lk(mu_);
  return cancels_;
}

int FakeScript::alive() const {
  std::lock_guard lk(mu_);
  return alive_;
}

bool FakeScript::wait_for_calls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return calls_.size() >= n; });
}

bool FakeScript::wait_for_loads_started(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return loads_started_ >= n; });
}

bool FakeScript::wait_for_alive(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return alive_ == n; });
}

FakeTranscriber::FakeTranscriber(std::shared_ptr<FakeScript> script)
    : script_(std::move(script)), cancelled_(std::make_shared<bool>(false)) {
  std::lock_guard lk(script_->mu_);
  ++script_->alive_;
  script_->cv_.notify_all();
}

FakeTranscriber::~FakeTranscriber() {
  std::lock_guard lk(script_->mu_);
  --script_->alive_;
  script_->cv_.notify_all();
}

std::expected<FakeReply, std::string> FakeTranscriber::run(FakeCall::Op op,
                                                           std::span<const float> samples,
                                                           const std::optional<std::string>& language,
                                                           const std::optional<std::string>& prompt) {
  std::unique_lock lk(script_->mu_);
  FakeCall call{op, samples.size(), samples.empty() ? 0.0f : samples.front(), language, prompt};
  script_->calls_.push_back(call);
  script_->cv_.notify_all();

  FakeReply reply = FakeReply::ok("fake transcript");
  if (!script_->replies_.empty()) {
    reply = std::move(script_->replies_.front());
    script_->replies_.pop_front();
  } else if (script_->responder_) {
    auto responder = script_->responder_;
    lk.unlock();
    reply = responder(call, samples);
    lk.lock();
  }

  const bool honours_cancel = !reply.ignores_cancel;
  if (reply.kind == FakeReply::Kind::Hang)
    script_->cv_.wait(lk, [&] { return script_->hangs_released_ || (*cancelled_ && honours_cancel); });
  // Like the real engine, a decode asked to stop before or while it runs ends as cancelled.
  if (*cancelled_ && honours_cancel) return std::unexpected(std::string(kFakeCancelledError));
  switch (reply.kind) {
    case FakeReply::Kind::Error: return std::unexpected(reply.text);
    case FakeReply::Kind::Throw: lk.unlock(); throw std::runtime_error(reply.text);
    default: return reply;
  }
}

std::expected<std::string, std::string> FakeTranscriber::transcribe(
    std::span<const float> samples, const std::optional<std::string>& language,
    const std::optional<std::string>& prompt) {
  auto r = run(FakeCall::Op::Transcribe, samples, language, prompt);
  if (!r) return std::unexpected(r.error());
  return r->text;
}

std::expected<asr_engine::TimedTranscript, std::string> FakeTranscriber::transcribe_timed(
    std::span<const float> samples, const std::optional<std::string>& language,
    const std::optional<std::string>& prompt) {
  auto r = run(FakeCall::Op::Timed, samples, language, prompt);
  if (!r) return std::unexpected(r.error());
  if (r->timed) return *r->timed;
  return asr_engine::TimedTranscript{.text = r->text, .segments = {}, .words = {}, .kind = asr_engine::TimedKind::None};
}

CancelHandle FakeTranscriber::cancel_handle() {
  return [script = script_, flag = cancelled_] {
    std::lock_guard lk(script->mu_);
    *flag = true;
    ++script->cancels_;
    script->cv_.notify_all();
  };
}

void FakeTranscriber::reset_cancel() {
  std::lock_guard lk(script_->mu_);
  *cancelled_ = false;
}

std::optional<languages::LanguageSupport> FakeTranscriber::language_support() {
  std::lock_guard lk(script_->mu_);
  return script_->support_;
}

std::optional<std::string> FakeTranscriber::last_detected_language() {
  std::lock_guard lk(script_->mu_);
  return script_->detected_;
}

std::optional<double> FakeTranscriber::max_audio_seconds() {
  std::lock_guard lock(script_->mu_);
  return script_->max_audio_seconds_;
}

}  // namespace transcription

#pragma once
// One decoding session on a model. A session serves one caller at a time and may move
// between threads; runs on one model are strictly sequential whichever session runs.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "transcription/larynx/cancel.h"
#include "transcription/larynx/error.h"
#include "transcription/larynx/family.h"
#include "transcription/larynx/model.h"
#include "transcription/larynx/result.h"

namespace transcription::larynx {

struct RunOptions {
  std::optional<std::string> language;         // none: the model's default or detection
  std::optional<std::string> target_language;  // translation target
  std::optional<RunExtension> extension;
  std::int32_t speculation_depth = -1;  // -1: the family's default
  std::uint8_t task = 0;                // 0 transcribe, 1 translate
  bool keep_special_tokens = false;
  std::uint8_t pnc = 0;         // punctuation: 0 model default, 1 off, 2 on
  std::uint8_t itn = 0;         // inverse text normalisation, same coding
  std::uint8_t timestamps = 1;  // 0 none, 1 the model's own, 2 segment, 3 word, 4 token
};

// The native run parameters with the texts and extension they point to; all owned
// buffers are on the heap, so the pointers stay valid when this value moves.
struct RunParams {
  transcribe_run_params raw{};
  std::unique_ptr<char[]> language;
  std::unique_ptr<char[]> target_language;
  std::optional<RunExtRaw> extension;
};
std::expected<RunParams, Error> build_run_params(const RunOptions& options);

class Session {
 public:
  ~Session();
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Makes `token` the one whose flag aborts this session's runs.
  void set_cancel_token(const CancelToken& token);
  // Decodes mono float samples at the model's native rate (16 kHz).
  std::expected<Transcript, Error> run(std::span<const float> samples, const RunOptions& options);
  const Model& model() const { return model_; }

 private:
  friend class Model;
  Session(Model model, transcribe_session* handle) : model_(std::move(model)), handle_(handle) {}
  Transcript materialize_run() const;
  void release();

  // Released in reverse order: the native session first, then the token, then the model.
  Model model_;
  std::optional<CancelToken> cancel_;
  transcribe_session* handle_ = nullptr;
};

}  // namespace transcription::larynx

#include "transcription/take_error.h"

#include <utility>

namespace transcription::take_error {

TakeError TakeError::make(std::string code, std::string message, std::string detail) {
  return TakeError{std::move(message), std::move(detail), std::move(code)};
}

TakeError transcription_failed(std::string detail) {
  return TakeError::make(
      "transcription_failed",
      "The speech engine could not transcribe that take — the audio was kept, press Retry.",
      std::move(detail));
}

TakeError history_write_failed(std::string detail) {
  return TakeError::make("history_write_failed",
                         "Murmel transcribed that take but could not save it to History.",
                         std::move(detail));
}

nlohmann::json error_payload(const TakeError& error, const std::optional<nlohmann::json>& failed) {
  return nlohmann::json{{"code", error.code},
                        {"failed", failed ? *failed : nlohmann::json(nullptr)},
                        {"message", error.message}};
}

nlohmann::json paste_failed_payload(const std::string& take_id, bool on_clipboard) {
  return nlohmann::json{{"code", on_clipboard ? "paste_not_confirmed" : "paste_not_copied"},
                        {"id", take_id}};
}

LastError LastError::make(std::string code, std::string message) {
  return LastError{std::move(message), std::move(code)};
}

}  // namespace transcription::take_error

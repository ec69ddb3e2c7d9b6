#pragma once
// Error values and page payloads for a take that failed or whose paste did not land.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace transcription::take_error {

struct TakeError {
  std::string message;  // shown to the user
  std::string detail;   // the technical cause; never sent to the pages
  std::string code;     // fixed machine code

  static TakeError make(std::string code, std::string message, std::string detail);
};

TakeError transcription_failed(std::string detail);
TakeError history_write_failed(std::string detail);

// {"code", "failed": the kept failed-take record's JSON or null, "message"}.
nlohmann::json error_payload(const TakeError& error, const std::optional<nlohmann::json>& failed);

// {"code": "paste_not_confirmed" when the text is on the clipboard, else
// "paste_not_copied", "id": take id}.
nlohmann::json paste_failed_payload(const std::string& take_id, bool on_clipboard);

// The last take error kept for the status.
struct LastError {
  std::string message;
  std::string code;

  static LastError make(std::string code, std::string message);
  bool operator==(const LastError&) const = default;
};

}  // namespace transcription::take_error

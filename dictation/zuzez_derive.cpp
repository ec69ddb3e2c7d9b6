#include "dictation/zuzez_derive.h"

#include "base/text.h"
#include "polish/polish_protocol.h"

namespace dictation::zuzez_prefs {

std::expected<DerivedPreference, PreferenceError> derive_with(std::string_view spoken, polish::PolishClient& client,
                                                              std::uint64_t deadline_ms) {
  const auto said = base::text::trim(spoken);
  if (said.empty()) return std::unexpected(PreferenceError{PreferenceError::Kind::Empty, {}});
  if (base::text::char_count(said) > kMaxSpokenChars)
    return std::unexpected(PreferenceError{PreferenceError::Kind::TooLong, {}});
  const auto request = polish::polish_protocol::PolishRequest::derive_preference(
      polish::polish_protocol::next_polish_request_id(), deadline_ms, std::string(said), std::string(kRuleGrammar));
  std::expected<std::string, std::string> answer;
  // The client is outside code: whatever it throws stops here as a failed derivation.
  try {
    answer = client.rewrite(request);
  } catch (...) {
    return std::unexpected(PreferenceError{PreferenceError::Kind::ModelFailed, "client_panic"});
  }
  if (!answer) return std::unexpected(PreferenceError{PreferenceError::Kind::ModelFailed, std::move(answer.error())});
  return parse_derivation(said, *answer);
}

std::expected<ZuzezPreference, PreferenceError> propose(storage::db::Database& db, std::string_view spoken,
                                                        polish::PolishClient& client, std::uint64_t deadline_ms) {
  auto derived = derive_with(spoken, client, deadline_ms);
  if (!derived) return std::unexpected(std::move(derived.error()));
  return add_zuzez_preference(db, spoken, *derived);
}

std::expected<ZuzezPreference, PreferenceError> propose_installed(storage::db::Database& db, std::string_view model_id,
                                                                  std::string_view spoken,
                                                                  polish::PolishService& service) {
  polish::PolishConfig config;
  config.model = std::string(model_id);
  const auto client = service.installed_client(config);
  if (!client) return std::unexpected(PreferenceError{PreferenceError::Kind::NoModel, {}});
  return propose(db, spoken, *client, kDeriveDeadlineMs);
}

}  // namespace dictation::zuzez_prefs

#pragma once
// Turning what the user said into a voice preference with the local polish model: the
// request, the checks on the answer, and storing the proposal. Lives beside the polish
// sidecar's client, which the dictation module cannot reach.
#include <cstdint>
#include <expected>
#include <string_view>

#include "dictation/zuzez_prefs.h"
#include "polish/polish_seam.h"
#include "storage/db.h"

namespace dictation::zuzez_prefs {

// How long the model may take to read one rule.
inline constexpr std::uint64_t kDeriveDeadlineMs = 15'000;

// Asks `client` for the rule in what was said (trimmed; refused as Empty or TooLong
// without asking) and checks the answer. A client failure or a throwing client is
// ModelFailed with the failure's name ("client_panic" when it threw).
std::expected<DerivedPreference, PreferenceError> derive_with(std::string_view spoken, polish::PolishClient& client,
                                                              std::uint64_t deadline_ms);

// Derives through `client` and stores the result as an inactive proposal; nothing is
// stored on any failure.
std::expected<ZuzezPreference, PreferenceError> propose(storage::db::Database& db, std::string_view spoken,
                                                        polish::PolishClient& client, std::uint64_t deadline_ms);

// `propose` through the installed polish model `model_id` (trimmed; a catalog polish
// model whose file is present), as `service` provides its client; NoModel otherwise,
// before anything said is looked at. Blocks for up to kDeriveDeadlineMs.
std::expected<ZuzezPreference, PreferenceError> propose_installed(storage::db::Database& db, std::string_view model_id,
                                                                  std::string_view spoken,
                                                                  polish::PolishService& service);

}  // namespace dictation::zuzez_prefs

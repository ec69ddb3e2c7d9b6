#pragma once
// The engine these bindings were written for, and the once-per-process check that the
// linked engine is that one. Before 1.0 any change of the base version may change the
// record layouts, so bases must match exactly.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "transcription/larynx/error.h"

namespace transcription::larynx::version {

inline constexpr std::string_view kBindingVersion = "0.1.3";

// The leading run of ASCII digits and dots, without trailing dots: "0.1.3-dev" and
// "0.1.3." give "0.1.3", "dev" gives "".
std::string base(std::string_view version);

// Why an engine reporting `engine_version` cannot be used; nothing when it can.
std::optional<std::string> mismatch(std::string_view engine_version);

// The verdict on the linked engine, computed on the first call and kept for the life
// of the process.
std::expected<void, Error> ensure_compatible();

}  // namespace transcription::larynx::version

#pragma once
// What the pipeline's worker, its job and its store share: where they log, and the
// quiet removal of a ledger file whose absence is all that matters.
#include <filesystem>
#include <string_view>
#include <system_error>

namespace meetings::meeting_pipeline {

inline constexpr std::string_view kLogTarget = "murmel::meetings::pipeline";
inline constexpr std::string_view kDiagModule = "meeting_pipeline";

// Removes the file if it is there; a failure leaves it for the next run to find.
inline void remove_if_there(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace meetings::meeting_pipeline

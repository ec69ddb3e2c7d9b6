#pragma once
// The identity compiled into this build.
#include <string_view>

namespace base::build_identity {
inline constexpr std::string_view kChannel = "production";
inline constexpr std::string_view kBundleId = "com.orvant.tamrel-zuzez";
inline constexpr std::string_view kDisplayName = "Murmel";
inline constexpr std::string_view kDataFolderName = "TamrelZuzez";
inline constexpr std::string_view kLogFile = "logs/murmel.log";
// The project's version from the top CMakeLists.txt; the pages are built with the same.
extern const std::string_view kVersion;
}  // namespace base::build_identity

#pragma once
// The identity compiled into this build.
#include <string_view>

namespace base::build_identity {
inline constexpr std::string_view kChannel = "production";
inline constexpr std::string_view kBundleId = "com.orvant.tamrel-zuzez";
inline constexpr std::string_view kDisplayName = "Murmel";
inline constexpr std::string_view kDataFolderName = "TamrelZuzez";
inline constexpr std::string_view kLogFile = "logs/murmel.log";
inline constexpr std::string_view kVersion = "0.1.0";
}  // namespace base::build_identity

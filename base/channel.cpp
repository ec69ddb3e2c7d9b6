#include "base/channel.h"

#include <fmt/format.h>

#include "base/build_identity.h"

namespace base::channel {
std::string startup_line() {
  return fmt::format("channel: {} ({}) \u00b7 bundle id {} \u00b7 product {} \u00b7 updater {} \u00b7 chip {}",
                     build_identity::kChannel, "MURMEL-CHANNEL-MARK=production", build_identity::kBundleId,
                     build_identity::kDisplayName, "enabled", "-");
}
}  // namespace base::channel

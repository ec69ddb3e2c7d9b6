#include "ui/app_context.h"

#include "base/build_identity.h"

namespace ui {
AppContext generate_context() {
  return AppContext{std::string(build_identity::kDisplayName), std::string(build_identity::kBundleId),
                    std::string(build_identity::kVersion)};
}
}  // namespace ui

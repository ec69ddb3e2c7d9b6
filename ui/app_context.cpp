#include "ui/app_context.h"

#include "base/build_identity.h"

namespace ui {
AppContext generate_context() {
  return AppContext{std::string(base::build_identity::kDisplayName), std::string(base::build_identity::kBundleId),
                    std::string(base::build_identity::kVersion)};
}
}  // namespace ui

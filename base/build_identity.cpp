#include "base/build_identity.h"

#ifndef MURMEL_VERSION
#error "MURMEL_VERSION comes from the build (base/CMakeLists.txt)"
#endif

namespace base::build_identity {
const std::string_view kVersion = MURMEL_VERSION;
}  // namespace base::build_identity

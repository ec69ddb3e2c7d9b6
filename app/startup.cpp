#include "app/startup.h"

namespace murmel {
void run() {}
}  // namespace murmel

#include "base/openmp_waiting.h"

#include <limits.h>
#include <string.h>
#include <unistd.h>

namespace base::openmp_waiting {

void restart(char** argv) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  constexpr const char kDeleted[] = " (deleted)";
  const size_t deleted = sizeof kDeleted - 1;
  if (n > 0) {
    self[n] = '\0';
    const bool gone = static_cast<size_t>(n) > deleted && strcmp(self + n - deleted, kDeleted) == 0;
    if (!gone) execv(self, argv);
  }
  execv("/proc/self/exe", argv);
}

}  // namespace base::openmp_waiting

// Compiled into the test programs of the application and its hotkey service: before
// main, the data root moves to a private folder of its own, removed when the program
// ends, unless the run names one.
// The permission, support and delivery commands under test record the running build's
// signature and the permission ledger in the data root; in the user's own root a test
// run would overwrite what the installed program reads at its next launch.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "base/app_paths.h"

namespace {

class PrivateDataRoot {
 public:
  PrivateDataRoot() {
    // A test that runs this program again (a death test, a child check) keeps the root
    // of the run that started it.
    if (const char* named = ::getenv(base::app_paths::kOverrideVariable); named != nullptr && *named != '\0') return;
    std::error_code ec;
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / "murmel-app-tests-XXXXXX").string();
    if (ec || ::mkdtemp(tmpl.data()) == nullptr) return;
    root_ = tmpl;
    ::setenv(base::app_paths::kOverrideVariable, root_.c_str(), 1);
    owner_ = ::getpid();
  }
  ~PrivateDataRoot() {
    // A forked child that exits normally leaves its parent's root alone.
    std::error_code ec;
    if (!root_.empty() && ::getpid() == owner_) std::filesystem::remove_all(root_, ec);
  }
  PrivateDataRoot(const PrivateDataRoot&) = delete;
  PrivateDataRoot& operator=(const PrivateDataRoot&) = delete;

 private:
  std::filesystem::path root_;
  pid_t owner_ = 0;
};

const PrivateDataRoot kPrivateDataRoot;

}  // namespace

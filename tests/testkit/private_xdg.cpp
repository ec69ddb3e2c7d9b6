// Linked into every test program: before main, the program's per-user folders (data,
// cache, configuration, state and runtime) move to a private folder of its own, removed
// when it exits. Code under test that falls back to the user's folders (the default data
// root, the web views' storage, the sound server's cookie, the accessibility bus's
// socket) then writes nothing a later test or the user's own program could trip on.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateXdg {
 public:
  PrivateXdg() {
    // A test program that runs itself again (a death test, a child check) keeps the
    // folders of the run that started it, so a child killed on purpose leaves none.
    if (const char* inherited = ::getenv(kRootVariable); inherited != nullptr && *inherited != '\0') return;
    std::error_code ec;
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / "murmel-xdg-XXXXXX").string();
    if (ec || ::mkdtemp(tmpl.data()) == nullptr) return;
    root_ = tmpl;
    static constexpr std::pair<const char*, const char*> kFolders[] = {
        {"XDG_DATA_HOME", "data"},   {"XDG_CACHE_HOME", "cache"},  {"XDG_CONFIG_HOME", "config"},
        {"XDG_STATE_HOME", "state"}, {"XDG_RUNTIME_DIR", "run"}};
    for (const auto& [variable, name] : kFolders) {
      const std::filesystem::path dir = root_ / name;
      std::filesystem::create_directory(dir, ec);
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
      ::setenv(variable, dir.c_str(), 1);
    }
    ::setenv(kRootVariable, root_.c_str(), 1);
    owner_ = ::getpid();
  }
  ~PrivateXdg() {
    // A forked child that exits normally must not take its parent's folders with it.
    std::error_code ec;
    if (!root_.empty() && ::getpid() == owner_) std::filesystem::remove_all(root_, ec);
  }
  PrivateXdg(const PrivateXdg&) = delete;
  PrivateXdg& operator=(const PrivateXdg&) = delete;

 private:
  static constexpr const char* kRootVariable = "MURMEL_TEST_XDG_ROOT";
  std::filesystem::path root_;
  pid_t owner_ = 0;
};

const PrivateXdg kPrivateXdg;

}  // namespace

// Tests: a stand-in for the installed program. Run as <folder>/murmel <package>, it
// reads its installed path as start-up does, installs the package over its own folder
// as an accepted update does, then restarts as the relaunch command does. Started a
// second time (the old program again), it says so and ends.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "app/background.h"
#include "app/commands/commands_core.h"
#include "updater/updater.h"

int main(int argc, char** argv) {
  if (std::getenv("RELAUNCH_FIXTURE_RAN")) {
    std::puts("old program");
    return 3;
  }
  if (argc < 2) return 2;
  const auto& exe = app::installed_executable();
  std::ifstream in(argv[1], std::ios::binary);
  const std::string package((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (auto r = updater::install_package(exe.parent_path(), package); !r) {
    std::fprintf(stderr, "install failed: %s\n", r.error().c_str());
    return 2;
  }
  ::setenv("RELAUNCH_FIXTURE_RAN", "1", 1);
  const std::string why = app::commands::relaunch_in_place();
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

// `cmake --install` into a scratch prefix, as a user installs the program: the desktop
// entry passes the desktop's own check, every installed file is readable by any user
// whatever the installer's umask, the program started from the entry by another user
// than the builder finds the speech model and the voice detector carried with it, and
// the uninstall step leaves nothing of it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "tests/real_speech/word_error_rate.h"
#include "tests/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::eventually;

const fs::path kJfk = fs::path(MURMEL_SOURCE_DIR) / "third_party" / "speech" / "jfk.wav";
constexpr std::string_view kJfkText =
    "And so, my fellow Americans, ask not what your country can do for you, ask what you can do for your country.";
constexpr std::string_view kAppId = "com.orvant.tamrel-zuzez";

// The value of `key` in the entry's [Desktop Entry] group.
std::string entry_value(const std::string& entry, std::string_view key) {
  std::istringstream in(entry);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(std::string(key) + "=")) return line.substr(key.size() + 1);
  return {};
}

TEST(InstallE2E, AScratchPrefixHoldsAValidLauncherEntryAndAProgramAnyUserCanRun) {
  if (::access("/usr/bin/desktop-file-validate", X_OK) != 0)
    GTEST_SKIP() << "desktop-file-validate is not installed (scripts/deps.sh installs it)";
  const bool as_nobody = ::getuid() == 0;
  testkit::TempDir base;
  fs::permissions(base.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path prefix = base / "prefix";

  // The build folder's install_manifest.txt is rewritten by every install from it: the
  // package test packs under the same lock.
  const int lock = ::open((fs::path(MURMEL_BUILD_DIR) / "install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  // Root's strict umask: what is installed must be readable by everyone all the same.
  const mode_t umask_before = ::umask(077);
  const auto install = testkit::run_process({MURMEL_CMAKE_COMMAND, "--install", MURMEL_BUILD_DIR, "--prefix", prefix.string()}, {}, 300);
  ::umask(umask_before);
  ASSERT_EQ(install.exit_code, 0) << install.out << install.err;

  const fs::path entry = prefix / "share" / "applications" / (std::string(kAppId) + ".desktop");
  ASSERT_TRUE(fs::is_regular_file(entry)) << install.out;
  const auto valid = testkit::run_process({"/usr/bin/desktop-file-validate", entry.string()});
  EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;
  EXPECT_EQ(valid.out + valid.err, "") << "the entry draws warnings";
  const std::string text = testkit::read_text(entry);
  EXPECT_EQ(entry_value(text, "Exec"), (prefix / "bin" / "murmel").string());
  EXPECT_EQ(entry_value(text, "Icon"), kAppId);
  EXPECT_TRUE(fs::is_regular_file(prefix / "share" / "icons" / "hicolor" / "scalable" / "apps" /
                                  (std::string(kAppId) + ".svg")));

  // The program and what it finds beside itself, readable (and the programs runnable) by all.
  const fs::path program_dir = fs::canonical(prefix / "bin" / "murmel").parent_path();
  for (const char* name : {"murmel", "murmel-polish", "moonshine-tiny.gguf", "silero_vad_v4.onnx", "libonnxruntime.so.1"})
    EXPECT_TRUE(fs::is_regular_file(program_dir / name)) << name;
  for (const auto& e : fs::recursive_directory_iterator(prefix)) {
    const auto st = fs::symlink_status(e.path());
    if (fs::is_symlink(st)) continue;
    const auto p = st.permissions();
    EXPECT_NE(p & fs::perms::others_read, fs::perms::none) << e.path();
    if (fs::is_directory(st)) {
      EXPECT_NE(p & fs::perms::others_exec, fs::perms::none) << e.path();
    }
  }

  // Another user, with a home and data root of their own, runs the entry's command.
  const fs::path home = base / "home";
  const fs::path root = home / "root";
  fs::create_directories(home / "run");
  fs::create_directories(home / "tmp");  // the program's temporary files stay in the scratch tree
  fs::copy_file(kJfk, home / "speech.wav");
  // The data root's own copy is where a program that does not look beside itself would
  // find the voice detector; either way it has to load.
  testkit::seed_vad_model(root);
  if (as_nobody) {
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    for (const auto& e : fs::recursive_directory_iterator(home)) {
      ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0) << e.path();
    }
  }
  fs::permissions(home / "run", fs::perms::owner_all);
  auto as_user = [&](std::vector<std::string> argv) {
    if (!as_nobody) return argv;
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    return argv;
  };
  const std::map<std::string, std::string> env = {{"HOME", home.string()},
                                                  {"XDG_RUNTIME_DIR", (home / "run").string()},
                                                  {"TMPDIR", (home / "tmp").string()},
                                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                                  {"XDG_DATA_HOME", (home / "data").string()},
                                                  {"MURMEL_DATA_DIR", root.string()},
                                                  {"DISPLAY", "\x01"},
                                                  {"WAYLAND_DISPLAY", "\x01"},
                                                  {"DBUS_SESSION_BUS_ADDRESS", "\x01"},
                                                  {"MURMEL_LOG", "info"},
                                                  {"OMP_WAIT_POLICY", "passive"}};
  const std::string exec = entry_value(text, "Exec");
  const auto heard = testkit::run_process(as_user({exec, "--transcribe-file", (home / "speech.wav").string()}), env, 300);
  ASSERT_EQ(heard.exit_code, 0) << heard.err;
  EXPECT_EQ(heard.err.find("damaged"), std::string::npos) << heard.err;
  testkit::speech_test::WerTally tally;
  tally.add(kJfkText, heard.out);
  EXPECT_LE(tally.rate(), 0.15) << heard.out;

  // The program itself: its voice detector loads at start-up.
  testkit::Child app(as_user({exec}), env, base.path());
  const auto log = [&] { return testkit::read_text(root / "logs" / "murmel.log"); };
  EXPECT_TRUE(eventually([&] { return log().find("startup: warm silero VAD loaded from ") != std::string::npos; }, 60))
      << log() << app.err();
  const auto at = log().find("startup: warm silero VAD loaded from ");
  if (at != std::string::npos) std::printf("  %s\n", log().substr(at, log().find('\n', at) - at).c_str());
  app.send(SIGTERM);
  app.wait(30);

  // The uninstall step removes every file the install wrote, the command link and the
  // desktop entry included, and the program's folder.
  const auto uninstall = testkit::run_process({MURMEL_CMAKE_COMMAND, "--build", MURMEL_BUILD_DIR, "--target", "uninstall"}, {}, 300);
  ASSERT_EQ(uninstall.exit_code, 0) << uninstall.out << uninstall.err;
  std::vector<fs::path> left;
  for (const auto& e : fs::recursive_directory_iterator(prefix))
    if (!fs::is_directory(fs::symlink_status(e.path()))) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{}) << left.front();
  EXPECT_FALSE(fs::exists(program_dir));
  EXPECT_FALSE(fs::exists(prefix / "share" / "doc" / "murmel"));
}

}  // namespace

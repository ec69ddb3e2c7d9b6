// The built program on a virtual X display of the test's own, in a scratch data root:
// the release smoke run logs its steps and quits by itself, and a plain launch keeps
// the data root bounded shortly after it starts.
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/xvfb_display_testutil.h"
#include "storage/db.h"
#include "storage/failed_takes.h"
#include "tests/testkit/testkit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::eventually;

namespace {

const char* kExe = MURMEL_EXE;
constexpr std::uint64_t kMiB = 1024 * 1024;

std::map<std::string, std::string> env_for(const testkit::TempDir& home, const fs::path& root) {
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  return {{"HOME", home.path().string()},
          {"XDG_RUNTIME_DIR", (home / "run").string()},
          {"XDG_DATA_HOME", (home / "xdg").string()},
          {"DISPLAY", platform::test_support::shared_display().name()},
          {"NO_AT_BRIDGE", "1"},
          {"MURMEL_LOG", "info"},
          {"MURMEL_DATA_DIR", root.string()}};
}

std::string log_of(const fs::path& root) { return testkit::read_text(root / "logs" / "murmel.log"); }

// The messages of the log lines that begin with `needle`, in order.
std::vector<std::string> lines_with(const std::string& log, std::string_view needle) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (const auto at = line.find("] "); at != std::string::npos && line.compare(at + 2, needle.size(), needle) == 0)
      out.push_back(line.substr(at + 2));
    start = end + 1;
  }
  return out;
}

TEST(ReleaseSmokeRun, RefusesTheDefaultRootAndInAScratchRootLogsEachStepAndQuits) {
  testkit::TempDir home;
  const fs::path inside_default = home / "xdg" / "TamrelZuzez" / "scratch";
  auto refused = testkit::run_process({kExe, "--release-smoke"}, env_for(home, inside_default));
  EXPECT_EQ(refused.exit_code, 78);
  EXPECT_EQ(refused.err,
            "SMOKE_REFUSED_DATA_DIR_IS_DEFAULT_ROOT: --smoke / --release-smoke was given MURMEL_DATA_DIR=" +
                inside_default.string() +
                " , which is the default state root. A smoke run must not touch the real dictation history. "
                "Refusing to start.\n");
  EXPECT_FALSE(fs::exists(home / "xdg" / "TamrelZuzez"));

  const fs::path root = home / "root";
  testkit::seed_vad_model(root);
  testkit::Child app({kExe, "--release-smoke"}, env_for(home, root), home.path());
  const auto done = app.wait(120);
  ASSERT_EQ(done.exit_code, 0) << done.err;
  const auto lines = lines_with(log_of(root), "release-smoke");
  ASSERT_EQ(lines.size(), 8u) << log_of(root);
  const char* services[] = {"accessibility", "listenevent", "postevent", "microphone"};
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(testing::internal::RE::FullMatch(
        lines[i], std::string("release-smoke step=probe service=") + services[i] +
                      " state=(Granted|Denied|NotDetermined|StaleIdentity|Unknown|DevHostAttributed) "
                      "ledger=(granted|none)"))
        << lines[i];
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      lines[4], "release-smoke step=hotkeys shortcut=(registered|failed) "
                "fn_tap=(not_attempted|delivering|armed_no_delivery|blocked|secure_input)"))
      << lines[4];
  // Nothing here is the target application, so nothing is typed anywhere.
  EXPECT_TRUE(lines[5].starts_with("release-smoke: refusing to insert — frontmost is ")) << lines[5];
  EXPECT_TRUE(lines[5].ends_with(", not org.gnome.TextEditor")) << lines[5];
  EXPECT_TRUE(testing::internal::RE::FullMatch(lines[6], "release-smoke step=insert path=(Ax|PasteBridge|CopyCard) ok=false"))
      << lines[6];
  EXPECT_EQ(lines[7], "release-smoke step=quit ok=true");
  // It quit through the usual exit steps.
  EXPECT_EQ(lines_with(log_of(root), "exit teardown").size(), 1u);
}

// A file of `size` bytes (sparse) last written `age` ago.
fs::path put(const fs::path& path, std::uint64_t size, std::chrono::system_clock::duration age) {
  fs::create_directories(path.parent_path());
  testkit::write_text(path, "");
  fs::resize_file(path, size);
  fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::system_clock::now() - age));
  return path;
}

std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) total += e.file_size();
  return total;
}

TEST(StorageHygieneRun, APlainLaunchSnapshotsAtOnceAndSweepsTheRootSoonAfter) {
  testkit::TempDir home;
  const fs::path root = home / "root";
  const auto stale = put(root / "models" / "tiny.gguf.partial", 4096, 8 * 24h);
  const auto recent = put(root / "models" / "other.gguf.partial", 4096, 6 * 24h);
  // The clip is old, but a failed take written just now still names it.
  const auto clip = put(root / "recovery" / "take-1.wav", 44, 8 * 24h);
  {
    auto db = storage::db::Database::open(root / "tamrel_zuzez.db");
    ASSERT_TRUE(db.has_value()) << db.error();
    ASSERT_TRUE(
        storage::db::record_failed_dictation_for_take(**db, clip, "engine failed", std::nullopt, std::nullopt, 1.0));
  }
  put(root / "logs" / "murmel.log", kMiB, 1h);
  put(root / "logs" / "session-a.log", 6 * kMiB, 10 * 24h);
  put(root / "logs" / "session-b.log", 6 * kMiB, 9 * 24h);
  put(root / "logs" / "session-c.log", 7 * kMiB, 8 * 24h);
  put(root / "logs" / "session-d.log", 7 * kMiB, 24h);
  ASSERT_EQ(folder_bytes(root / "logs"), 27 * kMiB);
  testkit::seed_vad_model(root);

  auto env = env_for(home, root);
  env["MURMEL_TEST_HYGIENE_FIRST_SWEEP_S"] = "2";
  testkit::Child app({kExe}, env, home.path());
  ASSERT_TRUE(eventually([&] { return log_of(root).find("memory rss_mb=") != std::string::npos; }, 60)) << app.err();
  ASSERT_TRUE(eventually([&] { return log_of(root).find("MV73 hygiene: removed ") != std::string::npos; }, 120))
      << log_of(root);
  EXPECT_EQ(lines_with(log_of(root), "MV73 hygiene"),
            std::vector<std::string>{
                "MV73 hygiene: removed 3 file(s) (12.0 MB) — downloads=1 recovery=0 temp=0 logs=2"});
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(clip));
  EXPECT_TRUE(fs::exists(root / "logs" / "murmel.log"));
  EXPECT_FALSE(fs::exists(root / "logs" / "session-a.log"));
  EXPECT_FALSE(fs::exists(root / "logs" / "session-b.log"));
  EXPECT_LE(folder_bytes(root / "logs"), 20 * kMiB);

  app.send(SIGTERM);
  EXPECT_EQ(app.wait(30).exit_code, 0);
}

}  // namespace

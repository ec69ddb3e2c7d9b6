// Start-up of the real program: data root layout, logging, the instance lock, the
// smoke-flag guard and the database fallback, seen from outside the process.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/lifecycle.h"
#include "storage/db.h"
#include "tests/testkit/testkit.h"

namespace fs = std::filesystem;
using testkit::eventually;

namespace {

const char* kExe = MURMEL_EXE;

// What a launched program does as it starts: a sanitizer build on a busy machine can
// take well over the usual ten seconds to get there.
bool launched(const std::function<bool()>& done) { return eventually(done, 60); }

// Each test gets its own runtime folder, so the handoff sockets of tests running side
// by side never meet.
fs::path runtime_dir(const testkit::TempDir& home) {
  fs::path dir = home / "run";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  return dir;
}

// The handoff files of an instance on `root`, in the test's own runtime folder.
fs::path handoff_file(const testkit::TempDir& home, const fs::path& root, std::string_view kind) {
  return runtime_dir(home) /
         fmt::format("{}_si.{}", app::lifecycle::handoff_stem("com.orvant.tamrel-zuzez", root), kind);
}

std::map<std::string, std::string> env_for(const testkit::TempDir& home, const fs::path& root) {
  std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                         {"XDG_RUNTIME_DIR", runtime_dir(home).string()},
                                         {"XDG_DATA_HOME", (home / "xdg").string()},
                                         {"MURMEL_LOG", "info"}};
  env["MURMEL_DATA_DIR"] = root.empty() ? "\x01" : root.string();
  return env;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(Startup, LaysOutTheDataRootLogsAndRunsUntilSigterm) {
  testkit::TempDir home;
  const fs::path root = home / "root";
  testkit::seed_vad_model(root);
  testkit::Child app({kExe}, env_for(home, root), home.path());
  ASSERT_TRUE(launched([&] { return fs::exists(root / "tamrel_zuzez.db"); }));
  EXPECT_TRUE(fs::is_directory(root / "recordings"));
  // The folder and what holds transcripts or logs are the user's alone.
  const auto private_file = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(root / "tamrel_zuzez.db").permissions() & fs::perms::all, private_file);
  EXPECT_EQ(fs::status(root / "logs" / "murmel.log").permissions() & fs::perms::all, private_file);

  auto lines = lines_of(testkit::read_text(root / "logs" / "murmel.log"));
  ASSERT_GE(lines.size(), 2u);
  const std::string stamp = R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z )";
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      lines[0], stamp + R"(INFO  murmel::logging\] file logging → )" + (root / "logs" / "murmel.log").string()))
      << lines[0];
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      lines[1], stamp +
                    R"(INFO  murmel::startup\] channel: production \(MURMEL-CHANNEL-MARK=production\) · bundle id )"
                    R"(com\.orvant\.tamrel-zuzez · product Murmel · updater enabled · chip -)"))
      << lines[1];

  // The engine waits for the first dictation unless the settings ask for a preload.
  ASSERT_TRUE(launched([&] {
    return testkit::read_text(root / "logs" / "murmel.log")
               .find("startup: ASR engine load deferred to the first dictation (MV80 lazy default)") != std::string::npos;
  }));
  // Still running a moment later, and a clean exit on SIGTERM. The exit steps keep to the
  // quit budget by themselves; the process around them may take longer on a busy machine.
  usleep(200 * 1000);
  auto quit_start = std::chrono::steady_clock::now();
  app.send(SIGTERM);
  auto r = app.wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - quit_start, std::chrono::seconds(30));
  EXPECT_NE(testkit::read_text(root / "logs" / "murmel.log").find("exit teardown "), std::string::npos);
}

// A first launch on a machine without a network, with an empty data folder: the voice
// detector and its runtime come from beside the program, and nothing is fetched or even
// tried. The
// program runs in a network namespace of its own, which holds no interface but a
// loopback that is down.
TEST(Startup, AnOfflineFirstLaunchLoadsTheVoiceDetectorFromBesideTheProgram) {
  const fs::path beside = fs::path(kExe).parent_path() / "silero_vad_v4.onnx";
  ASSERT_TRUE(fs::is_regular_file(beside)) << beside << " is missing: run scripts/deps.sh and build murmel";
  EXPECT_EQ(fs::status(beside).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  if (testkit::run_process({"/usr/bin/unshare", "--map-root-user", "--net", "/bin/true"}).exit_code != 0)
    GTEST_SKIP() << "this machine lets no process have a network namespace of its own";
  testkit::TempDir home;
  const fs::path root = home / "root";
  testkit::Child app({"/usr/bin/unshare", "--map-root-user", "--net", kExe}, env_for(home, root), home.path());
  const fs::path log = root / "logs" / "murmel.log";
  const std::string loaded = "startup: warm silero VAD loaded from " + beside.string();
  ASSERT_TRUE(launched([&] { return testkit::read_text(log).find(loaded) != std::string::npos; }))
      << testkit::read_text(log) << app.err();
  // The runtime it runs on is the copy beside the program too (unshare became the program).
  const std::string runtime = (fs::path(kExe).parent_path() / "libonnxruntime.so.1").string();
  EXPECT_NE(testkit::read_text(fs::path("/proc") / std::to_string(app.pid()) / "maps").find(runtime),
            std::string::npos)
      << runtime;
  app.send(SIGTERM);
  EXPECT_EQ(app.wait().exit_code, 0);
  const std::string text = testkit::read_text(log);
  for (const char* line : {"silero model download", "MV36", "MV45", "net egress", "energy VAD only"})
    EXPECT_EQ(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_FALSE(fs::exists(root / "models" / "silero_vad_v4.onnx"));
}

// Another process holds the folder's lock and never answers a handoff (this test): the
// launch gives it the time a start takes, then names the process and how to end it
// instead of pointing at a tray icon that is not there, and opens nothing.
TEST(Startup, ALockHolderThatDoesNotAnswerIsNamedWithHowToEndIt) {
  testkit::TempDir home;
  const fs::path root = home / "root";
  fs::create_directories(root);
  auto held = app::lifecycle::acquire_instance_lock((root / "murmel.instance.lock").string());
  ASSERT_TRUE(std::holds_alternative<app::lifecycle::Acquired>(held));
  EXPECT_EQ(app::lifecycle::lock_holder((root / "murmel.instance.lock").string()), ::getpid());

  auto second = testkit::run_process({kExe}, env_for(home, root));
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find(fmt::format("Murmel is already running with this data folder (process {0}) but does "
                                        "not answer. If no Murmel appears in the tray, end it with \"kill {0}\" and "
                                        "open Murmel again.\n",
                                        ::getpid())),
            std::string::npos)
      << second.err;
  auto log = testkit::read_text(root / "logs" / "murmel.log");
  EXPECT_NE(log.find("WARN  murmel::startup] second launch: data directory already in use — exiting before the "
                     "database opens (held by process " +
                     std::to_string(::getpid()) + ", which did not answer within 5 s)"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(root / "tamrel_zuzez.db"));

  // Once the holder lets go, the next launch starts.
  held = app::lifecycle::Unavailable{};
  testkit::seed_vad_model(root);
  testkit::Child app({kExe}, env_for(home, root), home.path());
  ASSERT_TRUE(launched([&] { return fs::exists(handoff_file(home, root, "sock")); })) << app.err();
  app.send(SIGTERM);
  EXPECT_EQ(app.wait().exit_code, 0);
}

TEST(Startup, SmokeFlagsNeedAScratchRoot) {
  testkit::TempDir home;
  const std::string unset_msg =
      "SMOKE_REFUSED_DATA_DIR_UNSET: --smoke / --release-smoke requires MURMEL_DATA_DIR to name a scratch state "
      "root. It is unset, so this launch would read and write the real dictation history. Refusing to start.\n";
  struct Case {
    std::vector<std::string> args;
    fs::path root;
    std::string message;
  } cases[] = {
      {{kExe, "--smoke"}, {}, unset_msg},
      {{kExe, "--release-smoke"}, {}, unset_msg},
      {{kExe, "--release-smoke", "--smoke"}, {}, unset_msg},
      // A value that is not valid text counts as unset.
      {{kExe, "--smoke"}, home / "scratch-\xff", unset_msg},
      {{kExe, "--smoke"},
       home / "xdg" / "TamrelZuzez",
       "SMOKE_REFUSED_DATA_DIR_IS_DEFAULT_ROOT: --smoke / --release-smoke was given MURMEL_DATA_DIR=" +
           (home / "xdg" / "TamrelZuzez").string() +
           " , which is the default state root. A smoke run must not touch the real dictation history. Refusing to "
           "start.\n"},
  };
  for (const auto& c : cases) {
    auto r = testkit::run_process(c.args, env_for(home, c.root));
    EXPECT_EQ(r.exit_code, 78);
    EXPECT_EQ(r.err, c.message);
  }
  // Nothing under the default root, nor the unreadable one, was touched by the refusals.
  EXPECT_FALSE(fs::exists(home / "xdg" / "TamrelZuzez"));
  EXPECT_FALSE(fs::exists(home / "scratch-\xff"));
}

TEST(Startup, SmokeWithAScratchRootStartsNormally) {
  testkit::TempDir home;
  const fs::path root = home / "scratch";
  testkit::seed_vad_model(root);
  testkit::Child app({kExe, "--smoke"}, env_for(home, root), home.path());
  ASSERT_TRUE(launched([&] { return fs::exists(root / "tamrel_zuzez.db"); }));
  app.send(SIGINT);
  EXPECT_EQ(app.wait().exit_code, 0);
}

TEST(Startup, AnUnopenableDatabaseFallsBackToMemoryAfterOneRetry) {
  testkit::TempDir home;
  const fs::path root = home / "root";
  // A folder where the database file should be cannot be opened as a database.
  fs::create_directories(root / "tamrel_zuzez.db");
  testkit::seed_vad_model(root);
  testkit::Child app({kExe}, env_for(home, root), home.path());
  auto log = [&] { return testkit::read_text(root / "logs" / "murmel.log"); };
  ASSERT_TRUE(launched([&] { return log().find("IN-MEMORY DB") != std::string::npos; }));
  auto text = log();
  auto first = text.find("ERROR murmel::startup] DB open failed (");
  auto retry = text.find("); retrying once after backoff");
  auto again = text.find("ERROR murmel::startup] DB open failed again (");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(retry, std::string::npos);
  EXPECT_LT(first, again);
  EXPECT_NE(text.find("); running with an IN-MEMORY DB — transcripts will NOT persist this session"), std::string::npos);
  app.send(SIGTERM);
  EXPECT_EQ(app.wait().exit_code, 0);
}

TEST(Startup, AReadOnlyDatabaseFileFallsBackToMemory) {
  testkit::TempDir home;
  const fs::path root = home / "root";
  ASSERT_TRUE(storage::db::Database::open(root / "tamrel_zuzez.db").has_value());  // a complete store, closed again
  fs::permissions(root / "tamrel_zuzez.db", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const auto env = env_for(home, root);

  // Root writes a read-only file all the same: the program runs as nobody, in a home it owns.
  std::vector<std::string> argv{kExe};
  if (::geteuid() == 0) {
    const char* setpriv = "/usr/bin/setpriv";
    if (::access(setpriv, X_OK) != 0) GTEST_SKIP() << "running as root without " << setpriv << " to drop it";
    for (const auto& e : fs::recursive_directory_iterator(home.path()))
      ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
    ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
    argv = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", kExe};
  }
  testkit::Child app(argv, env, home.path());
  auto log = [&] { return testkit::read_text(root / "logs" / "murmel.log"); };
  ASSERT_TRUE(launched([&] { return log().find("IN-MEMORY DB") != std::string::npos; })) << log() << app.err();
  const auto text = log();
  EXPECT_NE(text.find("DB open failed (sqlite open: the database file is read-only); retrying once after backoff"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("); running with an IN-MEMORY DB — transcripts will NOT persist this session"), std::string::npos);
  EXPECT_EQ(text.find("quarantin"), std::string::npos) << text;
  app.send(SIGTERM);
  app.wait();
  EXPECT_TRUE(fs::exists(root / "tamrel_zuzez.db"));
}

// Runs `argv` as nobody when the test runs as root, who writes read-only files all the
// same; the home becomes nobody's. Empty when that cannot be done here.
std::vector<std::string> as_unprivileged(const testkit::TempDir& home, std::vector<std::string> argv) {
  if (::geteuid() != 0) return argv;
  const char* setpriv = "/usr/bin/setpriv";
  if (::access(setpriv, X_OK) != 0) return {};
  for (const auto& e : fs::recursive_directory_iterator(home.path())) (void)::lchown(e.path().c_str(), 65534, 65534);
  (void)::chown(home.path().c_str(), 65534, 65534);
  argv.insert(argv.begin(), {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
  return argv;
}

// A data folder that cannot be written: the store runs in memory, and the user is told
// that the history is not shown and nothing is kept, on standard error (the log file
// cannot be written either) and in the status line.
TEST(Startup, AReadOnlyDataFolderSaysThatNothingIsKept) {
  testkit::TempDir home;
  const fs::path root = home / "root";
  testkit::seed_vad_model(root);
  ASSERT_TRUE(storage::db::Database::open(root / "tamrel_zuzez.db").has_value());
  const auto env = env_for(home, root);  // its runtime folder, too, becomes the program's
  auto argv = as_unprivileged(home, {kExe});
  if (argv.empty()) GTEST_SKIP() << "running as root without setpriv to drop it";
  fs::permissions(root, fs::perms::owner_read | fs::perms::owner_exec);
  testkit::Child app(argv, env, home.path());
  const std::string notice = "Murmel cannot write to its data folder " + root.string() +
                             ": your earlier history is not shown and nothing from this session is kept. Make the "
                             "folder writable and open Murmel again.";
  ASSERT_TRUE(launched([&] { return app.err().find(notice) != std::string::npos; })) << app.err();
  app.send(SIGTERM);
  app.wait();
  fs::permissions(root, fs::perms::owner_all);
}

// A settings file of arrays nested a hundred thousand deep: set aside whole, and the
// program starts on the defaults instead of crashing on every start.
TEST(Startup, ASettingsFileNestedTooDeepIsSetAsideAndTheProgramStarts) {
  testkit::TempDir home;
  const fs::path root = home / "root";
  testkit::seed_vad_model(root);
  const std::string deep = "{\"language\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  testkit::write_text(root / "settings.json", deep);
  testkit::Child app({kExe}, env_for(home, root), home.path());
  auto log = [&] { return testkit::read_text(root / "logs" / "murmel.log"); };
  ASSERT_TRUE(launched([&] { return fs::exists(handoff_file(home, root, "sock")); })) << app.err();
  EXPECT_NE(log().find("settings.json nests deeper than 32 levels; kept the corrupt file at " +
                       (root / "settings.json.bak").string() + " and starting from defaults"),
            std::string::npos)
      << log();
  app.send(SIGTERM);
  EXPECT_EQ(app.wait().exit_code, 0);
  EXPECT_EQ(testkit::read_text(root / "settings.json.bak"), deep);
}

// The model that comes with the program, damaged beside a copy of the program: start-up
// says so at once, before any take needs it.
TEST(Startup, ADamagedModelBesideTheProgramIsNamedAtStartUp) {
  testkit::TempDir home;
  const fs::path root = home / "root", program = home / "program";
  fs::create_directories(program);
  const fs::path carried = fs::path(kExe).parent_path() / "moonshine-tiny.gguf";
  ASSERT_TRUE(fs::is_regular_file(carried)) << carried;
  fs::copy_file(kExe, program / "murmel");
  // As long as the real file, every byte zero.
  testkit::write_text(program / "moonshine-tiny.gguf", "");
  fs::resize_file(program / "moonshine-tiny.gguf", fs::file_size(carried));
  testkit::seed_vad_model(root);
  testkit::Child app({(program / "murmel").string()}, env_for(home, root), home.path());
  auto log = [&] { return testkit::read_text(root / "logs" / "murmel.log"); };
  const std::string sentence =
      "ERROR murmel::startup] startup: Moonshine Tiny comes with Murmel and is never downloaded; its file beside the "
      "program is missing or damaged. Reinstall Murmel to restore it.";
  ASSERT_TRUE(launched([&] { return log().find(sentence) != std::string::npos; })) << log();
  app.send(SIGTERM);
  EXPECT_EQ(app.wait().exit_code, 0);
}

TEST(Startup, TheLegacyImportIsRecordedOnceInTheSettings) {
  testkit::TempDir home;
  const fs::path root = home / "root";
  {
    testkit::seed_vad_model(root);
    testkit::Child app({kExe}, env_for(home, root), home.path());
    ASSERT_TRUE(launched([&] { return fs::exists(root / "tamrel_zuzez.db") && fs::exists(root / "settings.json"); }));
    app.send(SIGTERM);
    EXPECT_EQ(app.wait().exit_code, 0);
  }
  auto written = testkit::read_text(root / "settings.json");
  EXPECT_NE(written.find("\"legacyJsonMigrated\": true"), std::string::npos) << written;
  EXPECT_EQ(fs::status(root / "settings.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // With the flag set, start-up leaves the file alone.
  std::string marked = written + " ";
  testkit::write_text(root / "settings.json", marked);
  testkit::seed_vad_model(root);
  testkit::Child again({kExe}, env_for(home, root), home.path());
  // The handoff socket appears only after the settings steps.
  ASSERT_TRUE(launched([&] { return fs::exists(handoff_file(home, root, "sock")); }));
  again.send(SIGTERM);
  EXPECT_EQ(again.wait().exit_code, 0);
  EXPECT_EQ(testkit::read_text(root / "settings.json"), marked);
}

TEST(Startup, TheLegacyHistoryFileIsImportedIntoTheRealStoreOnly) {
  testkit::TempDir home;
  const fs::path root = home / "root";
  const fs::path legacy = root / "history" / "transcripts.json";
  fs::create_directories(legacy.parent_path());
  testkit::write_text(legacy, R"({"entries":[{"text":"one","backend":"native","asrSeconds":0.5},)"
                              R"({"text":"two","backend":"native","asrSeconds":0.7},)"
                              R"(["three","native",0.9]]})");
  auto log = [&] { return testkit::read_text(root / "logs" / "murmel.log"); };

  // A store that falls back to memory gets nothing: the file stays for a later start.
  fs::create_directories(root / "tamrel_zuzez.db");
  {
    testkit::seed_vad_model(root);
    testkit::Child app({kExe}, env_for(home, root), home.path());
    ASSERT_TRUE(launched([&] { return fs::exists(handoff_file(home, root, "sock")); }));
    app.send(SIGTERM);
    EXPECT_EQ(app.wait().exit_code, 0);
  }
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_EQ(testkit::read_text(root / "settings.json").find("\"legacyJsonMigrated\": true"), std::string::npos);

  // With the real store the three entries go in and the file is set aside.
  fs::remove(root / "tamrel_zuzez.db");
  {
    testkit::seed_vad_model(root);
    testkit::Child app({kExe}, env_for(home, root), home.path());
    ASSERT_TRUE(launched([&] { return log().find("migrated 3 legacy transcripts into SQLite") != std::string::npos; }))
        << log();
    app.send(SIGTERM);
    EXPECT_EQ(app.wait().exit_code, 0);
  }
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fs::exists(root / "history" / "transcripts.json.migrated"));
  EXPECT_NE(testkit::read_text(root / "settings.json").find("\"legacyJsonMigrated\": true"), std::string::npos);
}

TEST(Startup, ASecondLaunchIsHandedToTheRunningInstance) {
  testkit::TempDir home;
  const fs::path root = home / "root";
  testkit::seed_vad_model(root);
  testkit::Child first({kExe}, env_for(home, root), home.path());
  auto log = [&] { return testkit::read_text(root / "logs" / "murmel.log"); };
  ASSERT_TRUE(launched([&] { return fs::exists(handoff_file(home, root, "sock")); }));

  auto second = testkit::run_process({kExe}, env_for(home, root));
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(testing::internal::RE::PartialMatch(
      log(), R"(INFO  murmel::startup\] second launch: running Murmel presented its window \(ack [0-9]+ms\) — exiting)"))
      << log();
  EXPECT_NE(log().find("second instance launched — focusing the running app"), std::string::npos);
  first.send(SIGTERM);
  auto r = first.wait();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(testing::internal::RE::PartialMatch(
      log(), "exit teardown [0-9]+ms: pill_order_out=[0-9]+ms meeting_stop=[0-9]+ms asr_drain=[0-9]+ms "
             "await_take=[0-9]+ms restore_output=[0-9]+ms db_checkpoint=[0-9]+ms"));
  // The acknowledgement and the socket go with the instance.
  EXPECT_FALSE(fs::exists(handoff_file(home, root, "sock")));
  EXPECT_FALSE(fs::exists(handoff_file(home, root, "ack")));
}

// Without a runtime folder the handoff files go to /tmp, named by the data folder: a
// launch on another folder starts an instance of its own, one on the same folder is
// handed over, and nothing stays in /tmp.
TEST(Startup, WithoutARuntimeFolderTheHandoffIsKeyedByDataFolderAndLeavesNothingInTmp) {
  testkit::TempDir home;
  const fs::path root = home / "root", other = home / "other-root";
  // Without a runtime folder the sound library makes its own under TMPDIR: keep it in
  // the test's folder, so it goes with it (the handoff's files stay in /tmp regardless).
  const fs::path scratch = home / "tmp";
  fs::create_directory(scratch);
  fs::permissions(scratch, fs::perms::owner_all);
  auto env = [&](const fs::path& r) {
    auto e = env_for(home, r);
    e["XDG_RUNTIME_DIR"] = "\x01";
    e["TMPDIR"] = scratch.string();
    return e;
  };
  const auto tmp_files = [&](const fs::path& r) {
    testkit::ScopedEnv none("XDG_RUNTIME_DIR", nullptr);
    return app::lifecycle::handoff_paths("com.orvant.tamrel-zuzez", r);
  };
  const auto mine = tmp_files(root), theirs = tmp_files(other);
  ASSERT_EQ(mine.socket.rfind("/tmp/", 0), 0u) << mine.socket;
  ASSERT_NE(mine.socket, theirs.socket);
  testkit::seed_vad_model(root);
  testkit::seed_vad_model(other);
  testkit::Child first({kExe}, env(root), home.path());
  ASSERT_TRUE(launched([&] { return fs::exists(mine.socket); })) << first.err();

  testkit::Child second({kExe}, env(other), home.path());
  auto other_log = [&] { return testkit::read_text(other / "logs" / "murmel.log"); };
  ASSERT_TRUE(launched([&] { return fs::exists(theirs.socket); })) << other_log() << second.err();
  EXPECT_EQ(other_log().find("second launch"), std::string::npos) << other_log();

  auto third = testkit::run_process({kExe}, env(root));
  EXPECT_EQ(third.exit_code, 0) << third.err;
  EXPECT_NE(testkit::read_text(root / "logs" / "murmel.log").find("second launch: running Murmel presented its window"),
            std::string::npos);

  first.send(SIGTERM);
  second.send(SIGTERM);
  EXPECT_EQ(first.wait().exit_code, 0);
  EXPECT_EQ(second.wait().exit_code, 0);
  for (const auto& f : {mine.socket, mine.ack, theirs.socket, theirs.ack}) EXPECT_FALSE(fs::exists(f)) << f;
}

TEST(Startup, AnInstanceThatDoesNotAnswerMakesTheLaunchFail) {
  testkit::TempDir home;
  auto env = env_for(home, home / "root");
  // Something of ours listens on the socket but never acknowledges.
  auto listener = app::lifecycle::SingleInstanceListener::start((handoff_file(home, home / "root", "sock")).string(),
                                                                [](auto, auto) {});
  ASSERT_TRUE(listener);
  auto start = std::chrono::steady_clock::now();
  auto r = testkit::run_process({kExe}, env);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 1);
  // About the 2 s budget: never less, and then the launch gives up. The program's start
  // and end around it take seconds of their own on a busy machine; the wait itself is
  // the one the message reports below.
  EXPECT_GE(took, std::chrono::milliseconds(2000));
  EXPECT_LT(took, std::chrono::seconds(30));
  const std::string message =
      R"(Murmel is already running but did not answer within ([0-9]+) ms\. Quit it from the tray menu \(or a system )"
      R"(monitor\) and open Murmel again\. If it does not quit, end it with "kill )" +
      std::to_string(::getpid()) + R"("\.)";
  // Standard error also carries the log lines; the message stands on a line of its own.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("(^|\n)" + message + "\n"))) << r.err;
  const int waited_ms = std::stoi(m[2].str());
  EXPECT_GE(waited_ms, 2000);
  EXPECT_LT(waited_ms, 2500);
  auto log = testkit::read_text(home / "root" / "logs" / "murmel.log");
  EXPECT_TRUE(testing::internal::RE::PartialMatch(log, R"(WARN  murmel::startup\] second launch: stale instance — )" + message))
      << log;
}

TEST(Startup, ALeftoverSocketFileDoesNotStopALaunch) {
  testkit::TempDir home;
  const fs::path root = home / "root";
  auto sock = handoff_file(home, root, "sock");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  testkit::seed_vad_model(root);
  testkit::Child app({kExe}, env_for(home, root), home.path());
  ASSERT_TRUE(launched([&] { return fs::exists(root / "tamrel_zuzez.db"); }));
  // The new instance took the socket over and answers on it.
  auto second = testkit::run_process({kExe}, env_for(home, root));
  EXPECT_EQ(second.exit_code, 0);
  app.send(SIGTERM);
  EXPECT_EQ(app.wait().exit_code, 0);
}

// Every file the program reads as it starts, in every wrong shape: a named pipe, a link to
// a device, a link to nothing, a file far larger than it may be. The program starts each
// time (it answers on its socket), keeps what it set aside, quits on SIGTERM, and the
// next launch on the same folder starts too.
TEST(Startup, AFileInTheWrongShapeAtAnyPathNeverHoldsUpTheStart) {
  const std::vector<fs::path> files = {"settings.json",     "notes-jobs.json",           "tamrel_zuzez.db",
                                       "murmel.instance.lock", "logs/murmel.log",       "permission-signature.json",
                                       "last-run-signature.json"};
  struct Shape {
    const char* name;
    std::function<void(const fs::path&)> make;
  } shapes[] = {
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p; }},
      {"device link", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink(p.string() + ".gone", p); }},
      // Sparse: as large as it says, without the disk space.
      {"oversized", [](const fs::path& p) {
         testkit::write_text(p, "{");
         fs::resize_file(p, std::uintmax_t{200} << 20);
       }},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    testkit::TempDir home;
    const fs::path root = home / "root";
    fs::create_directories(root / "logs");
    for (const auto& f : files) shape.make(root / f);
    testkit::seed_vad_model(root);
    for (int launch = 0; launch < 2; ++launch) {
      testkit::Child app({kExe}, env_for(home, root), home.path());
      ASSERT_TRUE(launched([&] { return fs::exists(handoff_file(home, root, "sock")); })) << app.err();
      app.send(SIGTERM);
      const auto r = app.wait();
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    // What was found is kept, never replaced by the fresh file beside it.
    for (const auto& f : {"settings.json", "notes-jobs.json", "murmel.instance.lock", "logs/murmel.log"}) {
      const fs::path kept = root / (std::string(f) + ".bak");
      if (std::string_view(shape.name) == "oversized" && std::string_view(f) == "logs/murmel.log") continue;
      if (std::string_view(shape.name) == "oversized" && std::string_view(f) == "murmel.instance.lock") continue;
      EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    }
    const auto db_kept = std::string_view(shape.name) == "oversized" ? std::string("tamrel_zuzez.db.corrupt-")
                                                                    : std::string("tamrel_zuzez.db.not-murmel");
    bool found = false;
    for (const auto& e : fs::directory_iterator(root))
      found = found || e.path().filename().string().starts_with(db_kept);
    EXPECT_TRUE(found) << db_kept;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "settings.json")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "tamrel_zuzez.db")));
  }
}

// SIGTERM while the main thread is stuck (here waiting on a store another process keeps
// locked for writing) and holds the instance lock: the program ends within seconds, by
// its own watchdog, and the next launch starts.
TEST(Startup, SigtermWhileTheMainThreadIsStuckEndsTheProgramAndTheNextLaunchStarts) {
  testkit::TempDir home;
  const fs::path root = home / "root";
  ASSERT_TRUE(storage::db::Database::open(root / "tamrel_zuzez.db").has_value());
  testkit::seed_vad_model(root);
  auto opened = storage::db::Connection::open((root / "tamrel_zuzez.db").string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(opened);
  std::optional<storage::db::Connection> blocker(std::move(*opened));
  ASSERT_TRUE(blocker->exec("BEGIN IMMEDIATE; INSERT INTO settings_kv(key, value) VALUES('held', '1');"));
  const std::string lock = (root / "murmel.instance.lock").string();
  {
    testkit::Child app({kExe}, env_for(home, root), home.path());
    ASSERT_TRUE(launched([&] { return app::lifecycle::lock_holder(lock) == app.pid(); })) << app.err();
    app.send(SIGTERM);
    const auto r = app.wait(60);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("quit: the main thread did not begin the exit within 5000 ms — ending the process now"),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(app::lifecycle::lock_holder(lock), std::nullopt);
  ASSERT_TRUE(blocker->exec("ROLLBACK;"));
  blocker.reset();  // the program's store must be the last connection, to remove its log
  // Up, not just listening: a start-up still busy after five seconds is ended by the quit
  // watchdog, which leaves the store's log for the next open to take up.
  const auto tables = [&] {
    const auto log = testkit::read_text(root / "logs" / "murmel.log");
    std::size_t n = 0;
    for (auto at = log.find("hotkey table at launch:"); at != std::string::npos;
         at = log.find("hotkey table at launch:", at + 1))
      ++n;
    return n;
  };
  const std::size_t tables_before = tables();
  testkit::Child next({kExe}, env_for(home, root), home.path());
  ASSERT_TRUE(launched([&] { return tables() > tables_before; })) << next.err();
  next.send(SIGTERM);
  const auto ended = next.wait();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  // A clean exit closes the store: no log or shared-memory file stays beside it.
  EXPECT_FALSE(fs::exists(root / "tamrel_zuzez.db-wal")) << ended.err;
  EXPECT_FALSE(fs::exists(root / "tamrel_zuzez.db-shm")) << ended.err;
}

// Another application's database, and a store of a newer Murmel, where the store should
// be: neither is changed by a byte. The first is kept aside and a new store starts with
// a notice; the second is refused with a sentence and the program runs in memory.
TEST(Startup, AForeignOrNewerDatabaseIsNeverWritten) {
  struct Case {
    const char* name;
    const char* sql;
    const char* said;
    const char* kept_as;
  } cases[] = {
      {"another application's", "PRAGMA journal_mode = DELETE; CREATE TABLE accounts(id); PRAGMA user_version = 42;",
       "was not a Murmel store (it is another application's database: it holds the table accounts)",
       "tamrel_zuzez.db.not-murmel"},
      {"a newer Murmel's", nullptr, "it was written by a newer version of Murmel (store version 999",
       "tamrel_zuzez.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir home;
    const fs::path root = home / "root";
    const fs::path db = root / "tamrel_zuzez.db";
    fs::create_directories(root);
    if (c.sql) {
      auto raw = storage::db::Connection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ASSERT_TRUE(raw && raw->exec(c.sql));
    } else {
      auto store = storage::db::Database::open(db);
      ASSERT_TRUE(store);
      ASSERT_TRUE((*store)->with_conn([](storage::db::Connection& conn) { return conn.exec("PRAGMA user_version = 999"); }));
      (*store)->close();
    }
    const std::string before = testkit::read_text(db);
    testkit::seed_vad_model(root);
    testkit::Child app({kExe}, env_for(home, root), home.path());
    ASSERT_TRUE(launched([&] { return fs::exists(handoff_file(home, root, "sock")); })) << app.err();
    app.send(SIGTERM);
    const auto r = app.wait();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(testkit::read_text(root / c.kept_as), before);
    EXPECT_EQ(testkit::read_text(root / "logs" / "murmel.log").find("leaving it alone"), std::string::npos);
  }
}

// 200 connections at once and a client that sends a byte every 1.5 s never hold up the
// hand-off: a real second launch and a "--ptt press" sent in the middle of them are both
// answered within their own budgets (each gives up after 2 s and exits 1).
TEST(Startup, ABurstOfConnectionsAndASlowClientNeverHoldUpAHandoff) {
  testkit::TempDir home;
  const fs::path root = home / "root";
  testkit::seed_vad_model(root);
  testkit::Child first({kExe}, env_for(home, root), home.path());
  const fs::path sock = handoff_file(home, root, "sock");
  // Never waits: a connection the listener's queue has no room for fails at once.
  auto connect_one = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  // The socket's file appears when it is bound, a moment before it listens: the burst
  // starts once a connection goes through, not once the file is there.
  ASSERT_TRUE(launched([&] {
    const int fd = fs::exists(sock) ? connect_one() : -1;
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  })) << first.err();
  std::atomic<bool> stop{false};
  std::thread slow([&] {
    const int fd = connect_one();
    for (int i = 0; fd >= 0 && !stop; ++i) {
      (void)!::send(fd, "x", 1, MSG_NOSIGNAL);
      for (int t = 0; t < 150 && !stop; ++t) usleep(10 * 1000);
    }
    if (fd >= 0) ::close(fd);
  });
  std::vector<int> burst;
  for (int i = 0; i < 200; ++i)
    if (int fd = connect_one(); fd >= 0) burst.push_back(fd);
  EXPECT_EQ(burst.size(), 200u);
  testkit::ProcessResult launch, press;
  std::thread a([&] { launch = testkit::run_process({kExe}, env_for(home, root)); });
  std::thread b([&] { press = testkit::run_process({kExe, "--ptt", "press"}, env_for(home, root)); });
  a.join();
  b.join();
  stop = true;
  slow.join();
  for (int fd : burst) ::close(fd);
  EXPECT_EQ(launch.exit_code, 0) << launch.err;
  EXPECT_EQ(press.exit_code, 0) << press.err;
  EXPECT_NE(testkit::read_text(root / "logs" / "murmel.log").find("second instance launched — focusing the running app"),
            std::string::npos);
  (void)testkit::run_process({kExe, "--ptt", "release"}, env_for(home, root));
  first.send(SIGTERM);
  EXPECT_EQ(first.wait().exit_code, 0);
}

}  // namespace

#include "base/logging.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <regex>
#include <thread>

#include "tests/testkit/testkit.h"

namespace fs = std::filesystem;

namespace {

void fill(const fs::path& p, size_t bytes, char c = 'x') { testkit::write_text(p, std::string(bytes, c)); }

TEST(RollingFile, RotatesWhenARecordWouldPassTwoMebibytes) {
  testkit::TempDir tmp;
  fill(tmp / "murmel.log", 2'097'000);
  auto f = base::logging::RollingFile::open(tmp.path());
  EXPECT_EQ(f.written, 2'097'000u);
  f.write(std::string(200, 'n'));
  EXPECT_EQ(fs::file_size(tmp / "murmel.log.1"), 2'097'000u);
  EXPECT_EQ(testkit::read_text(tmp / "murmel.log"), std::string(200, 'n'));
  EXPECT_EQ(f.written, 200u);
}

TEST(RollingFile, ExactlyTwoMebibytesAfterTheWriteDoesNotRotate) {
  testkit::TempDir tmp;
  fill(tmp / "murmel.log", base::logging::kRotateBytes - 200);
  auto f = base::logging::RollingFile::open(tmp.path());
  f.write(std::string(200, 'n'));
  EXPECT_FALSE(fs::exists(tmp / "murmel.log.1"));
  EXPECT_EQ(fs::file_size(tmp / "murmel.log"), base::logging::kRotateBytes);
  // The next byte rotates.
  f.write("z");
  EXPECT_TRUE(fs::exists(tmp / "murmel.log.1"));
  EXPECT_EQ(testkit::read_text(tmp / "murmel.log"), "z");
}

TEST(RollingFile, KeepsFourOlderFilesAndDropsTheOldest) {
  testkit::TempDir tmp;
  for (int i = 1; i <= 4; ++i) testkit::write_text(tmp / ("murmel.log." + std::to_string(i)), "old" + std::to_string(i));
  fill(tmp / "murmel.log", base::logging::kRotateBytes, 'c');
  auto f = base::logging::RollingFile::open(tmp.path());
  f.write("new\n");
  EXPECT_EQ(fs::file_size(tmp / "murmel.log.1"), base::logging::kRotateBytes);
  EXPECT_EQ(testkit::read_text(tmp / "murmel.log.2"), "old1");
  EXPECT_EQ(testkit::read_text(tmp / "murmel.log.3"), "old2");
  EXPECT_EQ(testkit::read_text(tmp / "murmel.log.4"), "old3");
  EXPECT_FALSE(fs::exists(tmp / "murmel.log.5"));
  EXPECT_EQ(testkit::read_text(tmp / "murmel.log"), "new\n");
}

TEST(RollingFile, AnOversizedRecordInAnEmptyFileRotatesOnlyOnTheNextRecord) {
  testkit::TempDir tmp;
  auto f = base::logging::RollingFile::open(tmp.path());
  EXPECT_EQ(f.written, 0u);
  f.write(std::string(base::logging::kRotateBytes + 10, 'b'));
  EXPECT_FALSE(fs::exists(tmp / "murmel.log.1"));
  f.write("next");
  EXPECT_EQ(fs::file_size(tmp / "murmel.log.1"), base::logging::kRotateBytes + 10);
  EXPECT_EQ(testkit::read_text(tmp / "murmel.log"), "next");
}

TEST(RollingFile, WithoutAFolderItKeepsGoingOnStandardErrorOnly) {
  testkit::TempDir tmp;
  auto f = base::logging::RollingFile::open(tmp / "missing" / "logs");
  EXPECT_EQ(f.fd, -1);
  f.write("dropped");  // must not throw or crash
  EXPECT_EQ(f.written, 0u);
}

TEST(LogLine, FormatsTimeLevelTargetAndIndentsContinuationLines) {
  // 2025-03-01T09:14:07Z
  EXPECT_EQ(base::logging::format_line(1740820447, base::logging::Level::Info, "murmel::startup", "hello"),
            "[2025-03-01T09:14:07Z INFO  murmel::startup] hello\n");
  EXPECT_EQ(base::logging::format_line(0, base::logging::Level::Error, "t", "a\nb\nc"),
            "[1970-01-01T00:00:00Z ERROR t] a\n    b\n    c\n");
  EXPECT_EQ(base::logging::format_line(0, base::logging::Level::Warn, "t", "w"), "[1970-01-01T00:00:00Z WARN  t] w\n");
}

TEST(LogFilter, DirectivesDecideByLevelAndTarget) {
  struct Case {
    const char* spec;
    base::logging::Level level;
    const char* target;
    bool accepted;
  } cases[] = {
      {"info", base::logging::Level::Info, "murmel::a", true},
      {"info", base::logging::Level::Debug, "murmel::a", false},
      {"info", base::logging::Level::Error, "murmel::shell::updater", false},
      {"trace", base::logging::Level::Error, "murmel::shell::updater::check", false},
      {"debug", base::logging::Level::Debug, "murmel::a", true},
      {"debug", base::logging::Level::Trace, "murmel::a", false},
      {"warn,murmel::storage=trace", base::logging::Level::Trace, "murmel::storage::db", true},
      {"warn,murmel::storage=trace", base::logging::Level::Info, "murmel::storagex", false},
      {"murmel::storage=debug", base::logging::Level::Error, "murmel::audio", false},
      {"bogus", base::logging::Level::Info, "murmel::a", false},
  };
  for (const auto& c : cases) {
    auto f = base::logging::parse_filter(c.spec);
    EXPECT_EQ(f.accepts(c.level, c.target), c.accepted) << c.spec << " " << c.target;
  }
  EXPECT_EQ(base::logging::parse_filter("").max_level(), base::logging::Level::Info);
  EXPECT_EQ(base::logging::parse_filter("warn,murmel::x=debug").max_level(), base::logging::Level::Debug);
}

TEST(LogFacade, RecordsBelowTheFilterNeverReachTheDiagnosticsSink) {
  std::vector<std::string> seen;
  base::logging::set_diag_sink(
      [&](base::logging::Level, std::string_view, std::string_view m) { seen.emplace_back(m); });
  base::logging::info("murmel::test", "kept {}", 1);
  base::logging::debug("murmel::test", "dropped {}", 2);
  base::logging::set_diag_sink(nullptr);
  EXPECT_EQ(seen, std::vector<std::string>{"kept 1"});
}

// Logging starts once per process, so the tests that start it do so in a child of their own.
TEST(LogFacade, InitWritesTheFileLoggingLineFirstAndLogsFromAnyThread) {
  testkit::TempDir tmp;
  auto child = testkit::run_forked(
      [&] {
        base::logging::init(tmp.path());
        std::thread([] { base::logging::warn("murmel::test", "from a thread\nsecond line"); }).join();
        std::printf("%s", base::logging::log_file_path().value_or("none").c_str());
        std::fflush(stdout);
      },
      30);
  ASSERT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(child.out, (tmp / "logs" / "murmel.log").string());
  auto text = testkit::read_text(tmp / "logs" / "murmel.log");
  EXPECT_EQ(text.find("[") , 0u);
  EXPECT_NE(text.find("INFO  murmel::logging] file logging → " + (tmp / "logs" / "murmel.log").string() + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("WARN  murmel::test] from a thread\n    second line\n"), std::string::npos);
}

TEST(LogFacade, WithoutALogFileInitWarnsOnStandardErrorInsteadOfNamingTheFile) {
  testkit::TempDir tmp;
  testkit::write_text(tmp / "logs", "a file where the logs folder should be");
  auto child = testkit::run_forked([&] { base::logging::init(tmp.path()); }, 30);
  ASSERT_FALSE(child.timed_out);
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.err.find("file logging →"), std::string::npos) << child.err;
  EXPECT_NE(child.err.find("WARN  murmel::logging] file logging off: cannot open " +
                           (tmp / "logs" / "murmel.log").string() + " ("),
            std::string::npos)
      << child.err;
  EXPECT_NE(child.err.find("— logging to standard error only\n"), std::string::npos) << child.err;
}

// A fatal signal raised while the logging facade's own lock is held: the handler may
// neither take that lock nor allocate, yet the PANIC line and the frames still come out
// and the process still ends.
TEST(PanicSignal, ACrashUnderTheLogLockStillWritesThePanicAndEnds) {
  testkit::TempDir tmp;
  // Read from the clock the handler reads: the C library's time() answers from a coarse
  // clock that may still show the second before.
  auto stamp = [] {
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    return base::logging::format_line(now, base::logging::Level::Error, "t", "").substr(1, 20);
  };
  const auto before = stamp();
  auto child = testkit::run_forked(
      [&] {
        base::logging::init(tmp.path());
        base::logging::set_diag_sink([](base::logging::Level, std::string_view, std::string_view message) {
          if (message == "crash now") raise(SIGSEGV);
        });
        base::logging::info("murmel::test", "crash now");
      },
      30);
  ASSERT_FALSE(child.timed_out) << "the crashing process hung:\n" << child.err;
  // The default action kills it; under a sanitizer its report ends it with an error status.
  EXPECT_TRUE(child.signal == SIGSEGV || child.exit_code > 0) << child.exit_code << " " << child.signal;
  const std::regex panic_line(
      R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z ERROR murmel::logging\] PANIC at <signal 11>:0:0: )"
      R"(Segmentation fault\n    backtrace:\n +0: .+\n)");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(child.err, found, panic_line)) << child.err;
  // The handler writes the time without the C library's time functions.
  const auto when = found.str().substr(1, 20);
  EXPECT_LE(before, when);
  EXPECT_LE(when, stamp());
  // The same record reaches the log file.
  EXPECT_TRUE(std::regex_search(testkit::read_text(tmp / "logs" / "murmel.log"), panic_line));
}

TEST(PanicDeathTest, PanicLogsLocationMessageAndBacktraceThenTheUsualReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(base::logging::panic("boom at the end"), testing::ExitedWithCode(101),
              "PANIC at .*logging_test.cpp:[0-9]+:[0-9]+: boom at the end\n    backtrace:\n(.|\n)*panicked at "
              ".*logging_test.cpp");
}

TEST(PanicDeathTest, AnUncaughtExceptionOnAnyThreadIsLoggedAsAPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        base::logging::install_panic_hook();
        std::thread([] { throw std::runtime_error("worker failed"); }).join();
      },
      "PANIC at <uncaught exception>:0:0: worker failed");
}

TEST(PanicDeathTest, AFatalSignalIsLoggedAndStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The handler installed before ours (the default action, or a sanitizer's report)
  // decides how the process ends.
  EXPECT_DEATH(
      {
        base::logging::install_panic_hook();
        raise(SIGBUS);
      },
      "PANIC at <signal 7>:0:0");
}

}  // namespace

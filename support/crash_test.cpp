#include "support/crash.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/dt.h"
#include "tests/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

storage::db::Instant at(const char* text) {
  return storage::db::parse_rfc3339(text).value();
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The first line of a report of ours.
std::string header(std::string_view extra = {}, std::string_view bug_type = "309", std::string_view app = "murmel") {
  return fmt::format(R"({{"app_name":"{}","app_version":"1.4.0","os_version":"Debian 12","bug_type":"{}"{}}})", app,
                     bug_type, extra);
}

TEST(CrashClamp, CountsCharactersTrimsAndMarksTheCut) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {std::string(120, 'a'), 120, std::string(120, 'a')},
      {std::string(121, 'a'), 120, std::string(119, 'a') + "\u2026"},
      {"  padded\t\n", 120, "padded"},
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},  // characters, not bytes
      {"abc", 0, "\u2026"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(support::crash::clamp(c.text, c.max), c.want) << c.text;
}

TEST(CrashScalar, ReadsPlainValuesOnly) {
  const auto obj = nlohmann::json::parse(
      R"({"s":"  text ","i":142,"f":1.5,"b":true,"n":null,"a":[1],"o":{"x":1},"long":")" + std::string(130, 'x') + "\"}");
  EXPECT_EQ(support::crash::scalar(obj, "s"), "text");
  EXPECT_EQ(support::crash::scalar(obj, "i"), "142");
  EXPECT_EQ(support::crash::scalar(obj, "f"), "1.5");
  EXPECT_EQ(support::crash::scalar(obj, "b"), "true");
  for (auto key : {"n", "a", "o", "missing"}) EXPECT_EQ(support::crash::scalar(obj, key), "") << key;
  EXPECT_EQ(support::crash::scalar(obj, "long"), std::string(119, 'x') + "\u2026");
  EXPECT_EQ(support::crash::scalar(nlohmann::json::array(), "s"), "");
  EXPECT_EQ(support::crash::join_pair("A", "B"), "A (B)");
  EXPECT_EQ(support::crash::join_pair("", "B"), "B");
  EXPECT_EQ(support::crash::join_pair("A", ""), "A");
}

TEST(CrashParseReport, KindSignatureAndTimeFromHeaderAndBody) {
  const storage::db::Instant mtime = at("2024-06-01T12:00:00Z");
  struct Case {
    std::string name;
    std::string text;
    std::string kind;
    std::string signature;
    storage::db::Instant when;
  } cases[] = {
      {"header only", header(), "native", "crash report (no exception recorded)", mtime},
      {"hang header", header({}, "142"), "watchdog", "hang (no exception recorded)", mtime},
      {"type and signal", header() + "\n" + R"({"exception":{"type":"EXC_BAD_ACCESS","signal":"SIGSEGV"}})", "native",
       "EXC_BAD_ACCESS (SIGSEGV)", mtime},
      {"indicator only", header() + "\n" + R"({"termination":{"indicator":"Abort trap: 6","namespace":"SIGNAL"}})",
       "native", "Abort trap: 6", mtime},
      {"watchdog code", header() + "\n" + R"({"exception":{"codes":"0x000000008BADF00D","type":"EXC_CRASH"}})",
       "watchdog", "EXC_CRASH", mtime},
      {"header time", header(R"(,"timestamp":"2024-05-01 10:00:00.50 +0200")"), "native",
       "crash report (no exception recorded)", at("2024-05-01T08:00:00.5Z")},
      {"bad header time", header(R"(,"timestamp":"yesterday")"), "native", "crash report (no exception recorded)",
       mtime},
      // Past what an instant holds (2262): no time from the header, not a wrapped one.
      {"far header time", header(R"(,"timestamp":"9999-12-31 23:59:59.999999999 +0000")"), "native",
       "crash report (no exception recorded)", mtime},
      {"header time one nanosecond too late", header(R"(,"timestamp":"2262-04-11 23:47:16.854775808 +0000")"), "native",
       "crash report (no exception recorded)", mtime},
      {"the latest header time", header(R"(,"timestamp":"2262-04-12 00:47:16.854775807 +01:00")"), "native",
       "crash report (no exception recorded)", storage::db::Instant::max()},
      {"no header", "not json\n{}", "native", "crash report (no exception recorded)", mtime},
      // Nesting deeper than any recursion could follow must not take the process down.
      {"deep body", header() + "\n" + std::string(100000, '[') + std::string(100000, ']'), "native",
       "crash report (no exception recorded)", mtime},
  };
  for (const auto& c : cases) {
    const auto e = support::crash::parse_report(c.text, "murmel-2024.ips", mtime);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->kind, c.kind) << c.name;
    EXPECT_EQ(e->signature, c.signature) << c.name;
    EXPECT_EQ(e->occurred_at, c.when) << c.name;
    EXPECT_EQ(e->source_file, "murmel-2024.ips") << c.name;
    EXPECT_FALSE(e->acknowledged);
    EXPECT_EQ(e->id.size(), 36u);
  }
}

TEST(CrashParseReport, OnlyOurOwnProcesses) {
  const storage::db::Instant t = at("2024-06-01T12:00:00Z");
  EXPECT_FALSE(support::crash::parse_report(R"({"app_name":"Browser","name":"murmel"})", "murmel-1.ips", t));
  EXPECT_FALSE(support::crash::parse_report(R"({"name":"other"})", "murmel-1.ips", t));
  EXPECT_TRUE(support::crash::parse_report(R"({"app_name":" Murmel-Polish "})", "murmel-polish-1.ips", t));
  EXPECT_TRUE(support::crash::parse_report(R"({"app_name":"","name":"tamrel-zuzez"})", "x.ips", t));
  EXPECT_TRUE(support::crash::parse_report(R"({"app_name":""})", "x.ips", t))
      << "a header without names is not checked";
}

TEST(CrashParseReport, DetailsCarryOnlyTheListedFields) {
  const std::string text = header() + "\n" +
                           R"({"procName":"ignored","faultingThread":3,"exception":{"type":"EXC_BAD_ACCESS",)"
                           R"("signal":"SIGSEGV"},"termination":{"namespace":"SIGNAL","indicator":"Segmentation fault: 11"},)"
                           R"("threads":[{"frames":["secret dictation text"]}]})";
  const auto e = support::crash::parse_report(text, "murmel-a.ips", at("2024-06-01T12:00:00Z"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->details,
            "process: murmel\nversion: 1.4.0\nos: Debian 12\nexception: EXC_BAD_ACCESS (SIGSEGV)\n"
            "termination: SIGNAL (Segmentation fault: 11)\nfaulting thread: 3\nreport: murmel-a.ips");
}

TEST(CrashPanicLine, SiteKeepsNoFoldersAndBadLinesGiveNothing) {
  const std::string head = "[2025-03-01T09:14:07Z ERROR murmel::logging] ";
  struct Case {
    std::string line;
    std::optional<std::string> site;
  } cases[] = {
      {head + "PANIC at /home/ana/x.cpp:1:2: boom", "x.cpp:1:2"},
      {head + "PANIC at app/x.cpp:3:7: boom", "app/x.cpp:3:7"},
      {head + "PANIC at src/../../ana/y.cpp:+4:5: boom", "y.cpp:+4:5"},
      {head + "PANIC at ~/z.cpp:4:5: boom", "z.cpp:4:5"},
      {head + "PANIC at C:\\Users\\ana\\w.cpp:1:1: boom", "unknown"},  // the drive colon leaves no line number
      {head + "PANIC at <signal 11>:0:0: Segmentation fault", "<signal 11>:0:0"},
      {head + "PANIC at somewhere: boom", "unknown"},
      {head + "PANIC at x.cpp:1:99999999999: boom", "unknown"},
      {head + "PANIC at /home/ana/:1:2: boom", "unknown"},
      {"2025-03-01T09:14:07Z ERROR PANIC at x.cpp:1:2: boom", std::nullopt},
      {"[yesterday ERROR murmel] PANIC at x.cpp:1:2: boom", std::nullopt},
      {"    backtrace:", std::nullopt},
      {head + "all is well", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto e = support::crash::parse_panic_line(c.line, "murmel.log");
    ASSERT_EQ(e.has_value(), c.site.has_value()) << c.line;
    if (!e) continue;
    EXPECT_EQ(e->kind, "panic");
    EXPECT_EQ(e->source_file, *c.site) << c.line;
    EXPECT_EQ(e->signature, "panic at " + *c.site);
    EXPECT_EQ(e->details, fmt::format("site: {}\nlog: murmel.log", *c.site));
    EXPECT_EQ(e->occurred_at, at("2025-03-01T09:14:07Z"));
  }
}

TEST(CrashSummary, EmptyAndListed) {
  const auto when = at("2025-03-01T10:00:00Z");
  EXPECT_EQ(support::crash::summary_text({}, when),
            "Murmel \u2014 crash summary (local only, never uploaded)\n"
            "generated: 2025-03-01T10:00:00+00:00\n\nNo crashes recorded.\n");
  const storage::db::CrashEvent events[] = {
      {"a", at("2025-03-01T09:14:07.5Z"), "panic", "panic at x.cpp:1:2", "x.cpp:1:2", "site: x.cpp:1:2", false},
      {"b", at("2025-02-01T08:00:00Z"), "native", "EXC_CRASH", "murmel-1.ips", "report: murmel-1.ips", true},
  };
  EXPECT_EQ(support::crash::summary_text(events, when),
            "Murmel \u2014 crash summary (local only, never uploaded)\n"
            "generated: 2025-03-01T10:00:00+00:00\n\n"
            "2 recorded crash(es), newest first:\n"
            "\n[2025-03-01T09:14:07.500+00:00] panic \u2014 panic at x.cpp:1:2\nsite: x.cpp:1:2\n"
            "\n[2025-02-01T08:00:00+00:00] native \u2014 EXC_CRASH\nreport: murmel-1.ips\n");
}

// A home folder with reports and a logs folder with panics, as a user's machine would
// hold them after two crashes and a log rotation.
struct Evidence {
  testkit::TempDir dir;
  fs::path home = dir / "home";
  fs::path logs = dir / "data" / "logs";
  fs::path reports = home / "Library" / "Logs" / "DiagnosticReports";

  Evidence() {
    const std::string body = "\n" + std::string(R"({"exception":{"type":"EXC_BAD_ACCESS","signal":"SIGSEGV"}})");
    write(reports / "Retired" / "murmel-2024-05-01.ips",
          header(R"(,"timestamp":"2024-05-01 10:00:00.00 +0000")") + body);
    // The same name in the outer folder is a later copy: the retired one is read.
    write(reports / "murmel-2024-05-01.ips", header(R"(,"timestamp":"2024-05-02 10:00:00.00 +0000")"));
    write(reports / "MURMEL-POLISH-2024.IPS", header({}, "309", "murmel-polish"));
    write(reports / "murmel.ips", header());             // no hyphen after the name
    write(reports / "murmel-2024.crash", header());      // another extension
    write(reports / "other-2024.ips", header());         // another program's name
    write(reports / "murmel-browser.ips", R"({"app_name":"Browser"})");
    const std::string panic = "[2025-03-01T09:14:07Z ERROR murmel::logging] PANIC at /home/ana/x.cpp:1:2: boom\n"
                              "backtrace:\n   0: frame\n";
    write(logs / "murmel.log", "[2025-03-02T10:00:00Z INFO murmel] started\r\n" + panic);
    write(logs / "murmel.log.1", panic + "[2025-02-01T08:00:00Z ERROR murmel::logging] PANIC at <signal 6>:0:0: x\n");
  }
};

TEST(CrashIngest, RecordsEachPieceOfEvidenceOnce) {
  Evidence ev;
  testkit::TempDir dbdir;
  auto db = storage::db::Database::open(dbdir / "store.db");
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(support::crash::ingest(**db, ev.logs), 2u);
  EXPECT_EQ(support::crash::ingest(**db, ev.logs), 0u) << "evidence seen again adds nothing";

  auto rows = (*db)->list_crash_events(50);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u) << "the report folders of another system are never looked in";
  std::map<std::string, storage::db::CrashEvent> by_source;
  for (const auto& r : *rows) by_source[r.source_file] = r;
  EXPECT_EQ(by_source["x.cpp:1:2"].details, "site: x.cpp:1:2\nlog: murmel.log") << "first file wins";
  EXPECT_TRUE(by_source.contains("<signal 6>:0:0"));
}

TEST(CrashIngest, MissingFoldersAndOddFilesAreSkipped) {
  testkit::TempDir dir;
  auto db = storage::db::Database::open(dir / "store.db");
  ASSERT_TRUE(db);
  EXPECT_EQ(support::crash::ingest(**db, dir / "nologs"), 0u);

  // A pipe or a folder under a report's or a log's name must neither hang nor count.
  const fs::path reports = dir / "reports";
  fs::create_directories(reports / "murmel-dir.ips");
  ASSERT_EQ(::mkfifo((reports / "murmel-pipe.ips").c_str(), 0600), 0);
  EXPECT_TRUE(support::crash::scan_diagnostic_reports(std::array{reports}).empty());
  ASSERT_EQ(::mkfifo((dir / "logs-murmel.log").c_str(), 0600), 0);
  fs::create_directories(dir / "logs");
  fs::create_symlink(dir / "logs-murmel.log", dir / "logs" / "murmel.log");
  EXPECT_EQ(support::crash::ingest(**db, dir / "logs"), 0u);
}

TEST(CrashIngest, ReportLongerThanTheBoundKeepsItsHeader) {
  testkit::TempDir dir;
  const std::string text = header({}, "238") +
                           "\n{\"exception\":{\"type\":\"" + std::string(300 * 1024, 'x') + "\"}}";
  write(dir / "reports" / "murmel-big.ips", text);
  const auto found = support::crash::scan_diagnostic_reports(std::array{dir / "reports"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, "watchdog");
  EXPECT_EQ(found[0].signature, "hang (no exception recorded)");
  EXPECT_NE(found[0].details.find("version: 1.4.0"), std::string::npos);
}

TEST(CrashIngest, KilledHalfWayAndRunAgainLosesNothingAndDuplicatesNothing) {
  testkit::TempDir dir;
  std::string log;
  constexpr int kPanics = 3000;
  for (int i = 0; i < kPanics; ++i)
    log += fmt::format("[2025-03-01T{:02}:{:02}:{:02}Z ERROR murmel::logging] PANIC at app/x.cpp:{}:1: boom\n",
                       i / 3600, i / 60 % 60, i % 60, i);
  write(dir / "logs" / "murmel.log", log);
  const fs::path store = dir / "store.db";
  {
    auto db = storage::db::Database::open(store);
    ASSERT_TRUE(db);
  }
  // The child is killed from inside while its rows go in one by one.
  const auto child = testkit::run_forked([&] {
    auto db = storage::db::Database::open(store);
    if (!db) _exit(3);
    std::thread([] {
      std::this_thread::sleep_for(milliseconds(30));
      ::kill(::getpid(), SIGKILL);
    }).detach();
    support::crash::ingest(**db, dir / "logs");
    ::pause();
  });
  EXPECT_EQ(child.signal, SIGKILL);

  auto db = storage::db::Database::open(store);
  ASSERT_TRUE(db);
  const auto before = (*db)->list_crash_events(kPanics * 2);
  ASSERT_TRUE(before);
  const std::size_t added = support::crash::ingest(**db, dir / "logs");
  EXPECT_EQ(before->size() + added, static_cast<std::size_t>(kPanics));
  const auto after = (*db)->list_crash_events(kPanics * 2);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), static_cast<std::size_t>(kPanics));
}

// A listing in the shape `coredumpctl list --json=short` prints: one JSON array of
// objects, "time" in microseconds since the epoch, "sig" a number or null.
std::string coredump_listing() {
  return testkit::read_text(fs::path(MURMEL_SOURCE_DIR) / "tests/fixtures/coredumps/coredumpctl-list-short.json");
}

TEST(CrashCoredumps, ListingEntriesOfOursBecomeRecords) {
  const auto found = support::crash::parse_coredump_list(coredump_listing());
  ASSERT_EQ(found.size(), 3u) << "another program's entry and an entry without a time give nothing";
  EXPECT_EQ(found[0].kind, "native");
  EXPECT_EQ(found[0].signature, "SIGSEGV");
  EXPECT_EQ(found[0].source_file, "coredump murmel[48213]");
  EXPECT_EQ(found[0].occurred_at, at("2024-12-18T08:59:05.123456Z"));
  EXPECT_EQ(found[0].details, "process: murmel\nexception: SIGSEGV\nreport: systemd-coredump (core present)");
  EXPECT_EQ(found[1].signature, "SIGABRT");
  EXPECT_EQ(found[1].source_file, "coredump murmel-polish[48999]");
  EXPECT_EQ(found[1].details.find("dana"), std::string::npos) << "the program's folders are not kept";
  EXPECT_EQ(found[2].signature, "core dump (no signal recorded)");

  // One object per line reads the same; anything that is not a listing gives nothing.
  EXPECT_EQ(support::crash::parse_coredump_list(
                "{\"time\":1734512345123456,\"pid\":\"7\",\"sig\":\"SIGBUS\",\"exe\":\"/opt/murmel\"}\n"
                "{\"time\":1,\"exe\":\"/usr/bin/vim\"}\n")
                .at(0)
                .signature,
            "SIGBUS");
  for (std::string_view junk : {"", "No coredumps found.", "[1,2]", "{\"exe\":\"murmel\"}"})
    EXPECT_TRUE(support::crash::parse_coredump_list(junk).empty()) << junk;
}

// The listing program is run as a child process; where it is missing, fails or finds
// nothing, the other evidence is still recorded.
TEST(CrashCoredumps, IngestRunsTheListingProgramAndWorksWithoutIt) {
  testkit::TempDir dir;
  auto db = storage::db::Database::open(dir / "store.db");
  ASSERT_TRUE(db) << db.error();
  write(dir / "logs" / "murmel.log", "[2025-03-02T10:00:00Z ERROR murmel::logging] PANIC at app/x.cpp:1:2: boom\n");
  write(dir / "listing.json", coredump_listing());
  const fs::path lister = dir / "coredumpctl";
  write(lister, fmt::format("#!/bin/sh\necho \"$@\" > '{}'\ncat '{}'\n", (dir / "args").string(),
                            (dir / "listing.json").string()));
  fs::permissions(lister, fs::perms::owner_all);
  const fs::path nothing = dir / "coredumpctl-empty";
  write(nothing, "#!/bin/sh\necho 'No coredumps found.' >&2\nexit 1\n");
  fs::permissions(nothing, fs::perms::owner_all);

  EXPECT_EQ(support::crash::ingest(**db, dir / "logs", dir / "absent-coredumpctl"), 1u)
      << "the panic alone";
  EXPECT_EQ(support::crash::ingest(**db, dir / "logs", nothing), 0u);
  EXPECT_EQ(support::crash::ingest(**db, dir / "logs", lister), 3u);
  EXPECT_EQ(testkit::read_text(dir / "args"), "list --json=short --no-pager --quiet murmel murmel-polish tamrel-zuzez\n");
  EXPECT_EQ(support::crash::ingest(**db, dir / "logs", lister), 0u)
      << "core dumps seen again add nothing";
  const auto rows = (*db)->list_crash_events(50);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 4u);
}

}  // namespace

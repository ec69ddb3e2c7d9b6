#include "support/support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "models/catalog.h"
#include "platform/fake_handoff.h"
#include "support/redact.h"
#include "tests/testkit/testkit.h"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

sys_seconds at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

support::BundleInputs inputs(std::vector<std::pair<std::string, std::string>> logs = {}) {
  support::BundleInputs in;
  in.crash_summary = "No crashes recorded.\n";
  in.environment = "[OS]\nos: Debian (6.1)\n";
  in.permissions = "accessibility: true\n";
  in.models = "selected_asr_model: m\n";
  in.account = "ana";
  in.generated = at(2026, 12, 17, 13, 5, 59);
  in.logs = std::move(logs);
  return in;
}

std::vector<std::string> names(const std::vector<support::BundleEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(SupportBundle, WithoutLogsHoldsTheFiveFixedFilesUnredacted) {
  auto in = inputs();
  in.environment = "[OS]\nos: /home/ana/weird ana\n";  // composed by us: never redacted
  const auto b = support::prepare("0.1.0", std::move(in));
  EXPECT_EQ(names(b.entries), (std::vector<std::string>{"README.txt", "environment.txt", "crash-summary.txt",
                                                         "permissions.txt", "models.txt"}));
  EXPECT_EQ(b.file_name, "Murmel-Diagnostics-0.1.0-20261217-130559.zip");
  EXPECT_EQ(b.entries[1].contents, "[OS]\nos: /home/ana/weird ana\n");
  EXPECT_EQ(b.entries[2].contents, "No crashes recorded.\n");
  const auto& readme = b.entries[0].contents;
  EXPECT_TRUE(readme.starts_with("Murmel \u2014 diagnostics bundle\ngenerated: 2026-12-17T13:05:59"));
  EXPECT_NE(readme.find("+00:00\n\nWhat this is:"), std::string::npos);
  EXPECT_NE(readme.find(fmt::format("to {}.\n", support::support_email())), std::string::npos);
  EXPECT_TRUE(readme.ends_with("the one who presses send.\n"));
}

TEST(SupportBundle, FileNameIsInUtcWhateverTheLocalZone) {
  testkit::ScopedEnv tz("TZ", "Asia/Tokyo");
  ::tzset();
  // 00:30 in Tokyo on 1 January is still 31 December in UTC.
  EXPECT_EQ(support::bundle_file_name("1.2.3", at(2025, 12, 31, 15, 30, 0) + milliseconds(999)),
            "Murmel-Diagnostics-1.2.3-20251231-153000.zip");
}

TEST(SupportBundle, LogEntriesKeepTheirLastHalfMebibyteFromAWholeLine) {
  const std::string line = "backtrace:\n";  // survives redaction as written
  std::string exact;
  while (exact.size() + line.size() <= support::kLogEntryCap) exact += line;
  exact.insert(0, std::string(support::kLogEntryCap - exact.size() - 1, 'x') + "\n");
  ASSERT_EQ(exact.size(), 524288u);
  EXPECT_EQ(support::keep_tail(exact), exact);

  const std::string over = "y" + exact;  // one byte more: the 'x' line is cut, so it goes
  EXPECT_EQ(support::keep_tail(over), exact.substr(exact.find('\n') + 1));

  struct Case {
    std::string text;
    std::size_t cap;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"abc\ndef\n", 8, "abc\ndef\n"},
      {"abc\ndef\n", 6, "def\n"},           // "c\ndef\n" starts after its first feed
      {"abc\ndef", 5, "def"},
      {"abcdefg", 3, "efg"},                 // no feed: starts where it was cut
      {"a\u00e9\u00e9\u00e9", 5, "\u00e9\u00e9"},  // cut inside a character: the next whole one
      {"\u00e9\u00e9\n", 2, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(support::keep_tail(c.text, c.cap), c.kept) << c.text << " " << c.cap;

  const auto b = support::prepare("0.1.0", inputs({{"murmel.log", over}, {"murmel.log.1", exact}}));
  ASSERT_EQ(b.entries.size(), 7u);
  EXPECT_EQ(b.entries[5].name, "logs/murmel.log");
  EXPECT_EQ(b.entries[5].contents, support::redact(exact.substr(exact.find('\n') + 1), "ana"));
  EXPECT_EQ(b.entries[6].name, "logs/murmel.log.1");
  EXPECT_EQ(b.entries[6].contents, support::redact(exact, "ana"));
}

TEST(SupportBundle, LogLinesAreRedactedWithTheAccountName) {
  const std::string log = "[2026-12-17T08:00:01Z INFO  murmel::startup] PANIC at /home/ana/app/x.cpp:3:7: ana said hi\n"
                          "backtrace:\n";
  auto b = support::prepare("0.1.0", inputs({{"murmel.log", log}}));
  const auto& entry = b.entries.back().contents;
  EXPECT_EQ(entry, support::redact(log, "ana"));
  EXPECT_EQ(entry.find("ana"), std::string::npos) << entry;

  b = support::prepare("0.1.0", inputs({{"murmel.log", "x /Users/ana/y ana"}}));
  EXPECT_NE(b.entries.back().contents.find(support::R_USER), std::string::npos) << b.entries.back().contents;

  // Without an account name the account pass is off.
  auto in = inputs({{"murmel.log", "x /Users/ana/y ana"}});
  in.account.clear();
  b = support::prepare("0.1.0", std::move(in));
  EXPECT_EQ(b.entries.back().contents.find(support::R_USER), std::string::npos) << b.entries.back().contents;
}

TEST(SupportPreview, CountsBytesLinesAndCutsTheExcerptByCharacters) {
  struct Case {
    std::string text;
    std::size_t lines;
  };
  const std::vector<Case> cases = {{"", 0}, {"one", 1}, {"one\n", 1}, {"one\ntwo", 2}, {"\n\n", 2}};
  for (const auto& c : cases) EXPECT_EQ(support::count_lines(c.text), c.lines) << c.text;

  std::string at_limit;
  for (std::size_t i = 0; i < support::kExcerptChars; ++i) at_limit += "\u00e9";
  auto e = support::preview_entry({"a", at_limit});
  EXPECT_FALSE(e.truncated);
  EXPECT_EQ(e.excerpt, at_limit);
  EXPECT_EQ(e.bytes, 4800u);
  e = support::preview_entry({"a", at_limit + "z"});
  EXPECT_TRUE(e.truncated);
  EXPECT_EQ(e.excerpt, at_limit);

  support::PreparedBundle b = support::prepare("0.1.0", inputs({{"murmel.log", "backtrace:\n"}}));
  const auto p = b.preview(true);
  const auto j = support::to_json(p);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"fileName", "recipient", "mailAvailable", "totalBytes", "entries"}));
  keys.clear();
  for (const auto& [k, v] : j["entries"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "bytes", "lines", "excerpt", "truncated"}));
  std::size_t total = 0;
  for (const auto& entry : b.entries) total += entry.contents.size();
  EXPECT_EQ(j["totalBytes"], total);
  EXPECT_EQ(j["recipient"], std::string(support::support_email()));
  EXPECT_EQ(j["mailAvailable"], true);
  EXPECT_EQ(j["entries"][5]["name"], "logs/murmel.log");
  EXPECT_EQ(j["entries"][5]["lines"], 1);
}

TEST(SupportEnvironment, OsReleaseAndKernelMakeTheOsLine) {
  struct Case {
    std::string os_release;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION=\"12\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"# comment\nNAME='Arch Linux'\nVERSION=rolling\n", "Arch Linux rolling"},
      {"NAME=Plain\n", "Plain"},
      {"PRETTY_NAME=\"A \\\"quoted\\\" name\"\n", "A \"quoted\" name"},
      {"PRETTY_NAME=\"\"\nNAME=Fallback\n", "Fallback"},
      {"garbage\n\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(support::distribution_name(c.os_release), c.name) << c.os_release;

  EXPECT_EQ(support::os_version_text("Debian 12", "6.1.0-18-amd64"), "Debian 12 (6.1.0-18-amd64)");
  EXPECT_EQ(support::os_version_text("Debian 12", std::nullopt), "Debian 12");
  EXPECT_EQ(support::os_version_text(std::nullopt, "6.1.0"), "Linux 6.1.0");
  EXPECT_EQ(support::os_version_text(" ", ""), "unknown");

  testkit::TempDir dir;
  ASSERT_TRUE(base::fsutil::write_file_atomic(dir / "os-release", "PRETTY_NAME=\"Test OS 1\"\n").has_value());
  EXPECT_TRUE(support::os_version(dir / "os-release").starts_with("Test OS 1 (")) << support::os_version(dir / "os-release");
  EXPECT_TRUE(support::os_version(dir / "missing").starts_with("Linux "));

  const auto env = support::environment_block("Test OS 1 (6.1)", support::machine_arch());
  EXPECT_TRUE(env.starts_with("[Info.plist]\nCFBundleDisplayName: Murmel\nCFBundleIdentifier: ")) << env;
  EXPECT_NE(env.find("\n\n[OS]\nos: Test OS 1 (6.1)\narch: "), std::string::npos) << env;
  EXPECT_NE(support::machine_arch(), "unknown");
}

TEST(SupportBlocks, PermissionsAndModelsLines) {
  permissions::PermissionReport r;
  r.accessibility = true;
  r.asr_ok = false;
  r.asr_detail = "No speech model on disk yet";
  permissions::tap_seam::TapHealth tap{3, 1, 2};
  EXPECT_EQ(support::permissions_block(r, tap),
            "accessibility: true\nmicrophone: false\nasr_model_ready: false\nasr_detail: No speech model on disk yet\n"
            "all_critical_ok: false\ntap_re_arms: 3\ntap_re_arms_by_timeout: 1\ntap_re_arms_by_user_input: 2\n");

  auto catalog = models::parse_catalog(models::shipped_catalog_text());
  ASSERT_TRUE(catalog.has_value());
  const auto block = support::models_block("chosen/model", *catalog);
  EXPECT_TRUE(block.starts_with("selected_asr_model: chosen/model\n\n[asr catalog]\n")) << block;
  for (const auto& m : catalog->models)
    EXPECT_NE(block.find(m.id + ": downloaded="), std::string::npos) << m.id;
  const auto polish = block.find("\n\n[polish catalog]\n");
  ASSERT_NE(polish, std::string::npos);
  for (const auto& m : catalog->polish_models)
    EXPECT_GT(block.find(m.id + ": downloaded="), polish) << m.id;
}

TEST(SupportLogs, ReadsTheLogAndItsRotationsInOrderAndSkipsTheRest) {
  testkit::TempDir dir;
  ASSERT_TRUE(base::fsutil::write_file_atomic(dir / "murmel.log.3", "three\n").has_value());
  ASSERT_TRUE(base::fsutil::write_file_atomic(dir / "murmel.log", std::string("bad \xff byte\n")).has_value());
  ASSERT_TRUE(base::fsutil::write_file_atomic(dir / "murmel.log.9", "not a rotation\n").has_value());
  ASSERT_TRUE(base::fsutil::write_file_atomic(dir / "elsewhere", "secret\n").has_value());
  fs::create_symlink(dir / "elsewhere", dir / "murmel.log.1");
  fs::create_directory(dir / "murmel.log.2");
  const auto logs = support::read_logs(dir.path());
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].first, "murmel.log");
  EXPECT_EQ(logs[0].second, "bad \uFFFD byte\n");
  EXPECT_EQ(logs[1].first, "murmel.log.3");
  EXPECT_TRUE(support::read_logs(dir / "missing").empty());
}

TEST(SupportSend, SubjectBodyAndDesktop) {
  EXPECT_EQ(support::mail_subject("0.1.0", std::nullopt), "Murmel crash report \u2014 v0.1.0");
  EXPECT_EQ(support::mail_subject("0.1.0", "SIGSEGV in x"), "Murmel crash report \u2014 v0.1.0 \u2014 SIGSEGV in x");
  const auto body = support::body_text("0.1.0", "Debian 12 (6.1)", std::nullopt);
  EXPECT_TRUE(body.starts_with("Murmel 0.1.0 on Debian 12 (6.1)\nNo crash was recorded")) << body;
  EXPECT_TRUE(body.ends_with("\n\nWhat I was doing when it happened:\n\n")) << body;
  EXPECT_NE(support::body_text("0.1.0", "x", "boom").find("\nMost recent crash: boom\n\n"), std::string::npos);

  testkit::TempDir home;
  EXPECT_EQ(support::desktop_dir(home.path()), home.path());
  ASSERT_TRUE(base::fsutil::write_file_atomic(home / "Desktop", "a file, not a folder").has_value());
  EXPECT_EQ(support::desktop_dir(home.path()), home.path());
  fs::remove(home / "Desktop");
  fs::create_directory(home / "Desktop");
  EXPECT_EQ(support::desktop_dir(home.path()), home / "Desktop");
}

TEST(SupportSend, OutcomesAndTheFallbackHandOff) {
  platform::FakeHandoff desk;
  const fs::path zip = "/home/ana/Desktop/b.zip";
  const auto email = std::string(support::support_email());

  const auto compose = support::to_json(support::compose_outcome(zip));
  std::vector<std::string> keys;
  for (const auto& [k, v] : compose.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"method", "path", "recipient", "message"}));
  EXPECT_EQ(compose["method"], "compose");
  EXPECT_EQ(compose["path"], zip.string());
  EXPECT_EQ(compose["message"], "A message to " + email +
                                    " is open with the file attached. Nothing has been sent \u2014 read it, add what "
                                    "you were doing, and press send.");

  auto fallback = support::fallback_outcome(desk, zip);
  EXPECT_EQ(fallback.method, "reveal");
  EXPECT_EQ(fallback.path, zip.string());
  EXPECT_NE(fallback.message.find("The file is on your Desktop (selected in your file manager) and " + email +
                                  " is on your clipboard"),
            std::string::npos)
      << fallback.message;
  EXPECT_EQ(desk.reveals, std::vector<fs::path>{zip});
  EXPECT_EQ(desk.clipboard, email);

  // Failing hand-offs are logged, and the outcome still names the file.
  desk.reveal_error = "no file manager";
  desk.clipboard_error = "no display";
  desk.clipboard.reset();
  fallback = support::fallback_outcome(desk, "/home/ana/b.zip");
  EXPECT_NE(fallback.message.find("The file is in your home folder"), std::string::npos) << fallback.message;
  EXPECT_FALSE(desk.clipboard.has_value());

  const auto unanswered = support::unanswered_outcome(zip);
  EXPECT_EQ(unanswered.method, "reveal");
  EXPECT_EQ(unanswered.message, "The file is on your Desktop. Attach it to an email to " + email + ".");

  EXPECT_TRUE(support::compose_email(desk, zip, "s", "b", true));
  ASSERT_EQ(desk.composes.size(), 1u);
  EXPECT_EQ(desk.composes[0].draft.to, email);
  EXPECT_EQ(desk.composes[0].draft.attachment, zip);
  EXPECT_TRUE(desk.composes[0].probe);
}

}  // namespace

#include "app/commands/commands_support.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "app/main_loop_rig.h"
#include "app/runtime.h"
#include "base/logging.h"
#include "platform/fake_handoff.h"
#include "platform/fake_privacy_probes.h"
#include "storage/crash_events.h"
#include "storage/db.h"
#include "support/support.h"
#include "tests/testkit/testkit.h"

namespace app::commands {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kNoCrashSubject = "Murmel crash report \u2014 v0.1.0";

class SupportCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::db::Database::open(dir / "store.db");
    ASSERT_TRUE(opened) << opened.error();
    store = std::move(*opened);
    state = std::make_shared<app::AppState>(app::AppStateInit{base::AppSettings{}, store, nullptr});
    fs::create_directories(home);
    fs::create_directories(root);
    desk->mail_available = false;
  }

  SupportContext context(std::shared_ptr<platform::Handoff> handoff = nullptr) {
    SupportContext c;
    c.state = state;
    c.shell = &loop.shell;
    c.handoff = handoff ? handoff : desk;
    c.probes = std::make_shared<platform::FakePrivacyProbes>();
    c.data_root = root;
    c.home = [h = home] { return h; };
    return c;
  }

  dispatcher::Reply call(SupportContext c, std::string command) {
    dispatcher::Handlers handlers;
    add_support_handlers(handlers, std::move(c));
    dispatcher::Dispatcher page(loop.shell, rt, std::move(handlers));
    std::promise<dispatcher::Reply> reply;
    page.dispatch(dispatcher::Call{"main", std::string(dispatcher::kAppPageOrigin), std::move(command), json::object(),
                                   [&](dispatcher::Reply r) { reply.set_value(std::move(r)); }});
    return reply.get_future().get();
  }

  void write_log(const std::string& name, const std::string& text) {
    fs::create_directories(root / "logs");
    testkit::write_text(root / "logs" / name, text);
  }

  static std::string unzip(const fs::path& zip, std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/unzip");
    args.push_back(zip.string());
    auto r = testkit::run_process(args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r.out;
  }

  testkit::TempDir dir;
  fs::path home = dir / "ana";
  fs::path root = dir / "root";
  std::shared_ptr<storage::db::Database> store;
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<platform::FakeHandoff> desk = std::make_shared<platform::FakeHandoff>();
  fixtures::MainLoop loop;
  runtime::Runtime rt;
};

std::vector<std::string> entry_names(const json& preview) {
  std::vector<std::string> out;
  for (const auto& e : preview["entries"]) out.push_back(e["name"]);
  return out;
}

TEST_F(SupportCommandsTest, SendBeforeAnyPreviewFailsWithAPlainSentenceAndWritesNothing) {
  const auto reply = call(context(), "send_support_bundle");
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, json("Nothing to send \u2014 preview the report first."));
  EXPECT_TRUE(fs::is_empty(home));
  EXPECT_TRUE(desk->composes.empty());
}

TEST_F(SupportCommandsTest, PreviewWithoutLogsShowsTheFixedFilesAndKeepsTheBundle) {
  const auto reply = call(context(), "preview_support_bundle");
  ASSERT_TRUE(reply.ok) << reply.value;
  const json& p = reply.value;
  EXPECT_EQ(entry_names(p), (std::vector<std::string>{"README.txt", "environment.txt", "crash-summary.txt",
                                                       "permissions.txt", "models.txt"}));
  const std::string name = p["fileName"];
  EXPECT_TRUE(name.starts_with("Murmel-Diagnostics-0.1.0-") && name.ends_with(".zip")) << name;
  EXPECT_EQ(name.size(), std::string("Murmel-Diagnostics-0.1.0-20261217-130559.zip").size()) << name;
  EXPECT_EQ(p["mailAvailable"], false);
  EXPECT_EQ(p["recipient"], std::string(support::support_email()));
  const std::string crashes = p["entries"][2]["excerpt"];
  EXPECT_TRUE(crashes.ends_with("No crashes recorded.\n")) << crashes;
  const std::string perms = p["entries"][3]["excerpt"];
  // Whether the speech model reads as ready depends on the model the build installs beside
  // its programs (this test's too); the order of the lines is what this checks.
  EXPECT_TRUE(perms.starts_with("accessibility: true\nmicrophone: true\nasr_model_ready: ")) << perms;
  const std::string env = p["entries"][1]["excerpt"];
  EXPECT_NE(env.find("\nos: "), std::string::npos) << env;

  // The mail check was a probe for a message without attachment.
  ASSERT_EQ(desk->composes.size(), 1u);
  EXPECT_TRUE(desk->composes[0].probe);
  EXPECT_EQ(desk->composes[0].draft.subject, kNoCrashSubject);
  EXPECT_EQ(desk->composes[0].draft.body, "");
  EXPECT_FALSE(desk->composes[0].draft.attachment.has_value());

  const auto stored = state->prepared_bundle.get();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->file_name, name);
  EXPECT_TRUE(fs::is_empty(home));  // a preview writes nothing
}

TEST_F(SupportCommandsTest, SendWithoutMailClientLandsInHomeRevealsItAndCopiesTheAddress) {
  write_log("murmel.log", "[2026-12-17T08:00:01Z INFO  murmel::startup] PANIC at /home/ana/x.cpp:1:2: ana\n");
  write_log("murmel.log.2", "backtrace:\n");
  auto c = context();
  const auto preview = preview_support_bundle(c);
  EXPECT_EQ(entry_names(preview).back(), "logs/murmel.log.2");
  const std::string log = preview["entries"][5]["excerpt"];
  EXPECT_EQ(log.find("ana"), std::string::npos) << log;

  const auto reply = send_support_bundle(c);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const fs::path zip = home / std::string(preview["fileName"]);
  EXPECT_EQ((*reply)["method"], "reveal");
  EXPECT_EQ((*reply)["path"], zip.string());
  EXPECT_NE(std::string((*reply)["message"]).find("in your home folder"), std::string::npos) << *reply;
  EXPECT_EQ(desk->reveals, std::vector<fs::path>{zip});
  EXPECT_EQ(desk->clipboard, std::string(support::support_email()));
  ASSERT_EQ(desk->composes.size(), 2u);
  EXPECT_FALSE(desk->composes[1].probe);
  EXPECT_EQ(desk->composes[1].draft.attachment, zip);

  // The file is the previewed bundle, byte for byte, and any unzip reads it.
  const auto test = unzip(zip, {"-t"});
  EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;
  std::string listed;
  for (const auto& n : entry_names(preview)) listed += n + "\n";
  EXPECT_EQ(unzip(zip, {"-Z1"}), listed);
  EXPECT_EQ(unzip(zip, {"-p"}).substr(0, 30), std::string(preview["entries"][0]["excerpt"]).substr(0, 30));
  const auto stored = state->prepared_bundle.get();
  for (const auto& e : stored->entries) {
    auto r = testkit::run_process({"/usr/bin/unzip", "-p", zip.string(), e.name});
    EXPECT_EQ(r.out, e.contents) << e.name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SupportCommandsTest, SecondPreviewReplacesTheBundleAndTheDesktopIsUsed) {
  fs::create_directories(home / "Desktop");
  desk->mail_available = true;
  write_log("murmel.log", "backtrace:\n");
  auto c = context();
  (void)preview_support_bundle(c);
  write_log("murmel.log", "backtrace:\nbacktrace:\n");
  const auto second = preview_support_bundle(c);

  const auto reply = send_support_bundle(c);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const fs::path zip = home / "Desktop" / std::string(second["fileName"]);
  EXPECT_EQ((*reply)["method"], "compose");
  EXPECT_EQ((*reply)["path"], zip.string());
  EXPECT_TRUE(desk->reveals.empty());
  EXPECT_FALSE(desk->clipboard.has_value());
  auto r = testkit::run_process({"/usr/bin/unzip", "-p", zip.string(), "logs/murmel.log"});
  EXPECT_EQ(r.out, "backtrace:\nbacktrace:\n");

  // Sending again writes the same file again; the slot keeps its bundle.
  const auto size = fs::file_size(zip);
  ASSERT_TRUE(send_support_bundle(c).has_value());
  EXPECT_EQ(fs::file_size(zip), size);
  EXPECT_TRUE(state->prepared_bundle.get());
}

TEST_F(SupportCommandsTest, UnwritableTargetAndUnansweredMainThread) {
  auto c = context();
  (void)preview_support_bundle(c);
  // A folder stands where the file would go, so it cannot be replaced.
  fs::create_directories(home / "Desktop" / state->prepared_bundle.get()->file_name / "x");
  auto reply = send_support_bundle(c);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(std::string(reply.error()).starts_with("Could not write the diagnostics file: ")) << reply.error();
  EXPECT_EQ(desk->composes.size(), 1u);  // only the preview's probe: no mail was offered
  fs::remove_all(home / "Desktop" / state->prepared_bundle.get()->file_name);

  // No main thread to show the file: the page is told where it is; nothing is shown.
  desk->reveals.clear();
  c.shell = nullptr;
  reply = send_support_bundle(c);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ((*reply)["method"], "reveal");
  EXPECT_EQ((*reply)["message"],
            "The file is on your Desktop. Attach it to an email to " + std::string(support::support_email()) + ".");
  EXPECT_TRUE(desk->reveals.empty());
}

// The whole path through the desktop tools: a stand-in xdg-email on PATH receives the
// draft.
TEST_F(SupportCommandsTest, ComposeThroughTheMailToolNamesTheNewestCrash) {
  testkit::TempDir tools;
  fs::create_directory(tools / "bin");
  const auto log = tools / "email.log";
  testkit::write_text(tools / "bin" / "xdg-mime", "#!/bin/sh\necho thunderbird.desktop\n");
  testkit::write_text(tools / "bin" / "xdg-email",
                      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--\\n' \"$a\" >> '" + log.string() + "'; done\n");
  ::chmod((tools / "bin" / "xdg-mime").c_str(), 0700);
  ::chmod((tools / "bin" / "xdg-email").c_str(), 0700);
  testkit::ScopedEnv path("PATH", (tools / "bin").c_str());
  platform::LinuxHandoffOptions o;
  o.bus_address = "unix:path=/nonexistent/murmel-test-bus";
  auto c = context(platform::make_linux_handoff(o));
  fs::create_directories(home / "Desktop");

  const auto preview = preview_support_bundle(c);
  EXPECT_EQ(preview["mailAvailable"], true);
  EXPECT_FALSE(fs::exists(log));  // the probe started no mail tool

  auto reply = send_support_bundle(c);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ((*reply)["method"], "compose");
  auto args = testkit::read_text(log);
  const fs::path zip = home / "Desktop" / std::string(preview["fileName"]);
  EXPECT_NE(args.find("--subject\n--\n" + kNoCrashSubject + "\n--\n--body\n--\nMurmel 0.1.0 on "), std::string::npos)
      << args;
  EXPECT_NE(args.find("\nNo crash was recorded on this computer"), std::string::npos) << args;
  EXPECT_NE(args.find("--attach\n--\n" + zip.string() + "\n--\n" + std::string(support::support_email()) + "\n--\n"),
            std::string::npos)
      << args;

  storage::db::CrashEvent crash{"c1", std::chrono::system_clock::now(), "panic", "PANIC at x.cpp:1:2", "murmel.log", "",
                                false};
  ASSERT_TRUE(store->record_crash_event(crash).has_value());
  fs::remove(log);
  ASSERT_TRUE(send_support_bundle(c).has_value());
  args = testkit::read_text(log);
  EXPECT_NE(args.find(kNoCrashSubject + " \u2014 PANIC at x.cpp:1:2\n"), std::string::npos) << args;
  EXPECT_NE(args.find("\nMost recent crash: PANIC at x.cpp:1:2\n"), std::string::npos) << args;
}

}  // namespace
}  // namespace app::commands

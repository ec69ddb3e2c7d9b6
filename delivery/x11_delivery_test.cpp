// Text delivery on a real X display: the GTK clipboard with its read receipts, XTest
// keys and a GTK program of our own as the focused application, read back over the
// accessibility bus of a private session bus.
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "delivery/live_insert.h"
#include "platform/fake_privacy_probes.h"
#include "platform/xvfb_display_testutil.h"
#include "tests/testkit/testkit.h"

namespace delivery::paste {
namespace {

using namespace std::chrono_literals;

// Runs `job` on the GTK thread and waits for its value.
template <class F>
auto on_gtk(paste_tx::Context& tx, F job) -> decltype(job()) {
  auto done = std::make_shared<std::promise<decltype(job())>>();
  auto f = done->get_future();
  tx.post_main([done, job] { done->set_value(job()); });
  return f.get();
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One X display, one session bus with its accessibility bus, and a GTK loop on a
// thread of its own standing in for the application's main thread: set up once for
// the whole program, since GTK and the accessibility client bind to them for life.
struct Desk {
  testkit::TempDir dir;
  pid_t bus_pid = -1;
  std::thread gtk_thread;
  std::shared_ptr<platform::Accessibility> a11y;
  std::shared_ptr<platform::FrontmostApp> front;
  std::shared_ptr<platform::FakePrivacyProbes> probes = std::make_shared<platform::FakePrivacyProbes>();
  std::shared_ptr<paste_tx::Context> tx = std::make_shared<paste_tx::Context>();
  Desktop desktop;
  std::string error;

  Desk() {
    // The accessibility bridges of this program and of the GTK programs it starts keep a
    // socket each in the runtime folder, and neither ends in a way that removes it: one
    // of the desk's own goes with the desk.
    const auto run = dir.path() / "run";
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    platform::test_support::shared_display();
    const std::string address = start_bus();
    if (address.empty()) {
      error = "no session bus";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    std::promise<void> up;
    gtk_thread = std::thread([&up] {
      gtk_init(nullptr, nullptr);
      up.set_value();
      gtk_main();
    });
    up.get_future().wait();
    gtk_thread.detach();  // the loop serves until the program ends
    tx->board = platform::make_gtk_pasteboard();
    tx->keys = platform::make_xtest_keys();
    tx->post_main = [](std::function<void()> task) {
      auto* t = new std::function<void()>(std::move(task));
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
          },
          t, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
      return true;
    };
    a11y = platform::make_atspi_accessibility();
    front = platform::make_x11_frontmost();
    desktop.tx = tx;
    desktop.a11y = a11y;
    desktop.front = front;
    desktop.probes = probes;
    desktop.product = [] { return std::string("Murmel"); };
  }

  // A session bus of our own that ends with this program (and takes the accessibility
  // bus it started with it); its address, or "" when it did not start.
  std::string start_bus() {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    bus_pid = ::fork();
    if (bus_pid == 0) {
      ::close(fds[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(fds[1], 1);
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char c;
    while (bus_pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    return line.starts_with("unix:") ? line : std::string();
  }

  // A GTK program in `mode`, started with the accessibility bridge on, once it is ready.
  std::unique_ptr<testkit::Child> app(const std::string& mode) {
    auto out = dir.path() / mode;
    std::filesystem::create_directories(out);
    auto child = std::make_unique<testkit::Child>(std::vector<std::string>{GTK_ENTRY_FIXTURE, mode},
                                                  std::map<std::string, std::string>{{"NO_AT_BRIDGE", "\x01"}}, out);
    const bool ready = testkit::eventually(
        [&] {
          for (const auto& f : std::filesystem::directory_iterator(out))
            if (slurp(f.path()).find("ready") != std::string::npos) return true;
          return false;
        },
        20);
    EXPECT_TRUE(ready) << child->err();
    return child;
  }

  std::optional<std::string> clipboard() {
    return on_gtk(*tx, [this] { return tx->board->read_text(); });
  }

  void wait_settled(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lk(tx->pending_mu);
        if (!tx->pending) return;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
};

Desk& desk() {
  // One per program, since GTK cannot be set up twice; its end stops the bus.
  static Desk d;
  return d;
}

class X11Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desk().error.empty()) GTEST_SKIP() << desk().error;
  }
};

TEST_F(X11Delivery, AccessibilityReadsTheCaretAndKnowsAPasswordField) {
  auto& d = desk();
  {
    auto app = d.app("long");
    auto id = focus::frontmost_bundle_id(d.desktop.sources());
    ASSERT_TRUE(id);
    // Each read is a round trip on the accessibility bus, which a busy machine may let
    // time out once (that reads as unknown), and the entry's text reaches the bus a moment
    // after its window; what matters is the answer it settles on.
    platform::focus::AxContext ctx;
    EXPECT_TRUE(testkit::eventually(
        [&] {
          ctx = focus::read_ax_context(d.desktop.sources(), id);
          return ctx.before_caret == std::string(500, 'a') && ctx.after_caret == std::string(200, 'b');
        },
        30));
    EXPECT_EQ(ctx.before_caret, std::string(500, 'a'));
    EXPECT_EQ(ctx.after_caret, std::string(200, 'b'));
    EXPECT_EQ(ctx.selected_text, std::nullopt);
    EXPECT_TRUE(
        testkit::eventually([&] { return focus::focused_is_secure(d.desktop.sources()) == focus::Secure::No; }, 30));
    EXPECT_TRUE(
        testkit::eventually([&] { return focus::should_auto_paste(d.desktop.sources()).takes_text; }, 30));
  }
  {
    auto app = d.app("password");
    auto ctx = focus::read_ax_context(d.desktop.sources(), focus::frontmost_bundle_id(d.desktop.sources()));
    EXPECT_EQ(ctx, platform::focus::AxContext{});
    EXPECT_TRUE(
        testkit::eventually([&] { return focus::focused_is_secure(d.desktop.sources()) == focus::Secure::Yes; }, 30));
  }
}

TEST_F(X11Delivery, PasteLandsInAGtkEntryAndThePriorClipboardComesBack) {
  auto& d = desk();
  auto app = d.app("empty");
  ASSERT_TRUE(on_gtk(*d.tx, [&] { return d.tx->board->write_text("prior text").has_value(); }));
  const auto target = focus::frontmost_bundle_id(d.desktop.sources());
  ASSERT_TRUE(target);
  auto out = insert_take(d.desktop, "hello from the take", true, InsertTarget::app(*target));
  EXPECT_EQ(out, (PasteOutcome{"Pasted into frontmost app", true, true}));
  EXPECT_TRUE(testkit::eventually([&] {
    auto e = d.a11y->focused(0);
    return e && e->value() == "hello from the take";
  }));
  d.wait_settled(30s);
  EXPECT_EQ(d.clipboard(), "prior text");
}

TEST_F(X11Delivery, NobodyReadsAndTheTextStays) {
  auto& d = desk();
  auto out = insert_take(d.desktop, "nobody pastes this", true, InsertTarget::frontmost());
  EXPECT_EQ(out.message,
            "Paste didn't land (no app read the clipboard within 1500ms of Ctrl+V) — text is on your clipboard");
  EXPECT_FALSE(out.pasted);
  // Past the transaction's 8 s limit the text is still there for a paste by hand.
  std::this_thread::sleep_for(7s);
  d.wait_settled(30s);
  EXPECT_EQ(d.clipboard(), "nobody pastes this");
}

TEST_F(X11Delivery, AnotherOwnerFirstIsLeftAlone) {
  auto& d = desk();
  auto owner = d.app("owner");
  std::thread copier([&] {
    testkit::eventually([&] {
      std::lock_guard lk(d.tx->pending_mu);
      return d.tx->pending != nullptr;
    });
    owner->send(SIGUSR1);
  });
  auto out = insert_take(d.desktop, "taken over", true, InsertTarget::frontmost());
  copier.join();
  EXPECT_EQ(out.message,
            "Paste didn't land (the clipboard changed before the paste was read) — your own copy was left alone");
  d.wait_settled(30s);
  EXPECT_EQ(d.clipboard(), "user's own copy");
}

}  // namespace
}  // namespace delivery::paste

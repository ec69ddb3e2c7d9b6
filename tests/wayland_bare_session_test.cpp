// A Wayland session whose desktop offers neither the portal's shortcut service nor its
// keyboard (a compositor without a portal backend for either): the session record names
// what is missing, the permission report says it in its rows, and a take ends in the
// copy card with the text on the clipboard. The session bus is a private one with no
// portal on it.
#include <gtest/gtest.h>

#include <optional>

#include "delivery/live_insert.h"
#include "permissions/report.h"
#include "platform/fake_pasteboard.h"
#include "platform/session_desktop.h"
#include "tests/testkit/portal_session.h"
#include "tests/testkit/testkit.h"

namespace {

TEST(WaylandBareSession, NeitherServiceIsNamedAsMissingAndTheTakeEndsInTheCopyCard) {
  testkit::TempDir dir;
  testkit::PortalSession bus_only(dir.path());  // the bus, nothing started on it
  testkit::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", bus_only.address().c_str());
  testkit::ScopedEnv type("XDG_SESSION_TYPE", "wayland");
  testkit::ScopedEnv socket("WAYLAND_DISPLAY", "wayland-murmeltest");
  testkit::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "murmeltest");
  testkit::ScopedEnv no_x("DISPLAY", nullptr);

  const auto session = platform::detect_session();
  EXPECT_EQ(session.server, platform::DisplayServer::Wayland) << platform::describe(session);
  EXPECT_FALSE(session.portal.reachable);
  EXPECT_EQ(session.keys, platform::KeyMechanism::CommandLine);
  EXPECT_EQ(session.paste, platform::PasteMechanism::CopyOnly);
  platform::install_session_words(session);
  const auto table_line = platform::keys_mechanism_line(session);
  EXPECT_NE(table_line.find("Missing: the desktop portal's GlobalShortcuts."), std::string::npos) << table_line;
  EXPECT_NE(table_line.find("Missing: the desktop portal's RemoteDesktop."), std::string::npos) << table_line;

  auto mechanisms = platform::make_session_desktop(session, dir.path(), nullptr, false);
  EXPECT_FALSE(mechanisms.tap);
  EXPECT_FALSE(mechanisms.shortcuts);
  EXPECT_FALSE(mechanisms.keys);
  EXPECT_FALSE(mechanisms.probes->listen_events());
  EXPECT_FALSE(mechanisms.probes->post_events());

  // The permission rows say what the desktop lacks and what to do, never to change session.
  const auto report = permissions::report(*mechanisms.probes, true);
  std::string rows;
  for (const auto& g : report.grants) rows += g.key + ": " + g.detail + "\n";
  EXPECT_NE(rows.find("input_monitoring: "), std::string::npos) << rows;
  EXPECT_NE(rows.find("GlobalShortcuts is missing"), std::string::npos) << rows;
  EXPECT_NE(rows.find("murmel --ptt press"), std::string::npos) << rows;
  EXPECT_NE(rows.find("RemoteDesktop is missing"), std::string::npos) << rows;
  for (const char* word : {"Xorg", "Sign in", "X11 session"}) EXPECT_EQ(rows.find(word), std::string::npos) << rows;

  // A take with nothing that can type: copied, and the copy card says so.
  delivery::paste::Desktop d;
  auto board = std::make_shared<platform::fakes::FakePasteboard>();
  auto tx = std::make_shared<delivery::paste_tx::Context>();
  tx->board = board;
  tx->keys = mechanisms.keys;
  tx->post_main = [](std::function<void()> task) {
    task();
    return true;
  };
  d.tx = tx;
  d.probes = mechanisms.probes;
  d.front = mechanisms.front;
  std::optional<delivery::paste::CopyCard> card;
  d.hold_copy_card = [&](const delivery::paste::CopyCard& c) { card = c; };
  const auto outcome = delivery::paste::insert_take(d, "ask not what your country can do for you", true,
                                                    delivery::paste::InsertTarget::frontmost());
  EXPECT_FALSE(outcome.pasted);
  EXPECT_TRUE(outcome.copied);
  ASSERT_TRUE(card) << outcome.message;
  EXPECT_TRUE(card->copied);
  EXPECT_EQ(card->text, "ask not what your country can do for you");
  EXPECT_EQ(board->read_text().value_or(""), "ask not what your country can do for you");
}

}  // namespace

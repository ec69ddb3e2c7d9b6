#include "app/cli/remote_key_send.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "app/lifecycle.h"
#include "tests/testkit/testkit.h"

namespace app::remote_keys {
namespace {

std::string read_all(std::FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  return out;
}

// The real hand-off socket of a running instance, answered as start-up answers it.
TEST(RemoteKeys, AKeyReachesTheRunningInstanceAndWithoutOneTheCommandSaysSoAndFails) {
  testkit::TempDir dir;
  const std::string socket = (dir / "si.sock").string(), ack = (dir / "si.ack").string();
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);

  EXPECT_EQ(send(hotkeys::remote_keys::Action::PttPress, hotkeys::remote_keys::steady_ms(), socket, ack, err), 1);
  EXPECT_NE(read_all(err).find("Murmel is not running, so \"murmel --ptt press\" did nothing."), std::string::npos)
      << read_all(err);

  std::mutex mu;
  std::vector<hotkeys::remote_keys::Received> got;
  hotkeys::remote_keys::Target target;
  target.deliver({hotkeys::remote_keys::Action::Toggle, 1, 0});  // before the keyboard is wired: dropped
  target.set([&](const hotkeys::remote_keys::Received& k) {
    std::lock_guard lk(mu);
    got.push_back(k);
  });
  auto listener = lifecycle::SingleInstanceListener::start(socket, [&](std::vector<std::string> args, std::string) {
    if (auto key = hotkeys::remote_keys::received(args, hotkeys::remote_keys::steady_ms())) target.deliver(*key);
    lifecycle::write_handoff_ack(ack);
  });
  ASSERT_TRUE(listener) << listener.error();
  const std::uint64_t pressed = hotkeys::remote_keys::steady_ms();
  EXPECT_EQ(send(hotkeys::remote_keys::Action::PttPress, pressed, socket, ack, err), 0);
  EXPECT_EQ(send(hotkeys::remote_keys::Action::PttRelease, pressed + 1, socket, ack, err), 0);
  EXPECT_EQ(send(hotkeys::remote_keys::Action::Meeting, pressed + 2, socket, ack, err), 0);
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].action, hotkeys::remote_keys::Action::PttPress);
  EXPECT_EQ(got[0].stamp_ms, pressed);
  EXPECT_EQ(got[1].action, hotkeys::remote_keys::Action::PttRelease);
  EXPECT_EQ(got[2].action, hotkeys::remote_keys::Action::Meeting);
  std::fclose(err);
}

}  // namespace
}  // namespace app::remote_keys

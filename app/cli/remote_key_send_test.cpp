#include "app/cli/remote_key_send.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "app/lifecycle.h"
#include "tests/testkit/testkit.h"

namespace remote_keys {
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

  EXPECT_EQ(send(Action::PttPress, steady_ms(), socket, ack, err), 1);
  EXPECT_NE(read_all(err).find("Murmel is not running, so \"murmel --ptt press\" did nothing."), std::string::npos)
      << read_all(err);

  std::mutex mu;
  std::vector<Received> got;
  Target target;
  target.deliver({Action::Toggle, 1, 0});  // before the keyboard is wired: dropped
  target.set([&](const Received& k) {
    std::lock_guard lk(mu);
    got.push_back(k);
  });
  auto listener = lifecycle::SingleInstanceListener::start(socket, [&](std::vector<std::string> args, std::string) {
    if (auto key = received(args, steady_ms())) target.deliver(*key);
    lifecycle::write_handoff_ack(ack);
  });
  ASSERT_TRUE(listener) << listener.error();
  const std::uint64_t pressed = steady_ms();
  EXPECT_EQ(send(Action::PttPress, pressed, socket, ack, err), 0);
  EXPECT_EQ(send(Action::PttRelease, pressed + 1, socket, ack, err), 0);
  EXPECT_EQ(send(Action::Meeting, pressed + 2, socket, ack, err), 0);
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].action, Action::PttPress);
  EXPECT_EQ(got[0].stamp_ms, pressed);
  EXPECT_EQ(got[1].action, Action::PttRelease);
  EXPECT_EQ(got[2].action, Action::Meeting);
  std::fclose(err);
}

}  // namespace
}  // namespace remote_keys

#include "platform/fed_event_tap.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/fake_event_tap.h"

namespace platform {
namespace {

struct Seen {
  std::mutex mu;
  std::vector<TapEvent> events;
  TapCallback callback() {
    return [this](const TapEvent& ev) {
      std::lock_guard lk(mu);
      events.push_back(ev);
    };
  }
};

TEST(FedEventTap, PassedOnEdgesReachTheListenerInStampOrderAndShowAsAHeldKey) {
  FedEventTap tap(nullptr, false);
  EXPECT_EQ(tap.feed(true, 100, 0), FedEventTap::Fed::NoListener) << "nothing listens before the tap is made";
  Seen seen;
  auto handle = tap.create(seen.callback());
  ASSERT_TRUE(handle);
  EXPECT_TRUE(tap.is_enabled(*handle));

  EXPECT_EQ(tap.feed(true, 1000, 12), FedEventTap::Fed::Delivered);
  EXPECT_EQ(tap.hardware_flags(), kFedKeyFlags);
  // The release's command started before the press's but arrived later: dropped, so the
  // release that follows still ends the press.
  EXPECT_EQ(tap.feed(false, 999, 0), FedEventTap::Fed::Stale);
  EXPECT_TRUE(tap.held());
  EXPECT_EQ(tap.feed(false, 1400, 3), FedEventTap::Fed::Delivered);
  EXPECT_EQ(tap.hardware_flags(), 0u);
  ASSERT_EQ(seen.events.size(), 2u);
  EXPECT_EQ(seen.events[0].type, TapEvent::Type::FlagsChanged);
  EXPECT_EQ(seen.events[0].flags, kFedKeyFlags);
  EXPECT_EQ(seen.events[0].age_ms, 12u);
  EXPECT_TRUE(seen.events[0].modifier_key);
  EXPECT_EQ(seen.events[1].flags, 0u);

  tap.enable(*handle, false);
  EXPECT_EQ(tap.feed(true, 2000, 0), FedEventTap::Fed::NoListener) << "a switched-off tap takes nothing";
  tap.enable(*handle, true);
  tap.invalidate(*handle);
  EXPECT_EQ(tap.feed(true, 2100, 0), FedEventTap::Fed::NoListener);
}

TEST(FedEventTap, TheWrappedListenerIsRequiredOnlyWhereItMustExist) {
  {
    auto inner = std::make_shared<FakeEventTap>();
    inner->refuse_create = TapCreateError::NoTap;
    FedEventTap x11_session(inner, true);
    Seen seen;
    auto made = x11_session.create(seen.callback());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), TapCreateError::NoTap);
  }
  // A Wayland session without an X server: the passed-on keys work alone, and the loop
  // lasts until the tap is stopped.
  auto inner = std::make_shared<FakeEventTap>();
  inner->refuse_create = TapCreateError::NoTap;
  FedEventTap wayland(inner, false);
  Seen seen;
  ASSERT_TRUE(wayland.create(seen.callback()));
  std::thread loop([&] { wayland.run_loop(); });
  EXPECT_EQ(wayland.feed(true, 5, 0), FedEventTap::Fed::Delivered);
  wayland.stop();
  loop.join();
}

TEST(FedEventTap, TheWrappedListenersEventsAndKeyStateJoinThePassedOnOnes) {
  auto inner = std::make_shared<FakeEventTap>();
  FedEventTap tap(inner, true);
  Seen seen;
  auto handle = tap.create(seen.callback());
  ASSERT_TRUE(handle);
  std::thread loop([&] { tap.run_loop(); });
  ASSERT_TRUE(inner->wait_running());
  inner->flags(kTapFlagCommand);
  EXPECT_EQ(tap.hardware_flags(), kTapFlagCommand);
  EXPECT_EQ(tap.feed(true, 10, 0), FedEventTap::Fed::Delivered);
  EXPECT_EQ(tap.hardware_flags(), kTapFlagCommand | kFedKeyFlags);
  tap.enable(*handle, false);
  EXPECT_FALSE(tap.is_enabled(*handle));
  tap.enable(*handle, true);
  EXPECT_TRUE(tap.is_enabled(*handle));
  tap.stop();
  loop.join();
  std::lock_guard lk(seen.mu);
  ASSERT_EQ(seen.events.size(), 2u);
  EXPECT_EQ(seen.events[0].flags, kTapFlagCommand);
}

}  // namespace
}  // namespace platform

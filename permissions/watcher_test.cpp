#include "permissions/watcher.h"

#include <gtest/gtest.h>

#include "base/smoke.h"
#include "platform/fake_privacy_probes.h"
#include "tests/testkit/recording_emitter.h"
#include "tests/testkit/testkit.h"

namespace {

using permissions::GrantState;
using permissions::WatchReason;

struct Rig {
  platform::FakePrivacyProbes fake;
  testkit::TempDir dir;
  permissions::perm_truth::LedgerStore ledger{dir / "permission-signature.json"};
  testkit::events::RecordingEmitter emitter;
  std::atomic<int> rearms{0};
  std::atomic<int> reports{0};
  std::shared_ptr<permissions::PermissionWatch> watch = std::make_shared<permissions::PermissionWatch>();

  permissions::WatchDeps deps() {
    permissions::WatchDeps d;
    d.build_report = [this] {
      ++reports;
      return permissions::report(fake, true, ledger);
    };
    d.emitter = &emitter;
    d.queue_main = [this](std::function<void()>) {
      ++rearms;
      return true;
    };
    d.recheck = std::chrono::milliseconds(20);
    return d;
  }
};

TEST(PermissionWatcher, FirstPassIsSilentAndAChangeIsSentOnceWithOneReArm) {
  Rig rig;
  rig.fake.accessibility_on = false;
  permissions::Watcher watcher(rig.watch, rig.deps());
  ASSERT_TRUE(testkit::eventually([&] { return watcher.passes() >= 3; }, 10)) << "re-checks while something is wrong";
  EXPECT_TRUE(rig.emitter.events().empty());
  EXPECT_EQ(rig.rearms.load(), 0);

  rig.fake.accessibility_on = true;
  ASSERT_TRUE(testkit::eventually([&] { return !rig.emitter.named("permission_changed").empty(); }, 10));
  const auto passes = watcher.passes();
  // Everything is fine now: the watcher sleeps until poked.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_LE(watcher.passes(), passes + 1);
  const auto sent = rig.emitter.named("permission_changed");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["accessibility"], "authorized");
  EXPECT_EQ(sent[0]["repairRows"], 0);
  EXPECT_EQ(rig.rearms.load(), 1);

  // A poke with nothing changed makes one pass and sends nothing.
  const auto before = watcher.passes();
  rig.watch->poke(WatchReason::Focus);
  ASSERT_TRUE(testkit::eventually([&] { return watcher.passes() > before; }, 10));
  EXPECT_EQ(rig.emitter.named("permission_changed").size(), 1u);
}

TEST(PermissionWatcher, SmokeModeSendsTheEventButLeavesTheTapAlone) {
  Rig rig;
  base::smoke::ARMED = true;
  {
    permissions::Watcher watcher(rig.watch, rig.deps());
    ASSERT_TRUE(testkit::eventually([&] { return watcher.passes() >= 1; }, 10));
    rig.fake.microphone_on = false;
    rig.watch->poke(WatchReason::Refusal);
    ASSERT_TRUE(testkit::eventually([&] { return !rig.emitter.named("permission_changed").empty(); }, 10));
  }
  base::smoke::ARMED = false;
  const auto sent = rig.emitter.named("permission_changed");
  EXPECT_EQ(sent[0]["microphone"], "denied");
  EXPECT_EQ(sent[0]["repairRows"], 8);
  EXPECT_EQ(rig.rearms.load(), 0);
}

TEST(GrantSnapshot, FromTheReport) {
  platform::FakePrivacyProbes fake;
  testkit::TempDir dir;
  permissions::perm_truth::LedgerStore ledger(dir / "l.json");
  fake.post_on = false;
  auto s = permissions::snapshot_of(permissions::report(fake, true, ledger));
  EXPECT_EQ(s.repair_rows, 4) << "a probe row alone counts";
  EXPECT_TRUE(permissions::something_wrong(s));
  fake.post_on = true;
  permissions::AUDIO_CAPTURE_OBSERVED = 2;
  s = permissions::snapshot_of(permissions::report(fake, true, ledger));
  permissions::AUDIO_CAPTURE_OBSERVED = 0;
  EXPECT_EQ(s.audio_capture, GrantState::Denied);
  EXPECT_TRUE(permissions::something_wrong(s));
  const auto j = permissions::to_json(s);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"microphone", "accessibility", "inputMonitoring", "audioCapture",
                                            "repairRows"}));
}

TEST(PermissionWatch, PokesBeforeTheWatcherExistsAreDropped) {
  permissions::poke_watch(WatchReason::Wake);  // nothing to poke: no crash, nothing started
  permissions::PermissionWatch w;
  w.poke(WatchReason::Repair);
  w.poke(WatchReason::Activate);
  EXPECT_EQ(w.ticket(), 2u);
}

}  // namespace

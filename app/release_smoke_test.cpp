#include "app/release_smoke.h"

#include <gtest/gtest.h>

#include "base/logging.h"
#include "base/smoke.h"
#include "platform/fake_privacy_probes.h"

namespace {

using delivery::paste::InsertPath;

class FakeHost : public app::smoke::InsertHost {
 public:
  std::optional<std::string> front;
  InsertPath path = InsertPath::PasteBridge;
  bool arrives = true;
  int forward_calls = 0;
  std::vector<std::string> inserted;
  std::vector<bool> permit_during_insert;

  void bring_target_forward() override { ++forward_calls; }
  std::optional<std::string> frontmost_bundle_id() override { return front; }
  InsertPath insert_path() override { return path; }
  bool insert(std::string_view text) override {
    inserted.emplace_back(text);
    permit_during_insert.push_back(base::smoke::INSERT_PERMIT.load());
    return arrives;
  }
};

std::vector<std::string> smoke_lines(const base::logging::ScopedCapture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.records())
    if (r.target == app::smoke::kLogTarget) out.push_back(r.message);
  return out;
}

TEST(ReleaseSmoke, InsertsOnlyIntoTheTargetAndOnlyOncePerProcess) {
  base::smoke::INSERT_SPENT.store(false);
  struct Case {
    std::optional<std::string> front;
    InsertPath path;
    bool arrives;
    std::string line;
    std::string warning;  // empty: none
    bool inserts;
  } cases[] = {
      {std::nullopt, InsertPath::Ax, true, "release-smoke step=insert path=Ax ok=false",
       "release-smoke: refusing to insert — frontmost is nothing, not org.gnome.TextEditor", false},
      {"org.gnome.gedit", InsertPath::PasteBridge, true, "release-smoke step=insert path=PasteBridge ok=false",
       "release-smoke: refusing to insert — frontmost is org.gnome.gedit, not org.gnome.TextEditor", false},
      // Only the exact identifier counts.
      {"com.apple.textedit", InsertPath::Ax, true, "release-smoke step=insert path=Ax ok=false",
       "frontmost is com.apple.textedit", false},
      // The refusals did not spend the one insertion; a failed one reports ok=false.
      {"org.gnome.TextEditor", InsertPath::CopyCard, false, "release-smoke step=insert path=CopyCard ok=false", "", true},
      {"org.gnome.TextEditor", InsertPath::PasteBridge, true, "release-smoke step=insert path=PasteBridge ok=false",
       "release-smoke: the one insertion was already spent", false},
  };
  for (const auto& c : cases) {
    base::logging::ScopedCapture cap;
    FakeHost host;
    host.front = c.front;
    host.path = c.path;
    host.arrives = c.arrives;
    EXPECT_EQ(app::smoke::run_insert_step(host), c.line);
    EXPECT_EQ(host.forward_calls, 1);
    EXPECT_EQ(host.inserted.size(), c.inserts ? 1u : 0u) << c.line;
    if (c.inserts) {
      EXPECT_EQ(host.inserted[0], "murmel release smoke ok");
      EXPECT_EQ(host.permit_during_insert, std::vector<bool>{true});
    }
    EXPECT_FALSE(base::smoke::INSERT_PERMIT.load());
    if (!c.warning.empty()) { EXPECT_TRUE(cap.contains(c.warning)) << c.warning; }
  }
}

TEST(ReleaseSmoke, AFreshProcessInsertsAndReportsOk) {
  base::smoke::INSERT_SPENT.store(false);
  FakeHost host;
  host.front = "org.gnome.TextEditor";
  host.path = InsertPath::Ax;
  EXPECT_EQ(app::smoke::run_insert_step(host), "release-smoke step=insert path=Ax ok=true");
  EXPECT_TRUE(base::smoke::INSERT_SPENT.load());
}

TEST(ReleaseSmoke, TheRunLogsProbesHotkeysAndTheInsertionThenQuits) {
  base::smoke::INSERT_SPENT.store(false);
  auto probes = std::make_shared<platform::FakePrivacyProbes>();
  probes->grant_all(false);
  probes->accessibility_on = true;
  auto host = std::make_shared<FakeHost>();
  host->front = "org.gnome.gedit";
  host->path = InsertPath::Ax;
  int status_reads = 0, pauses = 0, quits = 0;
  app::smoke::ReleaseSmoke run{probes, host, [&] { ++quits; }};
  run.hotkey_status = [&] {
    hotkeys::HotkeysStatus s;
    // The chord is tried on the third read.
    if (++status_reads >= 3) s.carbon = hotkeys::CarbonStatus::registered();
    s.fn_tap = hotkeys::FnTapStatus::armed_no_delivery();
    return s;
  };
  run.ledger = [] {
    permissions::perm_truth::TrustLedger l;
    l.accessibility = permissions::perm_truth::SigningSignature{};
    return l;
  };
  run.pause = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::milliseconds(100));
    ++pauses;
  };
  base::logging::ScopedCapture cap;
  app::smoke::run_release_smoke(run);
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(quits, 1);
  const std::vector<std::string> want = {
      "release-smoke step=probe service=accessibility state=Granted ledger=granted",
      "release-smoke step=probe service=listenevent state=Denied ledger=none",
      "release-smoke step=probe service=postevent state=Denied ledger=none",
      "release-smoke step=probe service=microphone state=Denied ledger=none",
      "release-smoke step=hotkeys shortcut=registered fn_tap=armed_no_delivery",
      "release-smoke: refusing to insert — frontmost is org.gnome.gedit, not org.gnome.TextEditor",
      "release-smoke step=insert path=Ax ok=false",
      "release-smoke step=quit ok=true",
  };
  EXPECT_EQ(smoke_lines(cap), want);
}

TEST(ReleaseSmoke, AChordNeverTriedIsWaitedForFiveSecondsAndReportedAsFailed) {
  auto host = std::make_shared<FakeHost>();
  int pauses = 0, quits = 0;
  app::smoke::ReleaseSmoke run{nullptr, host, [&] { ++quits; }};
  run.hotkey_status = [] { return hotkeys::HotkeysStatus{}; };
  run.ledger = [] { return permissions::perm_truth::TrustLedger{}; };
  run.pause = [&](std::chrono::milliseconds) { ++pauses; };
  base::logging::ScopedCapture cap;
  app::smoke::run_release_smoke(run);
  EXPECT_EQ(pauses, 50);
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(cap.contains("release-smoke step=probe service=accessibility state=Unknown ledger=none"));
  EXPECT_TRUE(cap.contains("release-smoke step=hotkeys shortcut=failed fn_tap=not_attempted"));
  EXPECT_TRUE(host->inserted.empty());
}

}  // namespace

#include "permissions/perm_truth.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/diagnostics.h"
#include "tests/testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using permissions::perm_truth::SigningSignature;

const SigningSignature kOld{"Developer ID Application: Orvant (TEAM1)", "aa11", "0.9.2"};
const SigningSignature kNew{"Developer ID Application: Orvant (TEAM1)", "bb22", "0.9.3"};

permissions::perm_truth::RunningIdentity running(const SigningSignature& s,
                                                 std::string path = "/Applications/Murmel.app") {
  return {std::move(path), "com.orvant.tamrel-zuzez", s};
}

TEST(TrustLedgerFile, FirstGrantIsRememberedAndWrittenPrivately) {
  testkit::TempDir dir;
  permissions::perm_truth::LedgerStore store(dir / "permission-signature.json");
  EXPECT_TRUE(store.observe(true, false, false, running(kNew)).empty());
  const auto text = testkit::read_text(dir / "permission-signature.json");
  const auto back = permissions::perm_truth::ledger_from_text(text);
  ASSERT_TRUE(back.accessibility);
  EXPECT_EQ(*back.accessibility, kNew);
  EXPECT_FALSE(back.input_monitoring);
  EXPECT_EQ(text, permissions::perm_truth::to_json(back).dump(2));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "permission-signature.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "permission-signature.json.tmp"));
}

TEST(TrustLedgerFile, GarbageOrTornFilesReadAsEmptyAndAreReplacedOnTheNextChange) {
  for (const std::string bad : {"not json", "{\"accessibility\": {\"authority\": \"x\"", "[1,2]",
                                "{\"accessibility\": {\"authority\": 3, \"cdhash\": \"\", \"version\": \"\"}}"}) {
    testkit::TempDir dir;
    testkit::write_text(dir / "permission-signature.json", bad);
    permissions::perm_truth::LedgerStore store(dir / "permission-signature.json");
    EXPECT_EQ(store.snapshot(), permissions::perm_truth::TrustLedger{}) << bad;
    store.observe(false, true, false, running(kNew));
    const auto back = permissions::perm_truth::ledger_from_text(testkit::read_text(dir / "permission-signature.json"));
    ASSERT_TRUE(back.input_monitoring) << bad;
    EXPECT_EQ(*back.input_monitoring, kNew);
  }
}

TEST(TrustLedgerFile, StaleGrantsComeFromTheLedgerBeforeTheUpdate) {
  testkit::TempDir dir;
  permissions::perm_truth::LedgerStore store(dir / "permission-signature.json");
  store.observe(true, true, false, running(kOld));
  // After an update, accessibility is gone and input monitoring is denied.
  auto stale = store.observe(false, false, true, running(kNew));
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(stale[0].grant, "accessibility");
  EXPECT_EQ(stale[0].previous_version, "0.9.2");
  EXPECT_EQ(stale[0].message,
            "The desktop still lists Murmel as allowed in Accessibility, but that permission was given to Murmel 0.9.2, "
            "signed differently. Quit every copy of Murmel, then start /Applications/Murmel.app again so the desktop "
            "sees this one.");
  EXPECT_EQ(stale[1].grant, "input_monitoring");
  // A grant that works now never reads as stale, and records the new signature.
  EXPECT_TRUE(store.observe(true, true, false, running(kNew)).empty());
  EXPECT_EQ(*store.snapshot().accessibility, kNew);
}

TEST(TrustLedgerFile, AFailedWriteIsReportedAndMemoryKeepsTheChange) {
  testkit::TempDir dir;
  permissions::perm_truth::LedgerStore store(dir / "missing-folder" / "permission-signature.json");
  store.observe(true, false, false, running(kNew));
  EXPECT_TRUE(store.snapshot().accessibility);
  bool seen = false;
  for (const auto& e : base::diagnostics::events())
    if (e.module == "perm_truth" && e.msg.starts_with("perm-truth: could not persist")) seen = true;
  EXPECT_TRUE(seen);
}

TEST(StaleGrants, OnlyAMissingGrantWithAnotherRememberedSignatureIsStale) {
  permissions::perm_truth::TrustLedger l{kOld, kNew};
  EXPECT_TRUE(permissions::perm_truth::stale_grants({}, false, true, kNew, "/x/Murmel.app").empty())
      << "nothing remembered";
  EXPECT_TRUE(permissions::perm_truth::stale_grants(permissions::perm_truth::TrustLedger{std::nullopt, kNew}, true,
                                                    true, kNew, "/x")
                  .empty())
      << "input monitoring remembered under the running signature";
  EXPECT_EQ(permissions::perm_truth::stale_grants(l, false, false, kNew, "/x").size(), 1u)
      << "input monitoring unknown";
  const auto m = permissions::perm_truth::stale_grant_message("Accessibility", "", "/Applications/Zodezo.app");
  EXPECT_NE(m.find("given to an earlier Zodezo, signed"), std::string::npos) << m;
}

TEST(ProductName, FromBundlePaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"/Applications/Murmel.app", "Murmel"}, {"/Applications/Zodezo.app/", "Zodezo"},
      {"/Applications/.app", "Murmel"},       {"/Applications/  .app", "Murmel"},
      {"/Applications/Zodezo.APP", "Murmel"}, {"/usr/local/bin/murmel", "Murmel"},
      {"", "Murmel"},                         {"Murmel Dev.app", "Murmel Dev"},
  };
  for (const auto& [path, want] : cases)
    EXPECT_EQ(permissions::perm_truth::product_name_from_bundle_path(path), want) << path;
}

TEST(RunningIdentity, TheExecutableWithTheCompiledInIdentity) {
  const auto id = permissions::perm_truth::identity_from("/usr/bin/murmel", "unsigned", "");
  EXPECT_EQ(id.bundle_path, "/usr/bin/murmel");
  EXPECT_EQ(id.bundle_id, "com.orvant.tamrel-zuzez");
  EXPECT_FALSE(id.signature.version.empty());
  EXPECT_EQ(id.signature.authority, "unsigned");
  EXPECT_EQ(id.signature.cdhash, "");
  EXPECT_EQ(permissions::perm_truth::running_identity().signature.authority, "unsigned");
  EXPECT_NE(permissions::perm_truth::running_identity().bundle_path.find("permissions"), std::string::npos)
      << "the executable's own path: " << permissions::perm_truth::running_identity().bundle_path;
}

TEST(FailingConditions, InTheTermsOfTheChecks) {
  const auto both = permissions::perm_truth::failing_conditions(false, "denied");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].text, "Accessibility off (the accessibility bus (AT-SPI) gave no answer)");
  EXPECT_EQ(both[1].text, "Hold key off (the key listener gets no key events)");
  EXPECT_TRUE(permissions::perm_truth::failing_conditions(true, "unknown").empty());
}

}  // namespace

#include "base/app_paths.h"

#include <gtest/gtest.h>

#include "tests/testkit/testkit.h"

namespace fs = std::filesystem;

namespace {

TEST(AppPaths, OverrideIsTrimmedAndBlankMeansTheDefaultRoot) {
  testkit::TempDir home;
  testkit::ScopedEnv xdg("XDG_DATA_HOME", home.path().c_str());
  const fs::path def = home / "TamrelZuzez";
  struct Case {
    std::optional<std::string> value;
    fs::path root;
    bool overridden;
  } cases[] = {
      {std::nullopt, def, false},
      {"", def, false},
      {"   ", def, false},
      {"\t \u3000", def, false},
      {"  /tmp/scratch  ", "/tmp/scratch", true},
      {"relative/root", "relative/root", true},
  };
  for (const auto& c : cases) {
    auto p = base::app_paths::resolve(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    EXPECT_EQ(p.root, c.root) << (c.value ? *c.value : "<unset>");
    EXPECT_EQ(p.overridden, c.overridden);
    EXPECT_EQ(p.database, c.root / "tamrel_zuzez.db");
    EXPECT_EQ(p.settings, c.root / "settings.json");
    EXPECT_EQ(p.recordings, c.root / "recordings");
  }
}

TEST(AppPaths, AnOverrideThatIsNotValidTextCountsAsUnset) {
  testkit::TempDir home;
  testkit::ScopedEnv xdg("XDG_DATA_HOME", home.path().c_str());
  struct Case {
    const char* value;
    std::optional<std::string> read;
  } cases[] = {
      {nullptr, std::nullopt},
      {"/tmp/scratch", "/tmp/scratch"},
      {"/tmp/caf\xc3\xa9", "/tmp/caf\xc3\xa9"},
      {"/tmp/\xf0\x9f\x90\xa3", "/tmp/\xf0\x9f\x90\xa3"},
      {"/tmp/latin1-caf\xe9", std::nullopt},     // a Latin-1 byte
      {"/tmp/\xc0\xaf", std::nullopt},          // an overlong slash
      {"/tmp/\xed\xa0\x80", std::nullopt},     // a surrogate
      {"/tmp/\xf4\x90\x80\x80", std::nullopt},  // past U+10FFFF
      {"/tmp/cut\xe2\x82", std::nullopt},        // a character cut short
  };
  for (const auto& c : cases) {
    testkit::ScopedEnv env(base::app_paths::kOverrideVariable, c.value);
    const std::string label = c.value ? c.value : "<unset>";
    EXPECT_EQ(base::app_paths::override_from_env(), c.read) << label;
    const auto p = base::app_paths::resolve_from_env();
    EXPECT_EQ(p.overridden, c.read.has_value()) << label;
    EXPECT_EQ(p.root, c.read ? fs::path(*c.read) : home / "TamrelZuzez") << label;
  }
}

TEST(AppPaths, DefaultRootFollowsTheUserDataDirectory) {
  testkit::ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  testkit::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(base::app_paths::root_for(), fs::path("/home/someone/.local/share/TamrelZuzez"));
  testkit::ScopedEnv xdg2("XDG_DATA_HOME", "/data");
  EXPECT_EQ(base::app_paths::root_for(), fs::path("/data/TamrelZuzez"));
}

TEST(AppPaths, IsDefaultRootComparesWholeComponents) {
  testkit::TempDir home;
  testkit::ScopedEnv xdg("XDG_DATA_HOME", home.path().c_str());
  fs::create_directories(home / "TamrelZuzez" / "sub");
  fs::create_directories(home / "TamrelZuzezOther");
  fs::create_symlink(home / "TamrelZuzez", home / "link");
  EXPECT_TRUE(base::app_paths::is_default_root(home / "TamrelZuzez"));
  EXPECT_TRUE(base::app_paths::is_default_root(home / "TamrelZuzez" / "sub"));
  EXPECT_TRUE(base::app_paths::is_default_root(home / "link"));
  EXPECT_FALSE(base::app_paths::is_default_root(home / "TamrelZuzezOther"));
  EXPECT_FALSE(base::app_paths::is_default_root(home / "does-not-exist"));
  EXPECT_TRUE(base::app_paths::is_default_root(home / "TamrelZuzez" / "not-yet"));
}

TEST(AppPaths, DataDirIsResolvedOnceAndRecreatesRecordings) {
  testkit::TempDir tmp;
  testkit::ScopedEnv env(base::app_paths::kOverrideVariable, (tmp / "root").c_str());
  auto root = base::app_paths::data_dir();
  EXPECT_EQ(root, tmp / "root");
  EXPECT_TRUE(fs::is_directory(tmp / "root" / "recordings"));
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::remove_all(tmp / "root" / "recordings");
  base::app_paths::data_dir();
  EXPECT_TRUE(fs::is_directory(tmp / "root" / "recordings"));
  // Later changes of the variable do not move the root.
  testkit::ScopedEnv moved(base::app_paths::kOverrideVariable, "/elsewhere");
  EXPECT_EQ(base::app_paths::data_dir(), tmp / "root");
  EXPECT_FALSE(fs::exists(base::app_paths::recovery_dir()));
  EXPECT_TRUE(fs::is_directory(base::app_paths::meetings_dir()));
}

}  // namespace

#include "base/smoke.h"

#include <gtest/gtest.h>

#include "tests/testkit/testkit.h"

namespace {

using base::smoke::Preflight;

TEST(SmokePreflight, OnlyAScratchRootOutsideTheDefaultArmsAFlag) {
  testkit::TempDir home;
  testkit::ScopedEnv xdg("XDG_DATA_HOME", (home / "xdg").c_str());
  const std::string default_root = (home / "xdg" / "TamrelZuzez").string();
  const std::string inside = default_root + "/nested/deeper";
  const std::string scratch = (home / "scratch").string();
  std::filesystem::create_directories(default_root);
  std::filesystem::create_symlink(default_root, home / "link");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> var;
    Preflight want;
    std::optional<base::smoke::Refusal::Code> code;
  } cases[] = {
      // Without the flag nothing is judged, whatever the variable says.
      {{"--other"}, default_root, Preflight::NotArmed, {}},
      {{"--smoke-ish", "x--smoke"}, std::nullopt, Preflight::NotArmed, {}},
      {{"--smoke"}, std::nullopt, Preflight::Refused, base::smoke::Refusal::Code::DataDirUnset},
      {{"--smoke"}, std::string(""), Preflight::Refused, base::smoke::Refusal::Code::DataDirUnset},
      {{"--smoke"}, std::string(" \t  "), Preflight::Refused, base::smoke::Refusal::Code::DataDirUnset},
      {{"--smoke"}, default_root, Preflight::Refused, base::smoke::Refusal::Code::DataDirIsDefaultRoot},
      {{"--smoke"}, inside, Preflight::Refused, base::smoke::Refusal::Code::DataDirIsDefaultRoot},
      {{"--smoke"},
       default_root + "/../TamrelZuzez/x",
       Preflight::Refused,
       base::smoke::Refusal::Code::DataDirIsDefaultRoot},
      // A folder not made yet, below a link to the default root.
      {{"--smoke"},
       (home / "link" / "new").string(),
       Preflight::Refused,
       base::smoke::Refusal::Code::DataDirIsDefaultRoot},
      {{"a", "--smoke", "b"}, scratch, Preflight::Armed, {}},
      // A sibling whose name only starts like the default root is a scratch root.
      {{"--smoke"}, default_root + "-scratch", Preflight::Armed, {}},
  };
  for (const auto& c : cases) {
    const auto r = base::smoke::preflight_flag(c.args, c.var ? std::optional<std::string_view>(*c.var) : std::nullopt,
                                               base::smoke::kSmokeFlag);
    EXPECT_EQ(r.state, c.want) << c.var.value_or("(unset)");
    ASSERT_EQ(r.refusal.has_value(), c.code.has_value()) << c.var.value_or("(unset)");
    if (c.code) { EXPECT_EQ(r.refusal->code, *c.code); }
  }
}

TEST(SmokePreflight, TheDefaultRootRefusalNamesTheRootWithABlankBeforeTheComma) {
  const base::smoke::Refusal r{base::smoke::Refusal::Code::DataDirIsDefaultRoot, "/home/u/.local/share/TamrelZuzez"};
  EXPECT_EQ(r.message(),
            "SMOKE_REFUSED_DATA_DIR_IS_DEFAULT_ROOT: --smoke / --release-smoke was given "
            "MURMEL_DATA_DIR=/home/u/.local/share/TamrelZuzez , which is the default state root. A smoke run must not "
            "touch the real dictation history. Refusing to start.");
}

}  // namespace

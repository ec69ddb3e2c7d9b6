#include "permissions/naming.h"

#include <gtest/gtest.h>

namespace {

TEST(NameProduct, ReplacesOnlyStandaloneProductWords) {
  struct Case {
    std::string stem, text, want;
  };
  const Case cases[] = {
      {"Murmel", "Turn Murmel on.", "Turn Murmel on."},
      {"  Murmel ", "Turn Murmel on.", "Turn Murmel on."},
      {"", "Turn Murmel on.", "Turn Murmel on."},
      {"Zodezo", "Turn Murmel on in Settings.", "Turn Zodezo on in Settings."},
      {"Zodezo", "Murmel's grant", "Zodezo's grant"},
      {"Zodezo", "MurmelKit Murmel2 _Murmel éMurmel", "MurmelKit Murmel2 _Murmel éMurmel"},
      {"Zodezo", "Murmel", "Zodezo"},
      {" Zodezo\t", "(Murmel)", "(Zodezo)"},
      {"Murmel Dev", "Murmel Dev is ready; Murmel needs access", "Murmel Dev is ready; Murmel Dev needs access"},
      {"Zodezo", "no product here", "no product here"},
      {"Zodezo", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(permissions::name_product(c.text, c.stem), c.want) << c.stem << " / " << c.text;
}

TEST(NameProduct, RunningAsAPlainExecutableKeepsTheProductWord) {
  EXPECT_EQ(permissions::named("Enable Murmel under Privacy."), "Enable Murmel under Privacy.");
}

}  // namespace

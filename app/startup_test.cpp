#include "app/startup.h"

#include <gtest/gtest.h>

namespace {

TEST(Startup, RefusesAContextGeneratedForAnotherBundle) {
  ui::AppContext ours = ui::generate_context();
  EXPECT_EQ(murmel::identity_refusal(ours), std::nullopt);
  ui::AppContext other = ours;
  other.bundle_id = "com.orvant.tamrel-zuzez.test";
  EXPECT_EQ(murmel::identity_refusal(other),
            "Murmel refused to start: this binary was compiled for the production channel (bundle id "
            "com.orvant.tamrel-zuzez, data dir TamrelZuzez) but its bundle id is com.orvant.tamrel-zuzez.test. The "
            "build channel (MURMEL_CHANNEL) and the bundle config disagree; rebuild with matching settings "
            "(scripts/test-build.sh for Murmel Test).");
}

TEST(Startup, ProcessArgumentsStartWithTheProgram) {
  auto args = murmel::process_args();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("murmel_app_tests"), std::string::npos);
}

}  // namespace

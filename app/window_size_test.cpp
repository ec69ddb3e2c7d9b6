#include "app/window_size.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/testkit/testkit.h"

namespace {

using app::window_size::Size;

TEST(WindowSize, ASavedSizeComesBackAndADamagedFileCountsAsNone) {
  testkit::TempDir root;
  EXPECT_EQ(app::window_size::load(root.path()), std::nullopt);
  ASSERT_TRUE(app::window_size::save(root.path(), {1234, 777}));
  EXPECT_EQ(app::window_size::load(root.path()), (Size{1234, 777}));
  struct stat st {};
  ASSERT_EQ(::stat((root / "window.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_FALSE(app::window_size::save(root.path(), {10, 777}));
  EXPECT_EQ(app::window_size::load(root.path()), (Size{1234, 777})) << "a refused size leaves the stored one";
  for (const std::string& text : std::vector<std::string>{
           "{", "[]", R"({"main":{"width":"1","height":2}})", R"({"main":{"width":50,"height":600}})",
           R"({"main":{"width":900,"height":99999}})", R"({"main":{"width":900.5,"height":600}})",
           std::string(5000, ' ') + R"({"main":{"width":900,"height":600}})"}) {
    testkit::write_text(root / "window.json", text);
    EXPECT_EQ(app::window_size::load(root.path()), std::nullopt) << text.substr(0, 60);
  }
}

}  // namespace

#include "app/commands/commands_cleanup.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "app/main_loop_rig.h"
#include "app/runtime.h"

namespace app::commands {
namespace {

using nlohmann::json;

TEST(CleanupCommandsTest, FormattingOptionsAnswerThroughTheDispatcher) {
  fixtures::MainLoop loop;
  runtime::Runtime rt{{1, 1}};
  dispatcher::Handlers handlers;
  add_cleanup_handlers(handlers);
  dispatcher::Dispatcher page(loop.shell, rt, std::move(handlers));

  std::promise<dispatcher::Reply> reply;
  page.dispatch(dispatcher::Call{"main", std::string(dispatcher::kAppPageOrigin), "formatting_options", json::object(),
                                 [&](dispatcher::Reply r) { reply.set_value(std::move(r)); }});
  auto r = reply.get_future().get();
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_EQ(r.value["cleanupLevels"].size(), 4u);
  EXPECT_EQ(r.value["cleanupLevels"][3]["id"], "high");
  EXPECT_EQ(r.value["cleanupLevels"][3]["needsPolishModel"], true);
  EXPECT_EQ(r.value["cleanupLevels"][1]["description"],
            "your dictionary spellings and no \u201cum\u201ds and no half-sentences you talked over.");
  ASSERT_EQ(r.value["polishSpeeds"].size(), 3u);
  EXPECT_EQ(r.value["polishSpeeds"][1]["deadlineMs"], 1200);
}

}  // namespace
}  // namespace app::commands

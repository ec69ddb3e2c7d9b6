#include "app/commands_dictation.h"

#include <gtest/gtest.h>

#include "storage/test_helpers.h"
#include "transcription/transcription.h"

namespace commands {
namespace {

TEST(DictationCommandsTest, GetStatusAnswersTheStatusOfTheSharedState) {
  testkit::TempDir dir;
  auto db = db::testing::open_ok(dir / "tamrel_zuzez.db");
  auto state = std::make_shared<murmel::AppState>(murmel::AppStateInit{murmel::AppSettings{}, db, nullptr});
  auto env = std::make_shared<take::TakeEnv>();
  dispatcher::Handlers handlers;
  add_dictation_handlers(handlers, state, env);
  auto answer = handlers.at("get_status")(dispatcher::Args({}));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->size(), 19u);
  EXPECT_EQ(answer->at("message"), "Model needed — download a speech model to start");
  EXPECT_EQ(answer->at("lastErrorCode"), nullptr);

  state->is_recording.set(true);
  EXPECT_EQ(handlers.at("get_status")(dispatcher::Args({}))->at("recording"), true);
}

}  // namespace
}  // namespace commands

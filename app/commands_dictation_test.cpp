#include "app/commands_dictation.h"

#include <gtest/gtest.h>

#include "dictation/polish_seam.h"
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

// Without a service in the record no take is ever polished, so the start-up record must
// carry the real one; with no usable polish model it answers "no_model" at once rather
// than starting a sidecar.
TEST(DictationCommandsTest, TakeRecordCarriesThePolishServiceThatSkipsWithoutAModel) {
  auto env = make_take_env({});
  ASSERT_NE(env->system.polish, nullptr);
  for (const std::string model : {"", "  ", "no-such-polish-model"}) {
    SCOPED_TRACE(model);
    polish::PolishConfig config;
    config.model = model;
    EXPECT_EQ(env->system.polish->installed_client(config), nullptr);
    auto result = env->system.polish->polish_llm_result("hello there how are you today", dictation::DictationMode::Plain,
                                                        config);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "no_model");
  }
}

}  // namespace
}  // namespace commands

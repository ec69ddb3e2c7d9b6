#include "app/commands/commands_dictation.h"

#include <gtest/gtest.h>

#include "platform/fake_privacy_probes.h"
#include "polish/polish_seam.h"
#include "storage/failed_takes.h"
#include "storage/store_testutil.h"
#include "transcription/transcription.h"

namespace app::commands {
namespace {

TEST(DictationCommandsTest, GetStatusAnswersTheStatusOfTheSharedState) {
  testkit::TempDir dir;
  auto db = storage::db::testing::open_ok(dir / "tamrel_zuzez.db");
  auto state = std::make_shared<app::AppState>(app::AppStateInit{base::AppSettings{}, db, nullptr});
  auto env = std::make_shared<dictation::take::TakeEnv>();
  dispatcher::Handlers handlers;
  add_dictation_handlers(handlers, state, env);
  auto answer = handlers.at("get_status")(dispatcher::Args({}));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->size(), 22u);
  EXPECT_EQ(answer->at("message"), "Model needed — download a speech model to start");
  EXPECT_EQ(answer->at("lastErrorCode"), nullptr);

  state->is_recording.set(true);
  EXPECT_EQ(handlers.at("get_status")(dispatcher::Args({}))->at("recording"), true);
}

// The status the pages get follows the desktop's Accessibility answer both ways, within
// the moment one answer serves.
TEST(DictationCommandsTest, GetStatusReportsAccessibilityAsTheDesktopProbeAnswers) {
  testkit::TempDir dir;
  auto db = storage::db::testing::open_ok(dir / "tamrel_zuzez.db");
  auto state = std::make_shared<app::AppState>(app::AppStateInit{base::AppSettings{}, db, nullptr});
  auto privacy = std::make_shared<platform::FakePrivacyProbes>();
  privacy->accessibility_on = false;
  auto env = make_take_env({nullptr, nullptr, {}, privacy});
  dispatcher::Handlers handlers;
  add_dictation_handlers(handlers, state, env);
  auto accessibility = [&] { return handlers.at("get_status")(dispatcher::Args({}))->at("accessibility"); };
  EXPECT_EQ(accessibility(), false);
  privacy->accessibility_on = true;
  EXPECT_TRUE(testkit::eventually([&] { return accessibility() == true; }, 5));
  privacy->accessibility_on = false;
  EXPECT_TRUE(testkit::eventually([&] { return accessibility() == false; }, 5));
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
    auto result = env->system.polish->polish_llm_result("hello there how are you today",
                                                        platform::focus::DictationMode::Plain, config);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "no_model");
  }
}

// The kept-take commands as a page sees them: the list, a discard of an id that does
// not exist (null, not an error), a retry's refusal as a plain string, and a cancel
// with nothing in flight.
TEST(DictationCommandsTest, KeptTakeCommandsAnswerAsThePagesExpect) {
  testkit::TempDir dir;
  auto db = storage::db::testing::open_ok(dir / "tamrel_zuzez.db");
  auto state = std::make_shared<app::AppState>(app::AppStateInit{base::AppSettings{}, db, nullptr});
  auto env = std::make_shared<dictation::take::TakeEnv>();
  env->paths = {dir.path(), dir / "recordings", dir / "recovery"};
  dispatcher::Handlers handlers;
  add_dictation_handlers(handlers, state, env);

  EXPECT_EQ(handlers.at("list_failed_dictations")(dispatcher::Args({})), nlohmann::json::array());
  EXPECT_EQ(handlers.at("discard_failed_dictation")(dispatcher::Args({std::string("nope")})), nlohmann::json(nullptr));
  EXPECT_EQ(handlers.at("retry_failed_dictation")(dispatcher::Args({std::string("nope"), true, std::monostate{}})),
            dispatcher::fail("Keeping what was transcribed deletes this take's audio, so Murmel needs you to confirm "
                             "it first."));
  EXPECT_EQ(handlers.at("retry_failed_dictation")(
                dispatcher::Args({std::string("nope"), std::monostate{}, std::monostate{}})),
            dispatcher::fail("That recovery clip is no longer in the list"));
  EXPECT_EQ(handlers.at("cancel_transcription")(dispatcher::Args({})), nlohmann::json(false));

  auto row = storage::db::record_failed_dictation_for_take(*db, dir / "recovery" / "a.wav", "cancelled", std::nullopt,
                                                           std::nullopt, 1.5);
  ASSERT_TRUE(row);
  auto listed = handlers.at("list_failed_dictations")(dispatcher::Args({}));
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ(listed->at(0).at("id"), row->id);
  EXPECT_EQ(listed->at(0).at("error"), "cancelled");
  EXPECT_EQ(listed->at(0).at("takeId"), nullptr);
  EXPECT_EQ(listed->at(0).at("partialText"), nullptr);

  // Both may wait for the capture to stop, so neither runs on the main thread.
  for (auto name : {"cancel_transcription", "manual_toggle"})
    EXPECT_EQ(dispatcher::find_command(name)->runs, dispatcher::Runs::Task) << name;
}

}  // namespace
}  // namespace app::commands

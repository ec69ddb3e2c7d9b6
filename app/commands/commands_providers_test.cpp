#include "app/commands/commands_providers.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "app/commands/page_call_testutil.h"
#include "app/main_loop_rig.h"
#include "app/runtime.h"
#include "base/logging.h"
#include "platform/fake_secret_store.h"
#include "tests/testkit/testkit.h"

namespace app::commands {
namespace {

using nlohmann::json;

class ProviderCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::db::Database::open(dir.path() / "store.db");
    ASSERT_TRUE(opened) << opened.error();
    store = std::move(*opened);
  }
  void serve(polish::model_providers::BundledMaker maker) {
    dispatcher::Handlers handlers;
    add_provider_handlers(handlers, {store, secrets, [] { return std::string(); },
                                     [this](std::string_view event, const json&) { events.emplace_back(event); },
                                     std::move(maker)});
    page.emplace(loop.shell, rt, std::move(handlers));
  }

  testkit::TempDir dir;
  std::shared_ptr<storage::db::Database> store;
  std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
  std::vector<std::string> events;
  fixtures::MainLoop loop;
  runtime::Runtime rt{{1, 1}};
  std::optional<dispatcher::Dispatcher> page;
};

TEST_F(ProviderCommandsTest, AProviderThatAnswersNothingIsAResultButADeadWorkerIsOnePlainSentence) {
  // No polish model installed: the test runs and reports the provider did not answer.
  serve([](std::string_view, std::chrono::milliseconds) { return nullptr; });
  auto r = fixtures::call_page(*page, "test_model_provider", {{"providerId", ""}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value["providerId"], "bundled");
  EXPECT_EQ(r.value["ok"], false);

  // The worker itself fails: the page gets the fixed sentence, the log the cause.
  serve([](std::string_view, std::chrono::milliseconds) -> std::unique_ptr<polish::model_providers::BundledProvider> {
    throw std::runtime_error("sidecar table corrupt");
  });
  base::logging::ScopedCapture logs;
  r = fixtures::call_page(*page, "test_model_provider", {{"providerId", "bundled"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json("Test connection stopped unexpectedly."));
  EXPECT_TRUE(logs.contains("model_providers test join failed error=sidecar table corrupt"));
}

}  // namespace
}  // namespace app::commands

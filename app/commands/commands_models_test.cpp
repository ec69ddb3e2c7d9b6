#include "app/commands/commands_models.h"

#include <gtest/gtest.h>

#include "models/catalog.h"
#include "tests/testkit/recording_emitter.h"
#include "tests/testkit/testkit.h"
#include "transcription/fake_transcriber.h"
#include "transcription/transcription.h"

using namespace std::chrono_literals;

namespace app::commands {
namespace {

struct ModelCommands : ::testing::Test {
  std::shared_ptr<transcription::FakeScript> script = transcription::FakeScript::make();
  std::shared_ptr<app::AppState> state;
  testkit::events::RecordingEmitter emitter;
  std::vector<base::AppSettings> persisted;
  std::optional<std::string> persist_error;
  int disk_checks = 0;
  dispatcher::Handlers h;

  void SetUp() override {
    app::AppStateInit init;
    init.transcription = std::make_shared<transcription::TranscriptionManager>(
        transcription::TranscriptionManager::with_loader(script->loader(), 900s, 60s, 120s));
    state = std::make_shared<app::AppState>(std::move(init));
    ModelsContext ctx;
    ctx.state = state;
    ctx.emitter = &emitter;
    ctx.persist = [this](const base::AppSettings& s) -> std::expected<void, std::string> {
      if (persist_error) return std::unexpected(*persist_error);
      persisted.push_back(s);
      return {};
    };
    ctx.free_disk_bytes = [this](const std::filesystem::path&) -> std::optional<std::uint64_t> {
      ++disk_checks;
      return std::nullopt;
    };
    add_model_handlers(h, std::move(ctx));
  }

  dispatcher::Outcome call(const std::string& name, std::vector<dispatcher::Value> args = {}) {
    return h.at(name)(dispatcher::Args(std::move(args)));
  }
  const std::string& id(std::size_t i) { return models::catalog().models.at(i).id; }
};

TEST_F(ModelCommands, ListsMarkTheSelectedRows) {
  state->settings.with([&](base::AppSettings& s) {
    s.native_model = "whisper-small";
    s.polish_model = "  qwen2.5-1.5b-instruct-q4_k_m \n";
  });
  auto rows = *call("list_models");
  ASSERT_EQ(rows.size(), models::catalog().models.size());
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_FALSE(rows[0]["selected"].get<bool>());
  EXPECT_EQ(rows[3]["id"], "whisper-small");
  EXPECT_TRUE(rows[3]["selected"].get<bool>());
  EXPECT_EQ(rows[3]["sizeBytes"], 264'464'607u);
  EXPECT_EQ(rows[3]["filename"], "ggml-small-q8_0.bin");
  EXPECT_EQ(rows[3]["quant"], "Q8_0");
  EXPECT_EQ(rows[3]["recommendedRank"], 3);
  EXPECT_EQ(rows[7]["id"], "whisper-tiny");
  EXPECT_TRUE(rows[7]["recommendedRank"].is_null());
  EXPECT_EQ(rows[0]["architecture"], "moonshine");
  EXPECT_EQ(rows[0]["recommendedRank"], 1);
  EXPECT_EQ(rows[1]["architecture"], "parakeet");
  // The model installed with the program is available where it lies beside this test
  // program; every other one is served by the public hub.
  EXPECT_EQ(rows[0]["available"], rows[0]["downloaded"]);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_TRUE(rows[i]["available"].get<bool>()) << rows[i]["id"];
    EXPECT_FALSE(rows[i]["bundled"].get<bool>());
    EXPECT_TRUE(rows[i]["problem"].is_null()) << rows[i]["id"];
  }
  // The one installed with the program says what is wrong only when it cannot be used.
  EXPECT_TRUE(rows[0]["bundled"].get<bool>());
  if (rows[0]["downloaded"].get<bool>())
    EXPECT_TRUE(rows[0]["problem"].is_null());
  else
    EXPECT_EQ(rows[0]["problem"],
              "Moonshine Tiny comes with Murmel and is never downloaded; its file beside the program is missing or "
              "damaged. Reinstall Murmel to restore it.");

  auto polish = *call("list_polish_models");
  ASSERT_EQ(polish.size(), 1u);
  EXPECT_EQ(polish[0]["id"], "qwen2.5-1.5b-instruct-q4_k_m");
  EXPECT_TRUE(polish[0]["selected"].get<bool>());
  EXPECT_TRUE(polish[0]["available"].get<bool>());

  state->settings.with([&](base::AppSettings& s) { s.native_model = "x/not-in-catalog"; });
  const auto unselected = call("list_models");
  for (const auto& row : *unselected) EXPECT_FALSE(row["selected"].get<bool>());
}

TEST_F(ModelCommands, PolishModelNotOfferedIsRefusedBeforeAnyDiskOrNetworkWork) {
  auto r = call("download_polish_model", {std::string("qwen2.5-0.5b-instruct-q4_k_m")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "polish model 'qwen2.5-0.5b-instruct-q4_k_m' is in the catalog but is not offered for install");
  EXPECT_EQ(disk_checks, 0);
  EXPECT_TRUE(emitter.events().empty());
  EXPECT_EQ(call("download_polish_model", {std::string("nope")}).error(), "unknown polish model 'nope'");
  // A download's failure carries its own code, so the pages show its sentence.
  EXPECT_EQ(call("download_model", {std::string("nope")}).error(),
            (dispatcher::CommandError{"download_failed", "unknown catalog model 'nope'"}.to_json()));
  EXPECT_EQ(call("select_model", {std::string("nope")}).error(), "unknown catalog model 'nope'");
  EXPECT_EQ(call("delete_model", {std::string("nope")}).error(), "unknown catalog model 'nope'");
}

TEST_F(ModelCommands, TheModelInstalledWithTheProgramIsNotDeleted) {
  EXPECT_EQ(call("delete_model", {id(0)}).error(),
            "Moonshine Tiny comes with Murmel and is not deleted: it is part of the installation");
  EXPECT_TRUE(emitter.events().empty());
}

TEST_F(ModelCommands, SelectPersistsEmitsAndUnloadsAnotherResidentModel) {
  testkit::TempDir dir;
  testkit::write_text(dir / "m.gguf", "weights");
  ASSERT_TRUE(state->transcription->load(id(0), dir / "m.gguf"));

  ASSERT_TRUE(call("select_model", {id(0)}));  // the resident one stays
  EXPECT_EQ(state->transcription->status().model_id, id(0));

  ASSERT_TRUE(call("select_model", {id(2)}));  // not downloaded: still selected
  EXPECT_EQ(state->settings.get().native_model, id(2));
  ASSERT_FALSE(persisted.empty());
  EXPECT_EQ(persisted.back().native_model, id(2));
  ASSERT_EQ(emitter.named("settings").size(), 2u);
  EXPECT_EQ(emitter.named("settings").back()["nativeModel"], id(2));
  EXPECT_FALSE(state->transcription->status().model_id);
}

TEST_F(ModelCommands, FailedPersistLeavesTheRunningSettingsUnchanged) {
  state->settings.with([&](base::AppSettings& s) {
    s.native_model = id(0);
    s.polish_model = "qwen2.5-1.5b-instruct-q4_k_m";
  });
  persist_error = "write settings.json: disk full";
  EXPECT_EQ(call("select_model", {id(1)}).error(), "write settings.json: disk full");
  EXPECT_EQ(call("clear_polish_model").error(), "write settings.json: disk full");
  EXPECT_EQ(state->settings.get().native_model, id(0));
  EXPECT_EQ(state->settings.get().polish_model, "qwen2.5-1.5b-instruct-q4_k_m");
  EXPECT_TRUE(emitter.events().empty());

  persist_error.reset();
  ASSERT_TRUE(call("clear_polish_model"));
  EXPECT_EQ(state->settings.get().polish_model, "");
  EXPECT_EQ(emitter.named("settings").back()["polishModel"], "");
  const auto after = call("list_polish_models");
  for (const auto& row : *after) EXPECT_FALSE(row["selected"].get<bool>());
}

}  // namespace
}  // namespace app::commands

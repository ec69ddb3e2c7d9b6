#include "app/commands/commands_vocab.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/commands/page_call_testutil.h"
#include "app/main_loop_rig.h"
#include "app/runtime.h"
#include "dictation/zuzez_prefs.h"
#include "models/catalog.h"
#include "models/model_files.h"
#include "polish/polish_pool.h"
#include "polish/polish_stage.h"
#include "storage/history.h"
#include "tests/testkit/testkit.h"

namespace app::commands {
namespace {

using nlohmann::json;

std::string words(std::size_t n, const std::string& word = "word") {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i ? " " : "") + word;
  return s;
}

class VocabCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::db::Database::open(dir / "store.db");
    ASSERT_TRUE(opened) << opened.error();
    store = std::move(*opened);
    serve(std::make_shared<polish::SidecarPolishService>());
  }
  // (Re)binds the commands with the polish service that derives voice preferences.
  void serve(std::shared_ptr<polish::PolishService> polish) {
    page.reset();
    dispatcher::Handlers handlers;
    add_vocab_handlers(handlers, {store, [this] { return polish_model; }, std::move(polish)});
    page.emplace(loop.shell, rt, std::move(handlers));
  }

  dispatcher::Reply call(std::string command, json args = json::object()) {
    return fixtures::call_page(*page, std::move(command), std::move(args));
  }
  json ok(std::string command, json args = json::object()) {
    auto r = call(command, std::move(args));
    EXPECT_TRUE(r.ok) << command << ": " << r.value;
    return r.value;
  }
  void rejected(std::string command, json args, const std::string& text) {
    auto r = call(command, std::move(args));
    EXPECT_FALSE(r.ok) << command;
    EXPECT_EQ(r.value, json(text)) << command;
  }

  testkit::TempDir dir;
  std::shared_ptr<storage::db::Database> store;
  std::string polish_model;  // the setting, as the command reads it
  polish::Pool sidecars;      // outlives the commands, whose clients use it
  fixtures::MainLoop loop;
  runtime::Runtime rt{{1, 1}};
  std::optional<dispatcher::Dispatcher> page;
};

TEST_F(VocabCommandsTest, DictionaryTermsAndTheirRefusals) {
  auto entry = ok("add_dictionary_term", {{"term", " Torvane "}, {"preferred", nullptr}});
  EXPECT_EQ(entry["term"], "Torvane");
  EXPECT_TRUE(entry["preferred"].is_null());
  auto again = ok("add_dictionary_term", {{"term", "torvane"}, {"preferred", "Torvane Ltd"}});
  EXPECT_EQ(again["id"], entry["id"]);  // the stored row, which later edits can reach
  EXPECT_EQ(ok("set_dictionary_starred", {{"id", again["id"]}, {"starred", true}}), json(nullptr));
  EXPECT_EQ(ok("update_dictionary_term", {{"id", again["id"]}, {"term", "Torvane"}}), json(nullptr));

  auto listed = ok("list_dictionary");
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0]["term"], "Torvane");
  EXPECT_EQ(listed[0]["starred"], true);

  rejected("add_dictionary_term", {{"term", "   "}}, "empty term");
  rejected("update_dictionary_term", {{"id", "nope"}, {"term", "x"}}, "no such dictionary term");
  rejected("set_dictionary_starred", {{"id", "nope"}, {"starred", false}}, "no such dictionary term");
  EXPECT_EQ(ok("delete_dictionary_term", {{"id", "nope"}}), json(nullptr));
  EXPECT_EQ(ok("delete_dictionary_term", {{"id", again["id"]}}), json(nullptr));
}

TEST_F(VocabCommandsTest, ACorrectionRepliesWithItsCountAndFeedsTheSuggestions) {
  auto e = storage::db::insert_transcript(*store, "ask jason about the deploy", "native", 0, std::nullopt, 0, 0);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(ok("correct_transcript", {{"id", e->id}, {"text", "ask Jayson about the deploy"}}), json(1));

  auto suggestions = ok("list_dict_candidates");
  ASSERT_EQ(suggestions.size(), 1u);
  EXPECT_EQ(suggestions[0]["term"], "Jayson");
  EXPECT_EQ(suggestions[0]["wrong"], "jason");
  auto promoted = ok("promote_dict_candidate", {{"id", suggestions[0]["id"]}});
  EXPECT_EQ(promoted["term"], "jason");
  EXPECT_EQ(promoted["preferred"], "Jayson");
  EXPECT_EQ(ok("list_dict_candidates"), json::array());
  rejected("promote_dict_candidate", {{"id", suggestions[0]["id"]}}, "Query returned no rows");
  EXPECT_EQ(ok("dismiss_dict_candidate", {{"id", "nope"}}), json(nullptr));

  // A long edit is saved but teaches nothing.
  auto longer = storage::db::insert_transcript(*store, words(801), "native", 0, std::nullopt, 0, 0);
  ASSERT_TRUE(longer);
  EXPECT_EQ(ok("correct_transcript", {{"id", longer->id}, {"text", words(800) + " Jayson"}}), json(0));
  rejected("correct_transcript", {{"id", e->id}, {"text", "  "}}, "empty correction");
  rejected("correct_transcript", {{"id", "nope"}, {"text", "x"}}, "Query returned no rows");
}

TEST_F(VocabCommandsTest, SnippetsKeepOneRowPerTriggerIgnoringCase) {
  auto first = ok("add_snippet", {{"trigger", " brb "}, {"expansion", "be right back"}});
  EXPECT_EQ(first["trigger"], "brb");
  EXPECT_EQ(ok("set_snippet_enabled", {{"id", first["id"]}, {"enabled", false}}), json(nullptr));
  auto second = ok("add_snippet", {{"trigger", "BRB"}, {"expansion", "back soon"}});
  EXPECT_EQ(second["id"], first["id"]);

  auto listed = ok("list_snippets");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["trigger"], "brb");
  EXPECT_EQ(listed[0]["expansion"], "back soon");
  EXPECT_EQ(listed[0]["enabled"], true);

  rejected("add_snippet", {{"trigger", " "}, {"expansion", " "}}, "empty trigger");
  rejected("update_snippet", {{"id", first["id"]}, {"trigger", "brb"}, {"expansion", "\n"}}, "empty expansion");
  rejected("set_snippet_enabled", {{"id", "nope"}, {"enabled", true}}, "no such snippet");
  EXPECT_EQ(ok("update_snippet", {{"id", first["id"]}, {"trigger", "BRB"}, {"expansion", "x"}}), json(nullptr));
  EXPECT_EQ(ok("delete_snippet", {{"id", first["id"]}}), json(nullptr));
  EXPECT_EQ(ok("list_snippets"), json::array());
}

TEST_F(VocabCommandsTest, WritingContextEditsReplyWithTheWholeContext) {
  auto view = ok("add_writing_sample", {{"body", words(25)}});
  ASSERT_EQ(view["writingSamples"].size(), 1u);
  EXPECT_EQ(view["writingSamples"][0]["words"], 25);
  EXPECT_EQ(view["writingSamples"][0]["inUse"], true);
  EXPECT_EQ(view["maxRulesWords"], 80);

  view = ok("set_custom_rules", {{"rules", " Prefer short sentences. "}});
  EXPECT_EQ(view["customRules"], "Prefer short sentences.");
  EXPECT_EQ(view["writingSamples"].size(), 1u);
  rejected("set_custom_rules", {{"rules", words(81)}}, "Custom rules are 81 words; keep them under 80.");
  EXPECT_EQ(ok("get_user_context")["customRules"], "Prefer short sentences.");
  EXPECT_EQ(ok("set_custom_rules", {{"rules", "  "}})["customRules"], "");

  rejected("add_writing_sample", {{"body", words(19)}},
           "A writing sample needs at least 20 words \u2014 paste a whole email or message you wrote.");
  view = ok("delete_writing_sample", {{"id", view["writingSamples"][0]["id"]}});
  EXPECT_EQ(view["writingSamples"], json::array());
}

TEST_F(VocabCommandsTest, VoicePreferencesAreAppliedAndRetractedOnce) {
  auto proposed = dictation::zuzez_prefs::add_zuzez_preference(*store, "never use exclamation marks in email",
                                                               {"mode: Email", "Never use exclamation marks."});
  ASSERT_TRUE(proposed) << proposed.error().text();
  auto listed = ok("list_zuzez_preferences");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["filter"], "mode:email");
  EXPECT_EQ(listed[0]["active"], false);

  auto applied = ok("apply_zuzez_preference", {{"id", proposed->id}});
  EXPECT_EQ(applied["active"], true);
  EXPECT_TRUE(applied["appliedAt"].is_string());
  rejected("apply_zuzez_preference", {{"id", proposed->id}}, "That rule can't be changed from its current state.");
  auto retracted = ok("retract_zuzez_preference", {{"id", proposed->id}});
  EXPECT_EQ(retracted["active"], false);
  EXPECT_TRUE(retracted["retractedAt"].is_string());
  rejected("retract_zuzez_preference", {{"id", proposed->id}}, "That rule can't be changed from its current state.");
  rejected("apply_zuzez_preference", {{"id", "nope"}}, "That rule can't be changed from its current state.");
}

constexpr const char* kNoModel =
    "Rules are understood on this computer by the polish model. Install one in Settings \u2192 Dictation first.";

TEST_F(VocabCommandsTest, DerivingWithoutAnInstalledPolishModelStoresNothing) {
  const auto& catalog_model = models::catalog().polish_models.at(0);
  ASSERT_FALSE(models::is_polish_downloaded(catalog_model));
  for (const std::string& model : std::vector<std::string>{"", "  ", "not-a-model", catalog_model.id}) {
    polish_model = model;
    rejected("derive_zuzez_preference", {{"spoken", "never use exclamation marks in email"}}, kNoModel);
    rejected("derive_zuzez_preference", {{"spoken", words(81, "rule")}}, kNoModel);  // before the length check
    rejected("derive_zuzez_preference", {{"spoken", " "}}, kNoModel);
  }
  EXPECT_EQ(ok("list_zuzez_preferences"), json::array());
  auto wrong = call("derive_zuzez_preference", {{"spoken", 7}});
  EXPECT_FALSE(wrong.ok);
}

// The installed model is the scripted stand-in for the sidecar, run as a child process
// by a pool of the test's own.
class SidecarService final : public polish::PolishService {
 public:
  explicit SidecarService(polish::Pool& pool, std::filesystem::path script) : pool_(pool), script_(std::move(script)) {}
  std::expected<std::string, std::string> polish_llm_result(std::string_view, platform::focus::DictationMode,
                                                            const polish::PolishConfig&) override {
    return std::unexpected(std::string("unused"));
  }
  std::shared_ptr<polish::PolishClient> installed_client(const polish::PolishConfig& config) override {
    if (config.model != "fake-polish") return nullptr;
    return std::make_shared<polish::SidecarClient>(script_, pool_);
  }
  polish::PolishOutcome polish_stage_chunked(std::string_view, platform::focus::DictationMode,
                                             const polish::PolishConfig&, polish::PolishClient&) override {
    return {};
  }
  void log_skip_counts() override {}

 private:
  polish::Pool& pool_;
  std::filesystem::path script_;
};

// The request lines the scripted sidecar has read.
std::vector<json> sent_requests(const std::filesystem::path& record) {
  std::vector<json> out;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

TEST_F(VocabCommandsTest, DerivingThroughTheSidecarAnswersTheStoredProposal) {
  const auto script = dir / "model.json";
  const auto record = dir / "requests.jsonl";
  // It loads slowly enough that the first request is surely turned away.
  std::ofstream(script) << json{{"ready_after_ms", 300},
                                {"reply", R"({"filter":"mode:email","rule":"Never use exclamation marks."})"},
                                {"record", record.string()}}
                               .dump();
  sidecars.set_spawner([](const std::filesystem::path& model) {
    return polish::SidecarCommand{std::filesystem::path(MURMEL_BINARY_DIR) / "polish" / "fake_polish_sidecar",
                                  {"--model", model.string()}};
  });
  serve(std::make_shared<SidecarService>(sidecars, script));
  polish_model = "fake-polish";
  const json said = {{"spoken", "  Never use exclamation marks in email "}};

  rejected("derive_zuzez_preference", said,
           "The polish model couldn't read that rule (no_sidecar). Nothing was saved \u2014 try again.");
  EXPECT_EQ(ok("list_zuzez_preferences"), json::array());
  ASSERT_TRUE(testkit::eventually([&] { return sidecars.ready_line_seen(); }));

  auto row = ok("derive_zuzez_preference", said);
  EXPECT_EQ(row["spoken"], "Never use exclamation marks in email");
  EXPECT_EQ(row["filter"], "mode:email");
  EXPECT_EQ(row["rule"], "Never use exclamation marks.");
  EXPECT_EQ(row["active"], false);
  EXPECT_TRUE(row["appliedAt"].is_null());
  auto listed = ok("list_zuzez_preferences");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], row);

  auto sent = sent_requests(record);
  ASSERT_EQ(sent.size(), 1u);  // the turned-away request never reached it
  EXPECT_EQ(sent[0]["kind"], "derive_preference");
  EXPECT_EQ(sent[0]["text"], "Never use exclamation marks in email");
  EXPECT_EQ(sent[0]["deadline_ms"], 15000);
  EXPECT_EQ(sent[0]["grammar"], std::string(dictation::zuzez_prefs::kRuleGrammar));

  // With the model there, overlong and empty text are refused without asking it.
  rejected("derive_zuzez_preference", {{"spoken", std::string(401, 'x')}},
           "That's longer than one rule. Say one rule at a time.");
  rejected("derive_zuzez_preference", {{"spoken", "\n"}},
           "Say or type a rule first, like \u201cnever use exclamation marks in email\u201d.");
  EXPECT_EQ(sent_requests(record).size(), 1u);
}

}  // namespace
}  // namespace app::commands

#include "dictation/zuzez_derive.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "storage/store_testutil.h"

namespace dictation::zuzez_prefs {
namespace {

using Kind = PreferenceError::Kind;
using polish::polish_protocol::PolishRequest;

// Answers from a script and keeps every request it was sent.
class ScriptedClient final : public polish::PolishClient {
 public:
  std::expected<std::string, std::string> answer = std::string(R"({"filter":"*","rule":"Keep it short."})");
  bool throws = false;
  std::vector<PolishRequest> requests;

  std::expected<std::string, std::string> rewrite(const PolishRequest& request) override {
    requests.push_back(request);
    if (throws) throw std::runtime_error("model crashed");
    return answer;
  }
};

// Hands out its client only for the model id it was given.
class OneModelService final : public polish::PolishService {
 public:
  std::string installed;  // blank: none
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  std::vector<std::string> asked;

  std::expected<std::string, std::string> polish_llm_result(std::string_view, platform::focus::DictationMode,
                                                            const polish::PolishConfig&) override {
    return std::unexpected(std::string("unused"));
  }
  std::shared_ptr<polish::PolishClient> installed_client(const polish::PolishConfig& config) override {
    asked.push_back(config.model);
    if (installed.empty() || config.model != installed) return nullptr;
    return client;
  }
  polish::PolishOutcome polish_stage_chunked(std::string_view, platform::focus::DictationMode,
                                             const polish::PolishConfig&, polish::PolishClient&) override {
    return {};
  }
  void log_skip_counts() override {}
};

TEST(DeriveWith, SendsOneDerivePreferenceRequestWithTheGrammar) {
  ScriptedClient client;
  client.answer = R"({"filter":"mode:email","rule":"Never use exclamation marks."})";
  auto derived = derive_with("  Never use exclamation marks in email \n", client, 4321);
  ASSERT_TRUE(derived) << derived.error().text();
  EXPECT_EQ(*derived, (DerivedPreference{"mode:email", "Never use exclamation marks."}));

  ASSERT_EQ(client.requests.size(), 1u);
  const auto r = client.requests[0];
  EXPECT_EQ(r.kind, "derive_preference");
  EXPECT_EQ(r.text, "Never use exclamation marks in email");
  EXPECT_EQ(r.deadline_ms, 4321u);
  ASSERT_TRUE(r.grammar);
  EXPECT_EQ(*r.grammar, kRuleGrammar);
  EXPECT_EQ(r.grammar->size(), 370u);
  EXPECT_EQ(r.max_out, polish::polish_protocol::kDerivePreferenceMaxOut);

  // The ids come from the counter dictation polish uses too, so they never repeat.
  const auto between = polish::polish_protocol::next_polish_request_id();
  ASSERT_TRUE(derive_with("never use exclamation marks in email", client, 10));
  EXPECT_LT(r.id, between);
  EXPECT_GT(client.requests[1].id, between);
}

TEST(DeriveWith, RefusesEmptyAndOverlongTextWithoutAskingTheModel) {
  struct Case {
    std::string spoken;
    std::optional<Kind> refused;  // none: the model is asked
  };
  const Case cases[] = {
      {" \n\t", Kind::Empty},
      {"", Kind::Empty},
      {"keep it short " + std::string(386, 'x'), std::nullopt},  // 400 characters
      {"keep it short " + std::string(387, 'x'), Kind::TooLong},
      {"  keep it short " + std::string(386, 'x') + "  ", std::nullopt},  // trimmed first
      {"keep it short " + [] {
         std::string s;
         for (int i = 0; i < 386; ++i) s += "\u00e9";
         return s;
       }(),
       std::nullopt},  // characters, not bytes
  };
  for (const auto& c : cases) {
    ScriptedClient client;
    auto derived = derive_with(c.spoken, client, 1000);
    if (c.refused) {
      ASSERT_FALSE(derived);
      EXPECT_EQ(derived.error(), (PreferenceError{*c.refused, {}}));
      EXPECT_TRUE(client.requests.empty());
    } else {
      EXPECT_EQ(client.requests.size(), 1u) << c.spoken.size();
    }
  }
}

TEST(DeriveWith, ModelFailuresAreNamed) {
  for (const std::string kind : {"client_deadline", "no_sidecar", "protocol", "max_out"}) {
    ScriptedClient client;
    client.answer = std::unexpected(kind);
    EXPECT_EQ(derive_with("no emoji in chat", client, 1000).error(), (PreferenceError{Kind::ModelFailed, kind}));
  }
  ScriptedClient throwing;
  throwing.throws = true;
  const auto panic = derive_with("no emoji in chat", throwing, 1000);
  EXPECT_EQ(panic.error(), (PreferenceError{Kind::ModelFailed, "client_panic"}));
  EXPECT_EQ(panic.error().text(), "The polish model couldn't read that rule (client_panic). Nothing was saved \u2014 try again.");

  ScriptedClient refusing;
  refusing.answer = R"({"error":"unclear"})";
  EXPECT_EQ(derive_with(" be nicer ", refusing, 1000).error(), (PreferenceError{Kind::Unclear, "be nicer"}));
}

class ProposeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = storage::db::testing::open_ok(dir / "store.db");
    ASSERT_TRUE(store);
  }
  std::int64_t rows() { return storage::db::testing::scalar_on(*store, "SELECT COUNT(*) FROM zuzez_preferences"); }

  testkit::TempDir dir;
  std::shared_ptr<storage::db::Database> store;
};

TEST_F(ProposeTest, StoresTheDerivedRuleInactive) {
  ScriptedClient client;
  client.answer = R"(Here: {"filter":"mode:Email","rule":"Never use exclamation marks."})";
  auto p = propose(*store, " Never use exclamation marks in email ", client, 1000);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->spoken, "Never use exclamation marks in email");
  EXPECT_EQ(p->filter, "mode:email");
  EXPECT_EQ(p->rule, "Never use exclamation marks.");
  EXPECT_FALSE(p->active);
  EXPECT_FALSE(p->applied_at);
  auto listed = list_zuzez_preferences(*store);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0), *p);
}

TEST_F(ProposeTest, StoresNothingOnAnyFailure) {
  struct Case {
    const char* name;
    std::string spoken;
    std::expected<std::string, std::string> answer;
    Kind kind;
  };
  const Case cases[] = {
      {"empty", "  ", "{}", Kind::Empty},
      {"too long", "keep it short " + std::string(400, 'x'), "{}", Kind::TooLong},
      {"model failed", "no emoji in chat", std::unexpected(std::string("client_deadline")), Kind::ModelFailed},
      {"refused", "no emoji in chat", R"({"error":"unclear"})", Kind::Unclear},
      {"invented", "no emoji in chat", R"({"filter":"*","rule":"Be formal always."})", Kind::Unclear},
      {"bad filter", "no emoji in chat", R"({"filter":"app:slack","rule":"No emoji."})", Kind::BadFilter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedClient client;
    client.answer = c.answer;
    auto p = propose(*store, c.spoken, client, 1000);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind, c.kind);
  }
  EXPECT_EQ(rows(), 0);

  // A store that cannot take the row says so, and still holds nothing.
  ASSERT_TRUE(storage::db::testing::exec_on(*store, "ALTER TABLE zuzez_preferences RENAME TO gone"));
  ScriptedClient client;
  client.answer = R"({"filter":"*","rule":"No emoji."})";
  EXPECT_EQ(propose(*store, "no emoji in chat", client, 1000).error().kind, Kind::Storage);
}

TEST_F(ProposeTest, InstalledModelIsAskedForFirst) {
  OneModelService service;
  const std::string too_long = "keep it short " + std::string(400, 'x');

  // No model: NoModel, before the text is judged and without any request.
  for (const std::string& spoken : {std::string("no emoji in chat"), too_long, std::string(" ")})
    EXPECT_EQ(propose_installed(*store, "", spoken, service).error(), (PreferenceError{Kind::NoModel, {}}));
  EXPECT_TRUE(service.client->requests.empty());

  service.installed = "small-polish";
  EXPECT_EQ(propose_installed(*store, "small-polish", too_long, service).error(), (PreferenceError{Kind::TooLong, {}}));
  EXPECT_TRUE(service.client->requests.empty());

  service.client->answer = R"({"filter":"mode:chat","rule":"No emoji in chat."})";
  auto p = propose_installed(*store, "small-polish", "no emoji in chat", service);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->filter, "mode:chat");
  ASSERT_EQ(service.client->requests.size(), 1u);
  EXPECT_EQ(service.client->requests[0].deadline_ms, kDeriveDeadlineMs);
  EXPECT_EQ(rows(), 1);
}

}  // namespace
}  // namespace dictation::zuzez_prefs

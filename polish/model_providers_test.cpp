#include "polish/model_providers.h"

#include <gtest/gtest.h>

#include "base/logging.h"
#include "platform/fake_secret_store.h"
#include "polish/keychain.h"
#include "polish/loopback_server_testutil.h"
#include "tests/testkit/testkit.h"

namespace {

using namespace polish::model_providers;
using polish::notes_testing::LoopbackServer;
using json = nlohmann::json;

struct Fixture : ::testing::Test {
  testkit::TempDir dir;
  std::shared_ptr<storage::db::Database> db = *storage::db::Database::open(dir.path() / "murmel.db");
  platform::MemorySecretStore secrets;
  polish::http_client::ClientCache cache;
  std::vector<std::pair<std::string, json>> events;

  void store(const std::string& providers) { ASSERT_TRUE(db->setting_set(kProvidersKey, providers)); }
  std::string provider(const std::string& id, const std::string& base, const std::string& model = "m") {
    return json{{"id", id}, {"kind", "open_ai_compatible"}, {"label", id}, {"baseUrl", base}, {"model", model}}.dump();
  }
  std::expected<TestResult, ProviderError> test(std::string_view id, BundledMaker maker = make_bundled_provider) {
    return run_test(*db, secrets, cache, id, "", maker,
                    [&](std::string_view e, const json& p) { events.emplace_back(std::string(e), p); });
  }
};

TEST_F(Fixture, NothingStoredListsOnlyTheBuiltInProvider) {
  const auto v = list_view(*db, secrets);
  ASSERT_EQ(v["providers"].size(), 1u);
  const auto& b = v["providers"][0];
  EXPECT_EQ(b["id"], "bundled");
  EXPECT_EQ(b["label"], "Bundled model (on this computer)");
  EXPECT_EQ(b["leavesLabel"], "No");
  EXPECT_EQ(b["deletable"], false);
  EXPECT_EQ(v["notesProvider"], "");
  EXPECT_EQ(v["polishProvider"], "");
  EXPECT_EQ(v["wiredKinds"], nlohmann::ordered_json::array({"bundled"}));
  EXPECT_TRUE(v["activeLeaves"].empty());
}

TEST_F(Fixture, UnreadableStoredListsLeaveOnlyTheBuiltInProvider) {
  const std::string cases[] = {
      R"([{"id":"a","kind":"open_ai_compatible"}])",                      // no label
      R"([{"id":"a","id":"b","kind":"open_ai_compatible","label":"x"}])",  // repeated key
      R"([{"id":"a","kind":"other","label":"x"}])",
      R"({"id":"a"})",
      R"([] trailing)",
  };
  for (const auto& c : cases) {
    store(c);
    base::logging::ScopedCapture log;
    EXPECT_EQ(load(*db).providers.size(), 1u) << c;
    EXPECT_TRUE(log.contains("model_providers load malformed key=model_providers_v1 error=")) << c;
  }
}

TEST_F(Fixture, LoadDropsReservedAndRepeatedEntriesAndFillsDefaults) {
  store("[" + provider("bundled", "http://x") + "," +
        R"({"id":"k","kind":"bundled","label":"k"},{"id":"a","kind":"open_ai_compatible","label":"A"},)" +
        provider("a", "http://second") + "]");
  const auto s = load(*db);
  ASSERT_EQ(s.providers.size(), 2u);
  EXPECT_EQ(s.providers[0], ProviderConfig::bundled());
  EXPECT_EQ(s.providers[1].label, "A");
  EXPECT_EQ(s.providers[1].base_url, "");
  EXPECT_EQ(s.providers[1].context_tokens, 4096u);
  EXPECT_EQ(s.providers[1].timeout_s, 60u);
}

TEST(ModelProviders, WhereRequestsGo) {
  struct Case { std::string base, model; std::optional<std::string> leaves; };
  const Case cases[] = {
      {"http://[::1]:11434", "llama3", std::nullopt},
      {"http://[::1]:11434", "gpt-oss:120b:cloud", std::string(kOllamaCloudHost)},
      {"http://LOCALHOST:1234/v1", "x-cloud", std::string(kOllamaCloudHost)},
      {"http://127.8.0.1/v1", "m", std::nullopt},
      {"https://api.example.com/v1", "m", "api.example.com"},
      {"/v1", "m", "an unknown host"},
  };
  for (const auto& c : cases) {
    ProviderConfig p{"p", ProviderKind::OpenAiCompatible, "P", c.base, c.model};
    EXPECT_EQ(leaves_this_mac(p), c.leaves) << c.base << " " << c.model;
  }
  platform::MemorySecretStore secrets;
  ProviderConfig hostless{"p", ProviderKind::OpenAiCompatible, "P", "nowhere", "m"};
  EXPECT_EQ(view_of(hostless, secrets)["leavesLabel"], "Yes — an unknown host");
  EXPECT_FALSE(is_loopback_host("128.0.0.1"));
  EXPECT_TRUE(is_loopback_host(" [::1] "));
}

TEST_F(Fixture, ChoicesAndDeletion) {
  store("[" + provider("lab", "https://api.example.com/v1") + "]");
  ASSERT_TRUE(secrets.set(polish::keychain::account_for("lab", "api.example.com"), "sk-live-9876"));
  ASSERT_TRUE(set_task_provider(*db, Task::Notes, " lab "));
  EXPECT_EQ(db->setting_get(kNotesKey), "lab");
  auto v = list_view(*db, secrets);
  EXPECT_EQ(v["providers"][1]["keyHint"], "9876");
  EXPECT_EQ(v["activeLeaves"], nlohmann::ordered_json::parse(R"([{"task":"notes","host":"api.example.com"}])"));

  EXPECT_EQ(set_task_provider(*db, Task::Notes, "x").error().plain(), "no provider named x");
  EXPECT_EQ(db->setting_get(kNotesKey), "lab");
  ASSERT_TRUE(set_task_provider(*db, Task::Polish, "bundled"));
  EXPECT_EQ(db->setting_get(kPolishKey), "");

  EXPECT_EQ(delete_provider(*db, secrets, " ").error().plain(), "the bundled model cannot be deleted");
  EXPECT_EQ(delete_provider(*db, secrets, "x").error().plain(), "no provider named x");
  secrets.fail_with("Murmel could not delete the key from your keyring (status 2).");
  EXPECT_EQ(delete_provider(*db, secrets, "lab").error().code(), "keychain");
  EXPECT_EQ(load(*db).providers.size(), 2u);
  secrets.fail_with(std::nullopt);
  ASSERT_TRUE(delete_provider(*db, secrets, "lab"));
  EXPECT_EQ(secrets.size(), 0u);
  EXPECT_EQ(load(*db).providers.size(), 1u);
  EXPECT_EQ(db->setting_get(kNotesKey), "");
}

TEST_F(Fixture, ConnectionTestSendsTheKeyOnlyOnTheWire) {
  LoopbackServer server;
  // The request body is read after routing, so the handler keeps it.
  std::string sent_body;
  server.server.Post("/v1/chat/completions", [&](const auto& req, auto& res) {
    sent_body = req.body;
    res.set_content(R"({"choices":[{"message":{"role":"assistant","content":")" + std::string(250, 'K') + R"("}}]})",
                    "application/json");
  });
  server.start();
  store("[" + provider("lab", server.url("/v1//")) + "]");
  ASSERT_TRUE(secrets.set(polish::keychain::account_for("lab", "127.0.0.1"), "sk-test-abcd1234"));
  base::logging::ScopedCapture log;
  auto r = test("lab");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->key_hint, "1234");
  EXPECT_EQ(r->reply->size(), 200u);
  EXPECT_EQ(server.last_path, "/v1/chat/completions");
  EXPECT_EQ(server.last_auth, "Bearer sk-test-abcd1234");
  const auto sent = json::parse(sent_body);
  EXPECT_EQ(sent["max_tokens"], 10);
  EXPECT_EQ(sent["stream"], false);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second, (json{{"phase", "start"}, {"providerId", "lab"}}));
  EXPECT_EQ(events[1].second["phase"], "finish");
  EXPECT_EQ(events[1].second["ok"], true);
  EXPECT_TRUE(log.contains(fmt::format("host=127.0.0.1:{}", server.port())));
  for (const auto& rec : log.records()) EXPECT_EQ(rec.message.find("abcd1234"), std::string::npos) << rec.message;
  const auto dbfile = testkit::read_text(dir.path() / "murmel.db");
  EXPECT_EQ(dbfile.find("sk-test-abcd1234"), std::string::npos);
}

TEST_F(Fixture, ConnectionTestFailuresAreResultsNotErrors) {
  struct Case { int status; std::string location, body, want; };
  const Case cases[] = {
      {401, "", "", "the key was rejected (401)"},
      {404, "", "", "model m not found (404)"},
      {503, "", "", "server error (503)"},
      {302, "http://elsewhere.example/x", "", "redirected to elsewhere.example — not followed"},
      {200, "", R"({"choices":[{"message":{"content":7}}]})", "bad response"},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.server.Post("/chat/completions", [&](auto&, auto& res) {
      res.status = c.status;
      if (!c.location.empty()) res.set_header("Location", c.location);
      if (!c.body.empty()) res.set_content(c.body, "application/json");
    });
    server.start();
    cache.forget("lab");
    store("[" + provider("lab", server.url()) + "]");
    auto r = test("lab");
    ASSERT_TRUE(r) << c.status;
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->error, c.want);
    EXPECT_EQ(r->key_hint, "");
    EXPECT_EQ(server.seen.load(), 1);
    EXPECT_EQ(server.last_auth, "");
  }
}

TEST_F(Fixture, ConnectionTestThatCannotStart) {
  EXPECT_EQ(test("x").error().plain(), "no provider named x");
  store("[" + provider("nohost", "nowhere") + "]");
  EXPECT_EQ(test("nohost").error().plain(), "the address must be an http(s) URL");
  EXPECT_TRUE(events.empty());

  // Blank tests the built-in provider; without a polish model it answers not-downloaded.
  auto r = test(" ");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->error, ProviderError{ProviderError::Kind::NotInstalled}.plain());
  EXPECT_EQ(r->provider_id, "bundled");
}

struct ScriptedPolish final : polish::PolishClient {
  std::expected<std::string, std::string> answer;
  std::vector<polish::polish_protocol::PolishRequest> seen;
  std::expected<std::string, std::string> rewrite(const polish::polish_protocol::PolishRequest& r) override {
    seen.push_back(r);
    return answer;
  }
};

TEST(BundledProvider, MapsSidecarAnswers) {
  struct Case { std::expected<std::string, std::string> answer; std::string want; };
  const Case cases[] = {
      {std::string("OK"), "OK"},
      {std::unexpected(std::string("client_deadline")), "timed out — no answer within 10 s"},
      {std::unexpected(std::string("no_sidecar")), "the bundled model could not start"},
      {std::unexpected(std::string("protocol")), "bad response"},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<ScriptedPolish>();
    client->answer = c.answer;
    BundledProvider p(client, std::chrono::seconds(10));
    auto r = p.complete("sys", "Say OK.", 10, std::make_shared<std::atomic<bool>>(false));
    EXPECT_EQ(r ? *r : r.error().plain(), c.want);
    ASSERT_EQ(client->seen.size(), 1u);
    EXPECT_GE(client->seen[0].id, 1ull << 40);
  }
}

}  // namespace

#include "polish/model_providers.h"

#include <arpa/inet.h>

#include <set>

#include <fmt/format.h>
#include <unicode/unistr.h>

#include "base/diagnostics.h"
#include "base/json_fields.h"
#include "base/logging.h"
#include "base/text.h"
#include "models/catalog.h"
#include "models/model_files.h"
#include "polish/keychain.h"
#include "polish/polish_pool.h"
#include "polish/polish_protocol.h"

namespace polish::model_providers {

namespace {

constexpr std::string_view kTarget = "murmel::model_providers";

std::string_view debug_name(ProviderKind k) { return k == ProviderKind::Bundled ? "Bundled" : "OpenAiCompatible"; }

using json = nlohmann::json;

// A stored value: an object key written twice is an error, not a silent overwrite.
json parse_strict(std::string_view text) {
  std::vector<std::set<std::string>> seen;
  json::parser_callback_t cb = [&seen](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: seen.emplace_back(); break;
      case json::parse_event_t::object_end: if (!seen.empty()) seen.pop_back(); break;
      case json::parse_event_t::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) {
          throw std::runtime_error(fmt::format("duplicate key `{}`", parsed.get<std::string>()));
        }
        break;
      default: break;
    }
    return true;
  };
  return json::parse(text.begin(), text.end(), cb);
}

std::string text_field(const json& o, const char* key, bool required) {
  auto it = o.find(key);
  if (it == o.end()) {
    if (required) throw std::runtime_error(fmt::format("missing field `{}`", key));
    return {};
  }
  if (!it->is_string()) throw std::runtime_error(fmt::format("`{}` is not a string", key));
  return it->get<std::string>();
}

std::uint32_t u32_field(const json& o, const char* key, std::uint32_t fallback) {
  auto it = o.find(key);
  if (it == o.end()) return fallback;
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) {
    throw std::runtime_error(fmt::format("`{}` is not an unsigned 32-bit number", key));
  }
  return it->get<std::uint32_t>();
}

ProviderConfig config_from(const json& o) {
  if (!o.is_object()) throw std::runtime_error("a provider is not an object");
  ProviderConfig c;
  c.id = text_field(o, "id", true);
  const auto kind = text_field(o, "kind", true);
  if (kind == "bundled") c.kind = ProviderKind::Bundled;
  else if (kind == "open_ai_compatible") c.kind = ProviderKind::OpenAiCompatible;
  else throw std::runtime_error(fmt::format("unknown variant `{}`, expected `bundled` or `open_ai_compatible`", kind));
  c.label = text_field(o, "label", true);
  c.base_url = text_field(o, "baseUrl", false);
  c.model = text_field(o, "model", false);
  c.context_tokens = u32_field(o, "contextTokens", 4096);
  c.timeout_s = u32_field(o, "timeoutS", 60);
  return c;
}

const ProviderConfig* find(const ProviderSettings& s, std::string_view id) {
  for (const auto& p : s.providers) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::string first_chars(std::string_view text, int32_t n) {
  const auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (u.countChar32() <= n) return std::string(text);
  std::string out;
  u.tempSubString(0, u.moveIndex32(0, n)).toUTF8String(out);
  return out;
}

}  // namespace

std::string_view to_text(ProviderKind k) { return k == ProviderKind::Bundled ? "bundled" : "open_ai_compatible"; }
std::string_view to_text(Task t) { return t == Task::Notes ? "notes" : "polish"; }
std::optional<Task> task_from_text(std::string_view s) {
  if (s == "notes") return Task::Notes;
  if (s == "polish") return Task::Polish;
  return std::nullopt;
}

ProviderConfig ProviderConfig::bundled() {
  return ProviderConfig{"bundled", ProviderKind::Bundled, "Bundled model (on this computer)", "", "", 4096, 60};
}

nlohmann::ordered_json to_json(const ProviderConfig& c) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, c, id);
  j["kind"] = to_text(c.kind);
  MURMEL_JSON_FIELDS(j, c, label, base_url, model, context_tokens, timeout_s);
  return j;
}

std::string_view ProviderError::code() const {
  switch (kind) {
    case Kind::Unreachable: return "unreachable";
    case Kind::Timeout: return "timeout";
    case Kind::KeyRejected: return "key_rejected";
    case Kind::ModelNotFound: return "model_not_found";
    case Kind::RateLimited: return "rate_limited";
    case Kind::ServerError: return "server_error";
    case Kind::HttpStatus: return "http_status";
    case Kind::Redirected: return "redirected";
    case Kind::BadResponse: return "bad_response";
    case Kind::NotInstalled: return "not_installed";
    case Kind::BundledUnavailable: return "bundled_unavailable";
    case Kind::NotWired: return "not_wired";
    case Kind::Cancelled: return "cancelled";
    case Kind::UnknownProvider: return "unknown_provider";
    case Kind::CannotDeleteBundled: return "cannot_delete_bundled";
    case Kind::Invalid: return "invalid";
    case Kind::Keychain: return "keychain";
    case Kind::Storage: return "storage";
  }
  return "invalid";
}

std::string ProviderError::plain() const {
  switch (kind) {
    case Kind::Unreachable: return fmt::format("{} is unreachable", text);
    case Kind::Timeout: return fmt::format("timed out — no answer within {} s", number);
    case Kind::KeyRejected: return "the key was rejected (401)";
    case Kind::ModelNotFound: return fmt::format("model {} not found (404)", text);
    case Kind::RateLimited: return "rate limited (429) — try again shortly";
    case Kind::ServerError: return fmt::format("server error ({})", number);
    case Kind::HttpStatus: return fmt::format("the server answered {}", number);
    case Kind::Redirected: return fmt::format("redirected to {} — not followed", text);
    case Kind::BadResponse: return "bad response";
    case Kind::NotInstalled:
      return "the local polish model is not installed yet — install it under Settings → Advanced";
    case Kind::BundledUnavailable: return "the bundled model could not start";
    case Kind::NotWired: return "this kind of provider is not available in this version of Murmel";
    case Kind::Cancelled: return "cancelled";
    case Kind::UnknownProvider: return fmt::format("no provider named {}", text);
    case Kind::CannotDeleteBundled: return "the bundled model cannot be deleted";
    case Kind::Invalid:
    case Kind::Keychain: return text;
    case Kind::Storage: return fmt::format("settings could not be saved: {}", text);
  }
  return text;
}

ProviderError ProviderError::from_http(const http_client::HttpError& e, std::string_view model) {
  using K = Kind;
  if (auto* u = std::get_if<http_client::Unreachable>(&e.kind)) return {K::Unreachable, u->host};
  if (auto* t = std::get_if<http_client::Timeout>(&e.kind)) return {K::Timeout, "", t->seconds};
  if (auto* r = std::get_if<http_client::Redirected>(&e.kind)) return {K::Redirected, r->target};
  if (auto* b = std::get_if<http_client::BadRequest>(&e.kind)) return {K::Invalid, b->detail};
  if (auto* s = std::get_if<http_client::Status>(&e.kind)) {
    if (s->status == 401 || s->status == 403) return {K::KeyRejected};
    if (s->status == 404) return {K::ModelNotFound, std::string(model)};
    if (s->status == 429) return {K::RateLimited};
    if (s->status >= 500 && s->status <= 599) return {K::ServerError, "", s->status};
    return {K::HttpStatus, "", s->status};
  }
  return {K::BadResponse};
}

ProviderSettings load(storage::db::Database& db) {
  ProviderSettings s;
  if (auto stored = db.setting_get(kProvidersKey)) {
    try {
      const auto arr = parse_strict(*stored);
      if (!arr.is_array()) throw std::runtime_error("the stored list is not an array");
      std::set<std::string> ids;
      for (const auto& o : arr) {
        auto c = config_from(o);
        if (c.kind == ProviderKind::Bundled || c.id == "bundled" || !ids.insert(c.id).second) continue;
        s.providers.push_back(std::move(c));
      }
    } catch (const std::exception& e) {
      base::logging::warn(kTarget, "model_providers load malformed key={} error={}", kProvidersKey, e.what());
      s.providers.clear();
    }
  }
  s.providers.insert(s.providers.begin(), ProviderConfig::bundled());
  s.notes_provider = db.setting_get(kNotesKey).value_or("");
  s.polish_provider = db.setting_get(kPolishKey).value_or("");
  return s;
}

std::expected<void, ProviderError> save(storage::db::Database& db, const ProviderSettings& s) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& p : s.providers) {
    if (p.kind != ProviderKind::Bundled) arr.push_back(to_json(p));
  }
  for (auto [key, value] : {std::pair<std::string_view, std::string>{kProvidersKey, arr.dump()},
                            {kNotesKey, s.notes_provider},
                            {kPolishKey, s.polish_provider}}) {
    if (auto r = db.setting_set(key, value); !r) return std::unexpected(ProviderError{ProviderError::Kind::Storage, r.error()});
  }
  return {};
}

bool is_loopback_host(std::string_view host) {
  auto h = base::text::trim_ascii(host);
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  if (base::text::ascii_lower(h) == "localhost") return true;
  const std::string s(h);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(buf, buf + 16, one);
  }
  return false;
}

bool is_ollama_cloud_model(std::string_view model) {
  const auto m = base::text::ascii_lower(base::text::trim_ascii(model));
  return m.find("-cloud") != std::string::npos || m.find(":cloud") != std::string::npos;
}

std::optional<std::string> leaves_this_mac(const ProviderConfig& c) {
  if (c.kind == ProviderKind::Bundled) return std::nullopt;
  auto host = http_client::host_of(c.base_url);
  if (!host) return std::string("an unknown host");
  if (is_loopback_host(*host)) {
    if (is_ollama_cloud_model(c.model)) return std::string(kOllamaCloudHost);
    return std::nullopt;
  }
  return *host;
}

nlohmann::ordered_json view_of(const ProviderConfig& c, platform::SecretStore& secrets) {
  bool saved = false;
  std::string hint;
  if (c.kind == ProviderKind::OpenAiCompatible) {
    if (auto host = http_client::host_of(c.base_url)) {
      auto key = secrets.get(keychain::account_for(c.id, *host));
      if (!key) {
        base::logging::warn(kTarget, "model_providers key_read failed id={} error=\"{}\"", c.id, key.error());
      } else if (*key) {
        saved = true;
        hint = keychain::key_hint(**key);
      }
    }
  }
  auto j = to_json(c);
  const auto leaves = leaves_this_mac(c);
  j["leaves"] = leaves.has_value();
  j["leavesLabel"] = leaves ? fmt::format("Yes — {}", *leaves) : std::string("No");
  j["leavesHost"] = leaves ? nlohmann::ordered_json(*leaves) : nlohmann::ordered_json(nullptr);
  j["keySaved"] = saved;
  j["keyHint"] = hint;
  j["deletable"] = c.kind == ProviderKind::OpenAiCompatible;
  return j;
}

nlohmann::ordered_json list_view(storage::db::Database& db, platform::SecretStore& secrets) {
  const auto s = load(db);
  auto providers = nlohmann::ordered_json::array();
  for (const auto& p : s.providers) providers.push_back(view_of(p, secrets));
  auto leaves = nlohmann::ordered_json::array();
  for (auto [task, chosen] : {std::pair{Task::Notes, s.notes_provider}, std::pair{Task::Polish, s.polish_provider}}) {
    auto id = std::string(base::text::trim_ascii(chosen));
    if (id.empty()) id = "bundled";
    const auto* p = find(s, id);
    if (!p) p = &s.providers.front();
    if (auto host = leaves_this_mac(*p)) {
      nlohmann::ordered_json a;
      a["task"] = to_text(task);
      a["host"] = *host;
      leaves.push_back(std::move(a));
    }
  }
  nlohmann::ordered_json j;
  j["providers"] = std::move(providers);
  j["notesProvider"] = s.notes_provider;
  j["polishProvider"] = s.polish_provider;
  j["wiredKinds"] = nlohmann::ordered_json::array({"bundled"});
  j["activeLeaves"] = std::move(leaves);
  return j;
}

std::expected<void, ProviderError> set_task_provider(storage::db::Database& db, Task task, std::string_view id) {
  const auto s = load(db);
  const auto t = base::text::trim_ascii(id);
  std::string value;
  if (!t.empty() && t != "bundled") {
    if (!find(s, t)) return std::unexpected(ProviderError{ProviderError::Kind::UnknownProvider, std::string(t)});
    value = std::string(t);
  }
  if (auto r = db.setting_set(task == Task::Notes ? kNotesKey : kPolishKey, value); !r) {
    return std::unexpected(ProviderError{ProviderError::Kind::Storage, r.error()});
  }
  base::logging::info(kTarget, "model_providers pick task={} id={}", to_text(task), value.empty() ? "bundled" : value);
  return {};
}

std::expected<void, ProviderError> delete_provider(storage::db::Database& db, platform::SecretStore& secrets,
                                                   std::string_view id) {
  if (base::text::trim_ascii(id).empty() || id == "bundled")
    return std::unexpected(ProviderError{ProviderError::Kind::CannotDeleteBundled});
  auto s = load(db);
  const auto* p = find(s, id);
  if (!p) return std::unexpected(ProviderError{ProviderError::Kind::UnknownProvider, std::string(id)});
  if (p->kind == ProviderKind::OpenAiCompatible) {
    if (auto host = http_client::host_of(p->base_url)) {
      if (auto r = secrets.remove(keychain::account_for(p->id, *host)); !r) {
        return std::unexpected(ProviderError{ProviderError::Kind::Keychain, r.error()});
      }
    }
  }
  std::erase_if(s.providers, [&](const ProviderConfig& c) { return c.id == id; });
  if (s.notes_provider == id) s.notes_provider.clear();
  if (s.polish_provider == id) s.polish_provider.clear();
  if (auto r = save(db, s); !r) return r;
  base::logging::info(kTarget, "model_providers delete id={}", id);
  return {};
}

std::expected<std::string, ProviderError> read_reply(std::string_view body) {
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(ProviderError{ProviderError::Kind::BadResponse});
  const auto choices = j.find("choices");
  if (choices == j.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) {
    return std::unexpected(ProviderError{ProviderError::Kind::BadResponse});
  }
  const auto& first = (*choices)[0];
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return std::unexpected(ProviderError{ProviderError::Kind::BadResponse});
  const auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return std::unexpected(ProviderError{ProviderError::Kind::BadResponse});
  return content->get<std::string>();
}

std::expected<std::string, ProviderError> OpenAiCompatibleProvider::complete(std::string_view system,
                                                                             std::string_view user,
                                                                             std::uint32_t max_tokens,
                                                                             std::shared_ptr<std::atomic<bool>> cancel) {
  if (cancel && cancel->load()) return std::unexpected(ProviderError{ProviderError::Kind::Cancelled});
  // nlohmann's default object sorts its keys, as the servers' examples do.
  nlohmann::json body = {
      {"max_tokens", max_tokens},
      {"messages", nlohmann::json::array({{{"content", system}, {"role", "system"}},
                                          {{"content", user}, {"role", "user"}}})},
      {"model", config_.model},
      {"stream", false},
  };
  auto base = base::text::trim_ascii(config_.base_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  const auto url = std::string(base) + "/chat/completions";
  http_client::Headers headers;
  if (key_) headers.emplace_back("Authorization", "Bearer " + *key_);
  auto reply = http_client::post_json(client_, url, headers, body);
  if (!reply) return std::unexpected(ProviderError::from_http(reply.error(), config_.model));
  return read_reply(reply->body);
}

bool OpenAiCompatibleProvider::leaves_this_mac() const {
  return polish::model_providers::leaves_this_mac(config_).has_value();
}

std::uint64_t next_request_id() {
  static std::atomic<std::uint64_t> NEXT_REQUEST_ID{1ull << 40};
  return NEXT_REQUEST_ID.fetch_add(1);
}

std::expected<std::string, ProviderError> BundledProvider::complete(std::string_view, std::string_view user,
                                                                    std::uint32_t max_tokens,
                                                                    std::shared_ptr<std::atomic<bool>> cancel) {
  if (cancel && cancel->load()) return std::unexpected(ProviderError{ProviderError::Kind::Cancelled});
  if (!client_) return std::unexpected(ProviderError{ProviderError::Kind::NotInstalled});
  const auto request =
      polish_protocol::PolishRequest::polish(next_request_id(), "plain", "default", max_tokens,
                                             static_cast<std::uint64_t>(budget_.count()), std::string(user));
  auto r = client_->rewrite(request);
  if (r) return std::move(*r);
  if (r.error() == "client_deadline") {
    return std::unexpected(ProviderError{ProviderError::Kind::Timeout, "",
                                         static_cast<std::uint64_t>(budget_.count() / 1000)});
  }
  if (r.error() == "no_sidecar") return std::unexpected(ProviderError{ProviderError::Kind::BundledUnavailable});
  return std::unexpected(ProviderError{ProviderError::Kind::BadResponse});
}

std::unique_ptr<BundledProvider> make_bundled_provider(std::string_view polish_model, std::chrono::milliseconds budget) {
  std::shared_ptr<polish::PolishClient> client;
  if (const auto* m = models::find_polish_model(base::text::trim_ascii(polish_model));
      m && models::is_polish_downloaded(*m)) {
    if (auto path = models::polish_model_path(*m)) client = std::make_shared<polish::SidecarClient>(*path);
  }
  return std::make_unique<BundledProvider>(std::move(client), budget);
}

nlohmann::ordered_json to_json(const TestResult& r) {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, r, provider_id, ok, latency_ms, reply, error, key_hint);
  return j;
}

std::expected<TestResult, ProviderError> run_test(storage::db::Database& db, platform::SecretStore& secrets,
                                                  http_client::ClientCache& cache, std::string_view provider_id,
                                                  std::string_view polish_model, const BundledMaker& maker,
                                                  const EventSender& send) {
  const auto settings = load(db);
  auto id = std::string(base::text::trim_ascii(provider_id));
  if (id.empty()) id = "bundled";
  const auto* config = find(settings, id);
  if (!config) return std::unexpected(ProviderError{ProviderError::Kind::UnknownProvider, std::string(provider_id)});

  std::unique_ptr<ChatProvider> provider;
  std::string hint;
  if (config->kind == ProviderKind::OpenAiCompatible) {
    auto host = http_client::host_of(config->base_url);
    if (!host) return std::unexpected(ProviderError{ProviderError::Kind::Invalid, "the address must be an http(s) URL"});
    auto key = secrets.get(keychain::account_for(config->id, *host));
    if (!key) return std::unexpected(ProviderError{ProviderError::Kind::Keychain, key.error()});
    if (*key) hint = keychain::key_hint(**key);
    auto client = cache.client_for(config->id, std::chrono::seconds(10));
    if (!client) return std::unexpected(ProviderError::from_http(client.error(), config->model));
    provider = std::make_unique<OpenAiCompatibleProvider>(*config, std::move(*key), std::move(*client));
  } else {
    provider = maker(polish_model, std::chrono::seconds(10));
    if (!provider) provider = std::make_unique<BundledProvider>(nullptr, std::chrono::seconds(10));
  }

  send("model_provider_test", nlohmann::json{{"phase", "start"}, {"providerId", config->id}});
  base::logging::info(kTarget, "model_providers test start id={} kind={} leaves={}", config->id,
                      debug_name(config->kind), provider->leaves_this_mac());
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const auto start = std::chrono::steady_clock::now();
  auto answer = provider->complete("You are a connection test. Reply with the single word OK.", "Say OK.", 10, cancel);
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  base::diagnostics::record_duration("model_providers", "test_connection", ms);

  TestResult result{config->id, answer.has_value(), ms, std::nullopt, std::nullopt, hint};
  if (answer) {
    base::logging::info(kTarget, "model_providers test finish id={} ok=true ms={}", config->id, ms);
    result.reply = first_chars(*answer, 200);
  } else {
    base::logging::warn(kTarget, "model_providers test failed id={} reason={} ms={}", config->id, answer.error().code(),
                        ms);
    result.error = answer.error().plain();
  }
  send("model_provider_test",
       nlohmann::json{{"latencyMs", ms}, {"ok", result.ok}, {"phase", "finish"}, {"providerId", config->id}});
  return result;
}

}  // namespace polish::model_providers

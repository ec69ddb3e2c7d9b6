#pragma once
// Model providers: the built-in local model and the OpenAI-compatible servers a user
// records, the provider chosen for each task, where each provider's requests go, and
// the connection test the settings page runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/secret_store.h"
#include "polish/http_client.h"
#include "polish/polish_seam.h"
#include "storage/db.h"

namespace polish::model_providers {

enum class ProviderKind { Bundled, OpenAiCompatible };
enum class Task { Notes, Polish };

std::string_view to_text(ProviderKind k);  // "bundled", "open_ai_compatible"
std::string_view to_text(Task t);          // "notes", "polish"
std::optional<Task> task_from_text(std::string_view s);

struct ProviderConfig {
  std::string id;
  ProviderKind kind = ProviderKind::OpenAiCompatible;
  std::string label;
  std::string base_url;
  std::string model;
  std::uint32_t context_tokens = 4096;
  std::uint32_t timeout_s = 60;

  static ProviderConfig bundled();
  bool operator==(const ProviderConfig&) const = default;
};

nlohmann::ordered_json to_json(const ProviderConfig& c);

struct ProviderSettings {
  std::vector<ProviderConfig> providers;  // the built-in provider first
  std::string notes_provider;             // empty: the built-in provider
  std::string polish_provider;
};

struct ProviderError {
  enum class Kind {
    Unreachable, Timeout, KeyRejected, ModelNotFound, RateLimited, ServerError, HttpStatus, Redirected,
    BadResponse, NotInstalled, BundledUnavailable, NotWired, Cancelled, UnknownProvider, CannotDeleteBundled,
    Invalid, Keychain, Storage,
  };
  ProviderError(Kind k, std::string t = {}, std::uint64_t n = 0) : kind(k), text(std::move(t)), number(n) {}

  Kind kind;
  std::string text;          // host, target, model, id or message
  std::uint64_t number = 0;  // seconds or status

  std::string_view code() const;
  std::string plain() const;
  static ProviderError from_http(const http_client::HttpError& e, std::string_view model);
};

inline constexpr std::string_view kProvidersKey = "model_providers_v1";
inline constexpr std::string_view kNotesKey = "notes_provider";
inline constexpr std::string_view kPolishKey = "polish_provider";
// Where a local server sends a cloud-hosted model's requests.
inline constexpr std::string_view kOllamaCloudHost = "ollama.com";

ProviderSettings load(storage::db::Database& db);
std::expected<void, ProviderError> save(storage::db::Database& db, const ProviderSettings& s);

bool is_loopback_host(std::string_view host);
bool is_ollama_cloud_model(std::string_view model);
// The destination host when requests leave this machine, else none.
std::optional<std::string> leaves_this_mac(const ProviderConfig& c);

nlohmann::ordered_json view_of(const ProviderConfig& c, platform::SecretStore& secrets);
nlohmann::ordered_json list_view(storage::db::Database& db, platform::SecretStore& secrets);
std::expected<void, ProviderError> set_task_provider(storage::db::Database& db, Task task, std::string_view id);
std::expected<void, ProviderError> delete_provider(storage::db::Database& db, platform::SecretStore& secrets,
                                                   std::string_view id);

// One system-plus-user chat request.
class ChatProvider {
 public:
  virtual ~ChatProvider() = default;
  virtual std::expected<std::string, ProviderError> complete(std::string_view system, std::string_view user,
                                                             std::uint32_t max_tokens,
                                                             std::shared_ptr<std::atomic<bool>> cancel) = 0;
  virtual bool leaves_this_mac() const = 0;
};

class OpenAiCompatibleProvider final : public ChatProvider {
 public:
  OpenAiCompatibleProvider(ProviderConfig config, std::optional<std::string> key, http_client::Client client)
      : config_(std::move(config)), key_(std::move(key)), client_(std::move(client)) {}
  std::expected<std::string, ProviderError> complete(std::string_view system, std::string_view user,
                                                     std::uint32_t max_tokens,
                                                     std::shared_ptr<std::atomic<bool>> cancel) override;
  bool leaves_this_mac() const override;

 private:
  ProviderConfig config_;
  std::optional<std::string> key_;
  http_client::Client client_;
};

// The local model through the polish sidecar; no client when the model is not installed.
class BundledProvider final : public ChatProvider {
 public:
  BundledProvider(std::shared_ptr<polish::PolishClient> client, std::chrono::milliseconds budget)
      : client_(std::move(client)), budget_(budget) {}
  std::expected<std::string, ProviderError> complete(std::string_view system, std::string_view user,
                                                     std::uint32_t max_tokens,
                                                     std::shared_ptr<std::atomic<bool>> cancel) override;
  bool leaves_this_mac() const override { return false; }

 private:
  std::shared_ptr<polish::PolishClient> client_;
  std::chrono::milliseconds budget_;
};

// Request ids of the built-in provider; far above the polish stage's, so they never meet.
std::uint64_t next_request_id();

// The reply text of a chat-completions answer body.
std::expected<std::string, ProviderError> read_reply(std::string_view body);

using BundledMaker = std::function<std::unique_ptr<BundledProvider>(std::string_view polish_model,
                                                                    std::chrono::milliseconds budget)>;
using EventSender = std::function<void(std::string_view event, const nlohmann::json& payload)>;

// The maker used by the application: a sidecar client when the polish model is a
// catalog model whose file is present.
std::unique_ptr<BundledProvider> make_bundled_provider(std::string_view polish_model, std::chrono::milliseconds budget);

struct TestResult {
  std::string provider_id;
  bool ok = false;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> reply;
  std::optional<std::string> error;
  std::string key_hint;
};
nlohmann::ordered_json to_json(const TestResult& r);

std::expected<TestResult, ProviderError> run_test(storage::db::Database& db, platform::SecretStore& secrets,
                                                  http_client::ClientCache& cache, std::string_view provider_id,
                                                  std::string_view polish_model, const BundledMaker& maker,
                                                  const EventSender& send);

}  // namespace polish::model_providers

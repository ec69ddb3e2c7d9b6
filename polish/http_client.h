#pragma once
// The small HTTP layer for user-configured language-model servers: clients that never
// follow redirects, one cached client per provider, a JSON POST with fixed time limits,
// and every failure as an `HttpError` with a short user text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace polish::http_client {

struct Unreachable { std::string host; };
struct Timeout { std::uint64_t seconds; };
struct Redirected { std::string target; };
struct Status { std::uint16_t status; };
struct BadRequest { std::string detail; };
struct BadResponse {};

struct HttpError {
  std::variant<Unreachable, Timeout, Redirected, Status, BadRequest, BadResponse> kind;
  // The short text a user sees.
  std::string plain() const;
};

struct Shared;  // the connection pool, TLS sessions and DNS cache of one client

// A client: a shareable handle. Copies share one connection pool.
struct Client {
  std::shared_ptr<Shared> shared;
  std::chrono::seconds timeout{60};
  bool follow_redirects = false;
};

// A client that never follows redirects, connects within min(time-out, 10 s), gives each
// request the time-out and closes connections idle for 90 s.
std::expected<Client, HttpError> build_client(std::chrono::seconds timeout);

// One client per key (the provider id) and time-out.
class ClientCache {
 public:
  std::expected<Client, HttpError> client_for(const std::string& key, std::chrono::seconds timeout);
  void forget(const std::string& key);

 private:
  std::mutex mu_;
  std::map<std::string, Client> clients_;
};

// The process-wide cache of provider clients, created on first use.
ClientCache& clients();

// The lower-case host of an http(s) URL (brackets of IPv6 literals removed), else none.
std::optional<std::string> host_of(std::string_view url);
// The host as written, plus ":port" when the URL names a non-default port.
std::optional<std::string> host_label(std::string_view url);

struct Reply {
  std::uint16_t status = 0;
  std::string body;
};

// At most this much of a successful body is read; more is a bad response.
inline constexpr std::size_t kMaxBody = 8u << 20;

using Headers = std::vector<std::pair<std::string, std::string>>;

// POSTs `body` as JSON on the calling thread. 3xx is never followed; a non-2xx status is
// an error whose body is not read.
std::expected<Reply, HttpError> post_json(const Client& client, std::string_view url, const Headers& headers,
                                          const nlohmann::json& body);

// Decodes a body as text: a byte-order mark wins, then the charset of `content_type`,
// then UTF-8; malformed sequences become U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view content_type);

}  // namespace polish::http_client

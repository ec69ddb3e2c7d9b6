#include "polish/net.h"

#include <shared_mutex>

#include "base/logging.h"

namespace polish::net {

namespace {

constexpr std::string_view kTarget = "murmel::net";

std::atomic<std::uint64_t> REQUESTS{0};

struct Egress {
  std::shared_mutex mu;
  std::shared_ptr<HttpEgress> egress = std::make_shared<Direct>();
};

Egress& EGRESS() {
  static Egress e;
  return e;
}

}  // namespace

std::expected<http_client::Client, std::string> Direct::egress_client(std::string_view) {
  auto c = http_client::build_client(std::chrono::seconds(0));
  if (!c) return std::unexpected(c.error().plain());
  // Downloads keep the library's defaults: no overall time limit, redirects followed.
  c->follow_redirects = true;
  return *c;
}

std::uint64_t requests() { return REQUESTS.load(); }

std::expected<http_client::Client, std::string> http_client(std::string_view purpose) {
  const auto count = REQUESTS.fetch_add(1) + 1;
  base::logging::info(kTarget, "net egress start purpose={} count={}", purpose, count);
  std::shared_ptr<HttpEgress> egress;
  {
    std::shared_lock lock(EGRESS().mu);
    egress = EGRESS().egress;
  }
  auto client = egress->egress_client(purpose);
  if (!client) base::logging::warn(kTarget, "net egress failure purpose={} reason={}", purpose, client.error());
  return client;
}

}  // namespace polish::net

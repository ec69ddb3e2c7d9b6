#pragma once
// The process-wide egress: HTTP clients handed out by purpose ("model-download") and
// counted, so every download's client is one logged request.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "polish/http_client.h"

namespace polish::net {

class HttpEgress {
 public:
  virtual ~HttpEgress() = default;
  virtual std::expected<http_client::Client, std::string> egress_client(std::string_view purpose) = 0;
};

// The library's default client, with no settings of its own.
class Direct final : public HttpEgress {
 public:
  std::expected<http_client::Client, std::string> egress_client(std::string_view purpose) override;
};

// Clients handed out so far.
std::uint64_t requests();

// A client for `purpose`; logs "net egress start purpose={} count={}".
std::expected<http_client::Client, std::string> http_client(std::string_view purpose);

}  // namespace polish::net

#pragma once
// Where provider API keys live: a system secret service, never the settings or the
// database. One item per account under one service name.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::string service() const = 0;
  // Adds the item, or replaces the key of an existing one.
  virtual std::expected<void, std::string> set(std::string_view account, std::string_view key) = 0;
  // None when no item exists.
  virtual std::expected<std::optional<std::string>, std::string> get(std::string_view account) = 0;
  // Removing an absent item succeeds.
  virtual std::expected<void, std::string> remove(std::string_view account) = 0;
};

// The desktop's secret service (over D-Bus); failures carry the service's error code as
// the status of the user text.
std::unique_ptr<SecretStore> system_secret_store(std::string service);

}  // namespace platform

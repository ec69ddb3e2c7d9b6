#pragma once
// An in-memory secret store for tests.
#include <map>
#include <mutex>

#include "platform/secret_store.h"

namespace platform {

class MemorySecretStore final : public SecretStore {
 public:
  explicit MemorySecretStore(std::string service = "test.byom") : service_(std::move(service)) {}
  std::string service() const override { return service_; }
  std::expected<void, std::string> set(std::string_view account, std::string_view key) override {
    std::lock_guard lock(mu_);
    if (fail_) return std::unexpected(*fail_);
    items_.insert_or_assign(std::string(account), std::string(key));
    return {};
  }
  std::expected<std::optional<std::string>, std::string> get(std::string_view account) override {
    std::lock_guard lock(mu_);
    if (fail_) return std::unexpected(*fail_);
    auto it = items_.find(std::string(account));
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<void, std::string> remove(std::string_view account) override {
    std::lock_guard lock(mu_);
    if (fail_) return std::unexpected(*fail_);
    items_.erase(std::string(account));
    return {};
  }
  // Every later call fails with `text` (none: calls succeed again).
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    fail_ = std::move(text);
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::string service_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> items_;
  std::optional<std::string> fail_;
};

}  // namespace platform

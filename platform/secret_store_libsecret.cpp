#include <libsecret/secret.h>

#include "base/logging.h"
#include "platform/secret_store.h"

namespace platform {

namespace {

constexpr std::string_view kTarget = "murmel::keychain";

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.murmel.ProviderKey",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct ErrorGuard {
  GError* e = nullptr;
  ~ErrorGuard() {
    if (e) g_error_free(e);
  }
  int status() const { return e ? e->code : 0; }
};

bool valid_utf8(const char* s) { return g_utf8_validate(s, -1, nullptr) != 0; }

class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(std::string service) : service_(std::move(service)) {}
  std::string service() const override { return service_; }

  std::expected<void, std::string> set(std::string_view account, std::string_view key) override {
    const std::string a(account), k(key);
    ErrorGuard err;
    // Storing under the same attributes replaces the existing item, so there is one.
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, ("Murmel " + a).c_str(),
                                                   k.c_str(), nullptr, &err.e, "service", service_.c_str(),
                                                   "account", a.c_str(), nullptr);
    if (ok) return {};
    base::logging::error(kTarget, "keychain set failed status={}", err.status());
    return std::unexpected(
        fmt::format("Murmel could not save the key in your keyring (status {}).", err.status()));
  }

  std::expected<std::optional<std::string>, std::string> get(std::string_view account) override {
    const std::string a(account);
    ErrorGuard err;
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &err.e, "service", service_.c_str(), "account",
                                               a.c_str(), nullptr);
    if (err.e) {
      base::logging::error(kTarget, "keychain get failed status={}", err.status());
      return std::unexpected(
          fmt::format("Murmel could not read the key from your keyring (status {}).", err.status()));
    }
    if (!found) return std::optional<std::string>();
    std::unique_ptr<gchar, void (*)(gchar*)> owned(found, secret_password_free);
    if (!valid_utf8(found)) return std::unexpected(std::string("The saved key is not valid text; enter it again."));
    return std::optional<std::string>(found);
  }

  std::expected<void, std::string> remove(std::string_view account) override {
    const std::string a(account);
    ErrorGuard err;
    // False without an error means there was nothing to delete: also success.
    secret_password_clear_sync(schema(), nullptr, &err.e, "service", service_.c_str(), "account", a.c_str(),
                               nullptr);
    if (!err.e) return {};
    base::logging::error(kTarget, "keychain delete failed status={}", err.status());
    return std::unexpected(
        fmt::format("Murmel could not delete the key from your keyring (status {}).", err.status()));
  }

 private:
  std::string service_;
};

}  // namespace

std::unique_ptr<SecretStore> system_secret_store(std::string service) {
  return std::make_unique<LibsecretStore>(std::move(service));
}

}  // namespace platform

#include "app/commands/commands_shell.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "base/logging.h"

namespace app::commands {
namespace {

constexpr std::string_view kTarget = "murmel::updater";

std::optional<std::string> account_full_name() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_gecos)
    return std::nullopt;
  return std::string(found->pw_gecos);
}

// Length of the UTF-8 sequence at `i`, or 0 when it is not valid.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

// White space as Unicode defines it, for the code point starting at `i` (length `n`).
bool is_space(std::string_view s, std::size_t i, std::size_t n) {
  const std::string_view cp = s.substr(i, n);
  if (n == 1) return cp[0] == ' ' || (cp[0] >= '\t' && cp[0] <= '\r');
  static constexpr std::string_view kSpaces[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (auto sp : kSpaces)
    if (cp == sp) return true;
  return false;
}

}  // namespace

std::string first_name(std::string_view gecos) {
  gecos = gecos.substr(0, gecos.find(','));
  std::vector<std::pair<std::size_t, std::size_t>> cps;
  for (std::size_t i = 0; i < gecos.size();) {
    const std::size_t n = sequence_length(gecos, i);
    if (n == 0) return "";
    cps.emplace_back(i, n);
    i += n;
  }
  std::size_t k = 0;
  while (k < cps.size() && is_space(gecos, cps[k].first, cps[k].second)) ++k;
  if (k == cps.size()) return "";
  const std::size_t start = cps[k].first;
  while (k < cps.size() && !is_space(gecos, cps[k].first, cps[k].second)) ++k;
  const std::size_t end = k < cps.size() ? cps[k].first : gecos.size();
  return std::string(gecos.substr(start, end - start));
}

dispatcher::Outcome check_for_update(const app::AppState& state, const updater::Config& config) {
  const auto settings = state.settings.get();
  if (!settings.check_updates) {
    base::logging::debug(kTarget, "update check off (checkUpdates=false) — not contacting the endpoint");
    return nlohmann::json(nullptr);
  }
  // Without an endpoint or a key nothing could be verified: there is no updater.
  if (config.endpoints.empty() || config.pubkey.empty()) {
    base::logging::debug(kTarget, "updater unavailable in this build");
    return nlohmann::json(nullptr);
  }
  auto outcome = updater::check_every_endpoint(config);
  if (const auto* failed = std::get_if<updater::Failed>(&outcome)) {
    const std::string detail = updater::describe_update_failure(failed->text, config.endpoints);
    base::logging::warn(kTarget, "update check failed: {}", detail);
    return dispatcher::fail(detail);
  }
  if (std::holds_alternative<updater::UpToDate>(outcome)) {
    base::logging::debug(kTarget, "update check: already on the latest Murmel (or no manifest published yet)");
    return nlohmann::json(nullptr);
  }
  const auto& offer = std::get<updater::Offer>(outcome);
  if (settings.skipped_update_version && *settings.skipped_update_version == offer.version) {
    base::logging::debug(kTarget, "update {} available but skipped by the user", offer.version);
    return nlohmann::json(nullptr);
  }
  base::logging::info(kTarget, "update available: {} (running {})", offer.version, offer.current_version);
  nlohmann::ordered_json info;
  info["version"] = offer.version;
  info["currentVersion"] = offer.current_version;
  info["notes"] = offer.notes ? nlohmann::ordered_json(*offer.notes) : nlohmann::ordered_json(nullptr);
  return nlohmann::json::parse(info.dump());
}

dispatcher::Outcome install_update(const updater::Config& config) {
  if (config.endpoints.empty())
    return dispatcher::fail("updater unavailable (no update endpoint is configured in this build)");
  if (config.pubkey.empty())
    return dispatcher::fail("updater unavailable (no update public key is configured in this build)");
  auto outcome = updater::check_every_endpoint(config);
  if (const auto* failed = std::get_if<updater::Failed>(&outcome)) return dispatcher::fail(failed->text);
  if (std::holds_alternative<updater::UpToDate>(outcome))
    return dispatcher::fail("No update available anymore — you're on the latest Murmel.");
  const auto& offer = std::get<updater::Offer>(outcome);
  base::logging::info(kTarget, "installing Murmel {} (user-approved)", offer.version);
  if (auto r = updater::download_and_install(config, offer); !r) {
    base::logging::error(kTarget, "update install failed: {}", r.error());
    return dispatcher::fail(r.error());
  }
  base::logging::info(kTarget, "Murmel {} installed — applies on relaunch", offer.version);
  return nlohmann::json(offer.version);
}

void add_shell_handlers(dispatcher::Handlers& handlers, ShellContext context) {
  auto config = context.updater_config ? context.updater_config : [] { return updater::build_config(); };
  auto full_name = context.full_name ? context.full_name : account_full_name;
  handlers["user_display_name"] = [full_name](const dispatcher::Args&) -> app::dispatcher::Outcome {
    auto name = full_name();
    return nlohmann::json(name ? first_name(*name) : std::string());
  };
  handlers["check_for_update"] = [state = context.state, config](const dispatcher::Args&) {
    return check_for_update(*state, config());
  };
  handlers["install_update"] = [config](const dispatcher::Args&) { return install_update(config()); };
  // Whether this build can check for updates at all: without an endpoint and a key the
  // pages offer no check and show none as on.
  handlers["update_service"] = [config](const dispatcher::Args&) -> app::dispatcher::Outcome {
    const auto c = config();
    return nlohmann::json{{"available", !c.endpoints.empty() && !c.pubkey.empty()}};
  };
}

}  // namespace app::commands

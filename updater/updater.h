#pragma once
// Update checks and installs, on request from the pages only. Each configured endpoint
// serves a JSON manifest ({"version", "notes", "pub_date", "platforms": {target: {"url",
// "signature"}}}); every endpoint is asked in turn, the answers are folded into one
// outcome, and an install downloads the package (a gzip'd tar of the program's folder),
// verifies its minisign signature, unpacks it beside the installed files and renames
// the new files into place.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace updater {

// A semantic version (leading "v"s ignored).
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers
};
std::optional<Version> parse_version(std::string_view text);
// <0, 0, >0 in semantic-version order (numbers, then pre-release, then build metadata).
int compare(const Version& a, const Version& b);

struct Config {
  std::vector<std::string> endpoints;  // https manifest addresses, asked in order
  std::string pubkey;                  // Base64 text of a minisign public-key file
  std::string current_version;
  std::string target;                  // the manifest's platform key ("linux-x86_64")
  std::filesystem::path install_root;  // the folder the package's files replace
  std::uint64_t max_manifest_bytes = 64 * 1024;
  std::uint64_t max_package_bytes = 512ull * 1024 * 1024;
  std::chrono::seconds timeout{60};
  std::optional<std::filesystem::path> ca_file;  // a certificate bundle to trust instead of the system's
};

// The configuration of this build.
Config build_config();

struct Offer {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};
struct NoneNewer {};
struct NoRelease {};
struct Failed {
  std::string text;
};
using EndpointAnswer = std::variant<Offer, NoneNewer, NoRelease, Failed>;

struct UpToDate {};
using Outcome = std::variant<Offer, UpToDate, Failed>;

// The manifest's "endpoints" of the updater section, text elements only, in order.
std::vector<std::string> updater_endpoints(const nlohmann::json& section);
// Asks one endpoint.
EndpointAnswer ask_endpoint(const Config& config, const std::string& endpoint);
// Folds the answers, in endpoint order.
Outcome fold_endpoint_answers(const std::vector<std::pair<std::string, EndpointAnswer>>& answers);
// Asks every endpoint, one after the other, and folds the answers.
Outcome check_every_endpoint(const Config& config);
// "{err} — tried {endpoints}", or "{err} (no update endpoint is configured in this build)".
std::string describe_update_failure(const std::string& err, const std::vector<std::string>& endpoints);

// Downloads `offer`, verifies it and installs it over the configured folder; on any
// failure the installed files are left as they were.
std::expected<void, std::string> download_and_install(const Config& config, const Offer& offer);
// Verifies `package` for `offer`: the signature under the key, and the signed trusted
// comment naming the offered version.
std::expected<void, std::string> verify_package(const Config& config, const Offer& offer, std::string_view package);
// Unpacks `package` beside the install folder and renames its entries into place.
std::expected<void, std::string> install_package(const std::filesystem::path& install_root, std::string_view package);

}  // namespace updater

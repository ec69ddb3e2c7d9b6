#include "updater/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/build_identity.h"
#include "base/logging.h"
#include "updater/minisign.h"

#ifndef MURMEL_UPDATE_ENDPOINTS
#define MURMEL_UPDATE_ENDPOINTS ""
#endif
#ifndef MURMEL_UPDATE_PUBKEY
#define MURMEL_UPDATE_PUBKEY ""
#endif

namespace updater {
namespace {

constexpr std::string_view kTarget = "murmel::updater";

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find(sep, start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

bool is_number(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); }

std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_number(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool valid_identifiers(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }))
      return false;
  return true;
}

// Pre-release and build identifiers: numbers below words, numbers by value, words by
// bytes, and a shorter list first when one is the other's prefix.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool an = is_number(a[i]), bn = is_number(b[i]);
    if (an && bn) {
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      if (int c = a[i].compare(b[i])) return c < 0 ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    } else if (int c = a[i].compare(b[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

struct Body {
  std::string data;
  std::uint64_t cap = 0;
  bool too_big = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* b = static_cast<Body*>(user);
  const std::size_t n = size * count;
  if (b->data.size() + n > b->cap) {
    b->too_big = true;
    return 0;  // ends the transfer
  }
  b->data.append(data, n);
  return n;
}

struct Response {
  long status = 0;
  std::string body;
};

// One GET over https, its body capped at `cap` bytes.
std::expected<Response, std::string> get(const Config& config, const std::string& url, std::uint64_t cap,
                                         const char* accept) {
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) return std::unexpected(std::string("the HTTP client did not start"));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return std::unexpected(std::string("the HTTP client did not start"));
  Body body;
  body.cap = cap;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, fmt::format("Accept: {}", accept).c_str());
  const std::string agent = fmt::format("Murmel/{} (updater)", config.current_version);
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (config.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, config.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(config.timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  if (body.too_big) return std::unexpected(fmt::format("the answer of {} is larger than {} bytes", url, cap));
  if (rc != CURLE_OK) return std::unexpected(std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  Response r;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  r.body = std::move(body.data);
  return r;
}

// True when `version` appears in `comment` as a whole token, not inside a longer version.
bool names_version(std::string_view comment, std::string_view version) {
  auto part_of_version = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-'; };
  for (std::size_t at = comment.find(version); at != std::string_view::npos; at = comment.find(version, at + 1)) {
    const bool left = at == 0 || !part_of_version(comment[at - 1]);
    const std::size_t end = at + version.size();
    // A dot or dash after the version may start a file extension or a target ("_amd64").
    const bool right = end == comment.size() || !part_of_version(comment[end]) ||
                       ((comment[end] == '.' || comment[end] == '-') && end + 1 < comment.size() &&
                        std::isalpha(static_cast<unsigned char>(comment[end + 1])));
    if (left && right) return true;
  }
  return false;
}

std::string random_suffix() {
  std::random_device rd;
  return fmt::format("{:08x}", rd());
}

// Runs tar without a shell; the archive's own checks refuse absolute and ".." members.
std::expected<void, std::string> unpack(const std::filesystem::path& archive, const std::filesystem::path& into) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("could not start tar"));
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execl("/bin/tar", "tar", "--extract", "--gzip", "--no-same-owner", "--no-same-permissions", "--file",
            archive.c_str(), "--directory", into.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(std::string("the update package could not be unpacked"));
  return {};
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  Version v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = split(text.substr(plus + 1), '.');
    if (!valid_identifiers(v.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = split(text.substr(dash + 1), '.');
    if (!valid_identifiers(v.pre)) return std::nullopt;
    for (const auto& id : v.pre)
      if (is_number(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre, b.pre)) return c;
  return compare_identifiers(a.build, b.build);
}

Config build_config() {
  Config c;
  for (auto& e : split(MURMEL_UPDATE_ENDPOINTS, ' '))
    if (!e.empty()) c.endpoints.push_back(e);
  c.pubkey = MURMEL_UPDATE_PUBKEY;
  c.current_version = std::string(base::build_identity::kVersion);
#if defined(__aarch64__)
  c.target = "linux-aarch64";
#else
  c.target = "linux-x86_64";
#endif
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) c.install_root = exe.parent_path();
  return c;
}

std::vector<std::string> updater_endpoints(const nlohmann::json& section) {
  std::vector<std::string> out;
  if (!section.is_object()) return out;
  auto it = section.find("endpoints");
  if (it == section.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

EndpointAnswer ask_endpoint(const Config& config, const std::string& endpoint) {
  CURLU* u = curl_url();
  const CURLUcode uc = curl_url_set(u, CURLUPART_URL, endpoint.c_str(), 0);
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) return Failed{fmt::format("not a URL ({})", curl_url_strerror(uc))};
  auto r = get(config, endpoint, config.max_manifest_bytes, "application/json");
  if (!r) return Failed{r.error()};
  if (r->status == 204) return NoneNewer{};
  if (r->status < 200 || r->status >= 300) return NoRelease{};
  auto manifest = nlohmann::json::parse(r->body, nullptr, false);
  if (!manifest.is_object() || !manifest.contains("version") || !manifest["version"].is_string())
    return Failed{"the update manifest is not valid"};
  const std::string version = manifest["version"].get<std::string>();
  auto remote = parse_version(version);
  auto current = parse_version(config.current_version);
  if (!remote) return Failed{fmt::format("the update manifest's version \"{}\" is not a version", version)};
  // Only a strictly newer version is an offer; an older one is never installed.
  if (current && compare(*remote, *current) <= 0) return NoneNewer{};
  const auto* platforms = manifest.contains("platforms") ? &manifest["platforms"] : nullptr;
  if (!platforms || !platforms->is_object() || !platforms->contains(config.target))
    return Failed{fmt::format("the update manifest has no package for {}", config.target)};
  const auto& entry = (*platforms)[config.target];
  if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
      !entry["signature"].is_string())
    return Failed{fmt::format("the update manifest's package for {} lacks its address or signature", config.target)};
  Offer offer;
  offer.version = version;
  offer.current_version = config.current_version;
  if (manifest.contains("notes") && manifest["notes"].is_string()) offer.notes = manifest["notes"].get<std::string>();
  offer.url = entry["url"].get<std::string>();
  offer.signature = entry["signature"].get<std::string>();
  return offer;
}

Outcome fold_endpoint_answers(const std::vector<std::pair<std::string, EndpointAnswer>>& answers) {
  std::optional<Offer> best;
  std::optional<Version> best_version;
  std::vector<std::string> failures;
  bool any_none = false;
  for (const auto& [endpoint, answer] : answers) {
    if (const auto* offer = std::get_if<Offer>(&answer)) {
      auto v = parse_version(offer->version);
      if (!best) {
        best = *offer;
        best_version = v;
      } else if (v && (!best_version || compare(*v, *best_version) > 0)) {
        best = *offer;
        best_version = v;
      }
    } else if (std::holds_alternative<NoneNewer>(answer)) {
      any_none = true;
    } else if (const auto* f = std::get_if<Failed>(&answer)) {
      failures.push_back(fmt::format("{}: {}", endpoint, f->text));
    }
  }
  if (best) return *best;
  if (any_none) return UpToDate{};
  if (!failures.empty()) return Failed{fmt::format("{}", fmt::join(failures, "; "))};
  return UpToDate{};
}

Outcome check_every_endpoint(const Config& config) {
  if (config.endpoints.empty()) return Failed{"updater unavailable (no update endpoint is configured in this build)"};
  std::vector<std::pair<std::string, EndpointAnswer>> answers;
  for (const auto& endpoint : config.endpoints) {
    auto answer = ask_endpoint(config, endpoint);
    if (const auto* f = std::get_if<Failed>(&answer))
      base::logging::debug(kTarget, "update endpoint {} failed: {}", endpoint, f->text);
    answers.emplace_back(endpoint, std::move(answer));
  }
  return fold_endpoint_answers(answers);
}

std::string describe_update_failure(const std::string& err, const std::vector<std::string>& endpoints) {
  if (endpoints.empty()) return err + " (no update endpoint is configured in this build)";
  return fmt::format("{} — tried {}", err, fmt::join(endpoints, ", "));
}

std::expected<void, std::string> verify_package(const Config& config, const Offer& offer, std::string_view package) {
  auto key = minisign::parse_public_key(config.pubkey);
  if (!key) return std::unexpected(key.error());
  auto trusted = minisign::verify(*key, offer.signature, package);
  if (!trusted) return std::unexpected(trusted.error());
  // The signature must speak for this version, or an older signed package could be
  // offered again under a newer number.
  if (!names_version(*trusted, offer.version))
    return std::unexpected(fmt::format("the signature is not for version {}", offer.version));
  return {};
}

std::expected<void, std::string> install_package(const std::filesystem::path& install_root, std::string_view package) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (install_root.empty() || !fs::is_directory(install_root, ec))
    return std::unexpected(std::string("the install folder is missing"));
  // Staged beside the installed files, on the same file system, so renames are atomic.
  const fs::path stage = install_root / fmt::format(".update-{}", random_suffix());
  const fs::path unpacked = stage / "files";
  const fs::path backup = stage / "previous";
  auto cleanup = [&] { fs::remove_all(stage, ec); };
  fs::create_directories(unpacked, ec);
  fs::create_directories(backup, ec);
  if (ec) return std::unexpected(fmt::format("could not stage the update: {}", ec.message()));
  fs::permissions(stage, fs::perms::owner_all, ec);
  {
    std::ofstream out(stage / "package.tar.gz", std::ios::binary);
    out.write(package.data(), static_cast<std::streamsize>(package.size()));
    if (!out.flush()) {
      cleanup();
      return std::unexpected(std::string("could not stage the update package"));
    }
  }
  if (auto r = unpack(stage / "package.tar.gz", unpacked); !r) {
    cleanup();
    return r;
  }
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(unpacked, ec)) entries.push_back(e.path().filename());
  if (ec || entries.empty()) {
    cleanup();
    return std::unexpected(std::string("the update package is empty"));
  }
  // Each entry is moved aside and the new one renamed in; a failure puts back what moved.
  std::vector<std::pair<fs::path, bool>> done;  // entry, whether an old one was moved aside
  for (const auto& name : entries) {
    const bool existed = fs::exists(fs::symlink_status(install_root / name, ec));
    if (existed) fs::rename(install_root / name, backup / name, ec);
    if (!ec) fs::rename(unpacked / name, install_root / name, ec);
    if (ec) {
      const std::string reason = ec.message();
      std::error_code undo;
      if (existed && fs::exists(fs::symlink_status(backup / name, undo))) {
        fs::remove_all(install_root / name, undo);
        fs::rename(backup / name, install_root / name, undo);
      }
      for (auto it = done.rbegin(); it != done.rend(); ++it) {
        fs::remove_all(install_root / it->first, undo);
        if (it->second) fs::rename(backup / it->first, install_root / it->first, undo);
      }
      cleanup();
      return std::unexpected(fmt::format("could not install the update: {}", reason));
    }
    done.emplace_back(name, existed);
  }
  cleanup();
  return {};
}

std::expected<void, std::string> download_and_install(const Config& config, const Offer& offer) {
  auto r = get(config, offer.url, config.max_package_bytes, "application/octet-stream");
  if (!r) return std::unexpected(r.error());
  if (r->status < 200 || r->status >= 300) return std::unexpected(fmt::format("Download request failed with status: {}", r->status));
  if (auto v = verify_package(config, offer, r->body); !v) return v;
  return install_package(config.install_root, r->body);
}

}  // namespace updater

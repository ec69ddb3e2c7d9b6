#include "permissions/perm_truth.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/app_paths.h"
#include "base/build_identity.h"
#include "base/diagnostics.h"
#include "base/fsutil.h"
#include "base/logging.h"
#include "base/text.h"
#include "base/threads.h"

namespace permissions::perm_truth {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "murmel::permissions::perm_truth";
constexpr std::string_view kWhite = " \t\r\n\f\v";

std::string display(const fs::path& p) { return lossy_text(p.string()); }

}  // namespace

std::string lossy_text(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= raw.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(raw.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

nlohmann::ordered_json to_json(const SigningSignature& s) {
  nlohmann::ordered_json j;
  j["authority"] = s.authority;
  j["cdhash"] = s.cdhash;
  j["version"] = s.version;
  return j;
}

std::optional<SigningSignature> signature_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  SigningSignature s;
  for (auto [key, field] : {std::pair{"authority", &s.authority}, {"cdhash", &s.cdhash}, {"version", &s.version}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return s;
}

nlohmann::ordered_json to_json(const TrustLedger& l) {
  nlohmann::ordered_json j;
  j["accessibility"] = l.accessibility ? to_json(*l.accessibility) : nlohmann::ordered_json(nullptr);
  j["inputMonitoring"] = l.input_monitoring ? to_json(*l.input_monitoring) : nlohmann::ordered_json(nullptr);
  return j;
}

TrustLedger ledger_from_text(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  TrustLedger l;
  for (auto [key, slot] : {std::pair{"accessibility", &l.accessibility}, {"inputMonitoring", &l.input_monitoring}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    auto s = signature_from_json(*it);
    if (!s) return {};  // a damaged entry makes the whole file untrustworthy
    *slot = std::move(*s);
  }
  return l;
}

MainBundle main_bundle() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return {ec ? std::string() : display(exe), std::nullopt, std::nullopt};
}

RunningIdentity identity_from(const MainBundle& bundle, std::string authority, std::string cdhash) {
  RunningIdentity id;
  id.bundle_path = bundle.path;
  id.bundle_id = bundle.identifier ? *bundle.identifier : std::string(base::build_identity::kBundleId);
  id.signature.authority = std::move(authority);
  id.signature.cdhash = std::move(cdhash);
  id.signature.version = bundle.short_version ? *bundle.short_version : std::string(base::build_identity::kVersion);
  return id;
}

const RunningIdentity& running_identity() {
  // Linux builds carry no code signature: the authority is "unsigned" and the cdhash empty.
  static const RunningIdentity id = identity_from(main_bundle(), "unsigned", "");
  return id;
}

nlohmann::ordered_json to_json(const StaleGrant& g) {
  nlohmann::ordered_json j;
  j["grant"] = g.grant;
  j["label"] = g.label;
  j["previousVersion"] = g.previous_version;
  j["message"] = g.message;
  return j;
}

nlohmann::ordered_json to_json(const FailingCondition& c) {
  nlohmann::ordered_json j;
  j["grant"] = c.grant;
  j["label"] = c.label;
  j["api"] = c.api;
  j["observed"] = c.observed;
  j["text"] = c.text;
  return j;
}

bool record_trust(TrustLedger& ledger, bool accessibility_granted, bool input_monitoring_granted,
                  const SigningSignature& running) {
  bool changed = false;
  if (accessibility_granted && ledger.accessibility != running) {
    ledger.accessibility = running;
    changed = true;
  }
  if (input_monitoring_granted && ledger.input_monitoring != running) {
    ledger.input_monitoring = running;
    changed = true;
  }
  return changed;
}

std::string stale_grant_message(std::string_view label, std::string_view previous_version,
                                std::string_view bundle_path) {
  const std::string p = product_name_from_bundle_path(bundle_path);
  const std::string earlier =
      previous_version.empty() ? fmt::format("an earlier {}", p) : fmt::format("{} {}", p, previous_version);
  return fmt::format(
      "The desktop still lists {0} as allowed in {1}, but that permission was given to {2}, signed differently. "
      "Quit every copy of {0}, then start {3} again so the desktop sees this one.",
      p, label, earlier, bundle_path);
}

std::optional<StaleGrant> stale_grant(std::string_view grant, std::string_view label, bool skip,
                                      const std::optional<SigningSignature>& remembered,
                                      const SigningSignature& running, std::string_view bundle_path) {
  if (skip || !remembered || *remembered == running) return std::nullopt;
  return StaleGrant{std::string(grant), std::string(label), remembered->version,
                    stale_grant_message(label, remembered->version, bundle_path)};
}

std::vector<StaleGrant> stale_grants(const TrustLedger& ledger, bool accessibility_granted,
                                     bool input_monitoring_denied, const SigningSignature& running,
                                     std::string_view bundle_path) {
  std::vector<StaleGrant> out;
  if (auto g = stale_grant("accessibility", "Accessibility", accessibility_granted, ledger.accessibility, running,
                           bundle_path))
    out.push_back(std::move(*g));
  if (input_monitoring_denied)
    if (auto g = stale_grant("input_monitoring", "Hold key", false, ledger.input_monitoring, running,
                             bundle_path))
      out.push_back(std::move(*g));
  return out;
}

std::vector<FailingCondition> failing_conditions(bool accessibility_granted, std::string_view input_monitoring) {
  std::vector<FailingCondition> out;
  if (!accessibility_granted)
    out.push_back({"accessibility", "Accessibility", "the accessibility bus (AT-SPI)", "no answer",
                   "Accessibility off (the accessibility bus (AT-SPI) gave no answer)"});
  if (input_monitoring == "denied")
    out.push_back({"input_monitoring", "Hold key", "the key listener", "no key events",
                   "Hold key off (the key listener gets no key events)"});
  return out;
}

void LedgerStore::load_locked() {
  if (ledger_) return;
  auto text = base::fsutil::read_file(path_);
  ledger_ = text ? ledger_from_text(*text) : TrustLedger{};
}

TrustLedger LedgerStore::snapshot() {
  std::lock_guard lk(mu_);
  load_locked();
  return *ledger_;
}

std::vector<StaleGrant> LedgerStore::observe(bool accessibility_granted, bool hid_authorized,
                                             bool input_monitoring_denied, const RunningIdentity& running) {
  std::lock_guard lk(mu_);
  load_locked();
  auto stale = stale_grants(*ledger_, accessibility_granted, input_monitoring_denied, running.signature,
                            running.bundle_path);
  if (record_trust(*ledger_, accessibility_granted, hid_authorized, running.signature)) {
    const std::string text = to_json(*ledger_).dump(2);
    if (auto w = base::fsutil::write_file_atomic(path_, text); !w) {
      const std::string file = path_.string();
      base::diagnostics::emit(base::logging::Level::Warn, kTarget, "perm_truth",
                              "perm-truth: could not persist {file}: {err}", {{"file", file}, {"err", w.error()}});
    }
  }
  return stale;
}

fs::path ledger_path() {
  return base::app_paths::data_dir() / "permission-signature.json";
}

LedgerStore& ledger() {
  static LedgerStore store(ledger_path());
  return store;
}

TrustLedger ledger_snapshot() { return ledger().snapshot(); }

std::vector<StaleGrant> observe(bool accessibility_granted, bool hid_authorized, bool input_monitoring_denied) {
  return ledger().observe(accessibility_granted, hid_authorized, input_monitoring_denied, running_identity());
}

std::optional<std::string> plist_xml_string(std::string_view xml, std::string_view key) {
  const std::string needle = fmt::format("<key>{}</key>", key);
  auto at = xml.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = xml.substr(at + needle.size());
  const auto b = rest.find_first_not_of(kWhite);
  rest = b == std::string_view::npos ? std::string_view{} : rest.substr(b);
  constexpr std::string_view open = "<string>";
  if (!rest.starts_with(open)) return std::nullopt;
  rest.remove_prefix(open.size());
  const auto end = rest.find("</string>");
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(base::text::trim_ascii(rest.substr(0, end)));
}

std::optional<std::string> read_bundle_id(const fs::path& bundle) {
  auto text = base::fsutil::read_file(bundle / "Contents" / "Info.plist");
  if (!text || text->starts_with("bplist")) return std::nullopt;
  return plist_xml_string(*text, "CFBundleIdentifier");
}

bool same_place(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  auto ca = fs::canonical(a, ea);
  auto cb = fs::canonical(b, eb);
  if (!ea && !eb) return ca == cb;
  return a == b;
}

std::vector<std::string> find_duplicate_bundles(const std::vector<fs::path>& roots, std::string_view bundle_id,
                                                const fs::path& running_bundle) {
  std::vector<fs::path> candidates;
  auto is_app_dir = [](const fs::directory_entry& e) {
    std::error_code ec;
    return e.path().extension() == ".app" && e.is_directory(ec);
  };
  for (const auto& root : roots) {
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const auto& e = *it;
      std::error_code dc;
      if (is_app_dir(e)) {
        candidates.push_back(e.path());
      } else if (e.is_directory(dc)) {
        std::error_code ic;
        fs::directory_iterator inner(e.path(), ic);
        if (ic) continue;
        for (; inner != end; inner.increment(ic)) {
          if (ic) break;
          if (is_app_dir(*inner)) candidates.push_back(inner->path());
        }
      }
    }
  }
  std::vector<fs::path> kept;
  for (auto& c : candidates)
    if (!same_place(c, running_bundle) && read_bundle_id(c) == std::optional<std::string>(bundle_id))
      kept.push_back(std::move(c));
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::vector<std::string> out;
  for (const auto& p : kept) out.push_back(display(p));
  return out;
}

const std::vector<std::string>& duplicate_bundles() {
  // Linux has no shared folder of application bundles to look in: an install is the
  // program under its prefix, so no folder is scanned and none is reported.
  static const std::vector<std::string> none;
  return none;
}

std::string product_name_from_bundle_path(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.ends_with(".app")) {
    last.remove_suffix(4);
    if (!base::text::trim_ascii(last).empty()) return std::string(last);
  }
  return std::string(kProductWord);
}

std::string product_name() { return product_name_from_bundle_path(running_identity().bundle_path); }

void prime() {
  try {
    base::spawn_named("perm-truth-prime", [] {
      const auto& id = running_identity();
      const auto& dups = duplicate_bundles();
      base::logging::info(kTarget, "perm-truth: running {} ({}, {} {}), {} duplicate bundle(s): {}", id.bundle_path,
                          id.bundle_id, id.signature.authority, id.signature.version, dups.size(), dups);
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread the first report computes the same values itself.
  }
}

}  // namespace permissions::perm_truth

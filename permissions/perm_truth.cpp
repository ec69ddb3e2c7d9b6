#include "permissions/perm_truth.h"

#include <unistd.h>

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

RunningIdentity identity_from(std::string executable, std::string authority, std::string cdhash) {
  RunningIdentity id;
  id.bundle_path = std::move(executable);
  id.bundle_id = std::string(base::build_identity::kBundleId);
  id.signature.authority = std::move(authority);
  id.signature.cdhash = std::move(cdhash);
  id.signature.version = std::string(base::build_identity::kVersion);
  return id;
}

const RunningIdentity& running_identity() {
  static const RunningIdentity id = [] {
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return identity_from(ec ? std::string() : display(exe), "unsigned", "");
  }();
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

const std::vector<std::string>& duplicate_bundles() {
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

#pragma once
// Who is running, and under which identity each grant was last seen working.
//
// A grant the desktop still lists can stop applying after an update that changed the
// build's identity; the ledger remembers the signature a grant last worked under so the
// report can tell a stale grant from a plain missing one. This module also derives the
// display name sentences use from the running path.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace permissions::perm_truth {

// The product word every user sentence is written with, and the fallback display name.
inline constexpr std::string_view kProductWord = "Murmel";

struct SigningSignature {
  std::string authority;  // certificate summary, "ad-hoc" or "unsigned"
  std::string cdhash;     // lower-case hex; empty when not available
  std::string version;
  bool operator==(const SigningSignature&) const = default;
};
nlohmann::ordered_json to_json(const SigningSignature& s);
// Nothing unless `j` is an object with the three text keys.
std::optional<SigningSignature> signature_from_json(const nlohmann::json& j);

struct TrustLedger {
  std::optional<SigningSignature> accessibility;
  std::optional<SigningSignature> input_monitoring;
  bool operator==(const TrustLedger&) const = default;
};
nlohmann::ordered_json to_json(const TrustLedger& l);
// A missing, unreadable or unparsable text gives the empty ledger.
TrustLedger ledger_from_text(std::string_view text);

struct RunningIdentity {
  std::string bundle_path;
  std::string bundle_id;
  SigningSignature signature;
};

// The running identity of the program at `executable`: the compiled-in identifier and
// version, and the given signature fields.
RunningIdentity identity_from(std::string executable, std::string authority, std::string cdhash);
// Computed once per process from the running executable's path. Linux programs carry no
// code signature: the authority is "unsigned" and the cdhash empty, so a remembered grant
// never reads as belonging to another build.
const RunningIdentity& running_identity();

struct StaleGrant {
  std::string grant;  // "accessibility" or "input_monitoring"
  std::string label;
  std::string previous_version;
  std::string message;
  bool operator==(const StaleGrant&) const = default;
};
nlohmann::ordered_json to_json(const StaleGrant& g);

struct FailingCondition {
  std::string grant, label, api, observed, text;
};
nlohmann::ordered_json to_json(const FailingCondition& c);

// Stores the running signature for each grant that works now and differs from what is
// remembered; true when anything changed.
bool record_trust(TrustLedger& ledger, bool accessibility_granted, bool input_monitoring_granted,
                  const SigningSignature& running);
std::optional<StaleGrant> stale_grant(std::string_view grant, std::string_view label, bool skip,
                                      const std::optional<SigningSignature>& remembered,
                                      const SigningSignature& running, std::string_view bundle_path);
std::vector<StaleGrant> stale_grants(const TrustLedger& ledger, bool accessibility_granted,
                                     bool input_monitoring_denied, const SigningSignature& running,
                                     std::string_view bundle_path);
std::string stale_grant_message(std::string_view label, std::string_view previous_version,
                                std::string_view bundle_path);
// `input_monitoring` is the report's state word: "authorized", "denied" or "unknown".
std::vector<FailingCondition> failing_conditions(bool accessibility_granted, std::string_view input_monitoring);

// The ledger as one file: loaded on first use, written through a temporary file and a
// rename whenever it changes (a torn write would otherwise read back as an empty ledger
// and forget every remembered grant).
class LedgerStore {
 public:
  explicit LedgerStore(std::filesystem::path path) : path_(std::move(path)) {}
  TrustLedger snapshot();
  // Stale grants computed from the ledger before this update, then trust recorded for
  // the grants that work now and the file rewritten when that changed anything.
  std::vector<StaleGrant> observe(bool accessibility_granted, bool hid_authorized, bool input_monitoring_denied,
                                  const RunningIdentity& running);
  const std::filesystem::path& path() const { return path_; }

 private:
  void load_locked();
  std::filesystem::path path_;
  std::mutex mu_;
  std::optional<TrustLedger> ledger_;
};

// `<data root>/permission-signature.json`.
std::filesystem::path ledger_path();
// The process-wide ledger over `ledger_path`.
LedgerStore& ledger();
TrustLedger ledger_snapshot();
std::vector<StaleGrant> observe(bool accessibility_granted, bool hid_authorized, bool input_monitoring_denied);

// The duplicate installs the permission report lists: none on Linux, where an install
// is the program under its prefix and no folder of installs exists to be scanned.
const std::vector<std::string>& duplicate_bundles();

// Text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string lossy_text(std::string_view raw);

// Display name for a path: the stem of a trailing "X.app" component, else the product word.
std::string product_name_from_bundle_path(std::string_view path);
std::string product_name();

// Starts "perm-truth-prime", which computes the identity and the duplicate list and logs them.
void prime();

}  // namespace permissions::perm_truth

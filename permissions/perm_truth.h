#pragma once
// Who is running, and under which identity each grant was last seen working.
//
// A grant the desktop still lists can stop applying after an update that changed the
// build's identity; the ledger remembers the signature a grant last worked under so the
// report can tell a stale grant from a plain missing one. This module also derives the
// display name sentences use from the running path, and finds other installs of the
// same bundle identifier.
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

// What the system says about the main bundle. This build runs as a plain executable:
// the path is the executable's, and there is no bundle identifier or version.
struct MainBundle {
  std::string path;
  std::optional<std::string> identifier;
  std::optional<std::string> short_version;
};
MainBundle main_bundle();

// The running identity from what the system gave; the compiled-in identifier and
// version stand in for missing ones, and a build without signing information is
// "unsigned" with an empty cdhash.
RunningIdentity identity_from(const MainBundle& bundle, std::string authority, std::string cdhash);
// Computed once per process.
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

// Duplicate installs.
std::optional<std::string> plist_xml_string(std::string_view xml, std::string_view key);
// Only XML property lists are read; a binary one gives nothing here.
std::optional<std::string> read_bundle_id(const std::filesystem::path& bundle);
bool same_place(const std::filesystem::path& a, const std::filesystem::path& b);
std::vector<std::string> find_duplicate_bundles(const std::vector<std::filesystem::path>& roots,
                                                std::string_view bundle_id,
                                                const std::filesystem::path& running_bundle);
// The duplicate installs the permission report lists: none on Linux, where no folder
// of application bundles exists to be scanned.
const std::vector<std::string>& duplicate_bundles();

// Text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string lossy_text(std::string_view raw);

// Display name for a path: the stem of a trailing "X.app" component, else the product word.
std::string product_name_from_bundle_path(std::string_view path);
std::string product_name();

// Starts "perm-truth-prime", which computes the identity and the duplicate list and logs them.
void prime();

}  // namespace permissions::perm_truth

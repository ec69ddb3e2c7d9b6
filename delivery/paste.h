#pragma once
// Where a finished text goes and how it gets there. One decision order serves every
// insert: never into a password field, never into an application other than the one
// the user dictated into, never a synthesized paste after an accessibility insert that
// may have landed. Whatever is not typed is held on the copy card, so nothing is lost.
//
// The routing reaches the system only through `InsertBackend`; the application's
// backend (live_insert.h) puts the real clipboard, keys and focused element behind it.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace delivery::paste {

inline constexpr std::string_view kTarget = "murmel::delivery::paste";
// The trace application of a take aimed at a Scratchpad note.
inline constexpr std::string_view kScratchpadApp = "murmel.scratchpad";
// The product word that `named` replaces with the running application's name.
inline constexpr std::string_view kProductWord = "Murmel";

struct PasteOutcome {
  std::string message;
  bool copied = false;  // on the clipboard, or delivered into its target
  bool pasted = false;  // landed in its target
  // "pasted", "copied" or "failed".
  std::string_view label() const;
  bool operator==(const PasteOutcome&) const = default;
};

enum class InsertPath { Ax, PasteBridge, CopyCard };
std::string_view name(InsertPath p);

enum class InsertFallback {
  None,
  PostEventDenied,
  ElectronDenylist,
  AxRefused,
  AxUnverifiedUnchanged,
  AxUnverified,
  NoReceipt,
  PasteFailed,
  NoPermission,
  WrongTarget,
  UnknownTarget,
  SecureField,
  NotTextField,
};
std::string_view name(InsertFallback f);
// The fallback an insert starts with on its planned path.
InsertFallback initial_fallback(InsertPath planned);

struct InsertTrace {
  std::optional<std::string> app;
  InsertPath path = InsertPath::PasteBridge;
  InsertFallback fallback = InsertFallback::None;
  bool operator==(const InsertTrace&) const = default;
};

// Where a take was aimed.
struct InsertTarget {
  enum class Kind { Frontmost, App, Note };
  Kind kind = Kind::Frontmost;
  std::optional<std::string> id;  // App: the dictated-into application (none: unreadable); Note: the note id

  static InsertTarget frontmost() { return {}; }
  static InsertTarget app(std::optional<std::string> id) { return {Kind::App, std::move(id)}; }
  static InsertTarget note(std::string id) { return {Kind::Note, std::move(id)}; }
};

// The accessibility insert's verdict.
struct AxVerdict {
  enum class Kind { Confirmed, Refused, Unverified };
  Kind kind = Kind::Confirmed;
  std::string reason;  // Refused: nothing was written; Unverified: it may have been
  static AxVerdict confirmed() { return {}; }
  static AxVerdict refused(std::string r) { return {Kind::Refused, std::move(r)}; }
  static AxVerdict unverified(std::string r) { return {Kind::Unverified, std::move(r)}; }
  bool operator==(const AxVerdict&) const = default;
};

// The paste bridge's verdict.
struct PasteVerdict {
  enum class Kind { Receipt, NoReceipt, Failed };
  Kind kind = Kind::Receipt;
  std::uint64_t ms = 0;            // Receipt: after the paste keys
  std::string reason;              // NoReceipt: why; Failed: the error
  bool clipboard_changed = false;  // NoReceipt: the clipboard changed hands before a read
  bool typed = false;              // Receipt: the text was typed as keys, not pasted from the clipboard
  static PasteVerdict receipt(std::uint64_t ms) { return {Kind::Receipt, ms, {}, false}; }
  static PasteVerdict typed_in(std::uint64_t ms) { return {Kind::Receipt, ms, {}, false, true}; }
  static PasteVerdict no_receipt(std::string r, bool changed) { return {Kind::NoReceipt, 0, std::move(r), changed, false}; }
  static PasteVerdict failed(std::string e) { return {Kind::Failed, 0, std::move(e), false, false}; }
};

enum class CopyCardReason { NoPermission, NoReceipt, PasteFailed, AxUnverified, TargetMoved, SecureField, NotTextField };
std::string_view name(CopyCardReason r);

struct CopyCard {
  std::string text;
  CopyCardReason reason = CopyCardReason::NoPermission;
  std::string detail;
  bool copied = false;
  std::optional<std::string> repair_service;
  std::vector<std::string> blocked_permissions;
  std::string product;
  // {text, reason, detail, copied, repairService, blockedPermissions, product}.
  nlohmann::ordered_json to_json() const;
};

// The system as the routing sees it.
class InsertBackend {
 public:
  virtual ~InsertBackend() = default;
  virtual std::expected<void, std::string> copy(std::string_view text) = 0;
  virtual std::optional<std::string> frontmost_app() = 0;
  virtual bool frontmost_has_electron() = 0;
  virtual bool target_is_secure() = 0;
  // Why the focused element will not take the text, or none when it may (or cannot be
  // read, in which case the focused window is pasted into).
  virtual std::optional<std::string> field_refusal() = 0;
  virtual AxVerdict ax_insert(std::string_view text) = 0;
  virtual PasteVerdict paste_bridge(std::string_view text) = 0;
  virtual std::expected<void, std::string> post_delete() = 0;
  virtual void show_copy_card(CopyCard card) = 0;
  virtual std::expected<void, std::string> deliver_to_note(std::string_view note_id, std::string_view text) = 0;
  virtual std::string no_receipt_detail(std::string_view reason) = 0;
  // The running application's display name, for cards and permission sentences.
  virtual std::string product() = 0;
};

// What the permission probe granted.
struct Grants {
  bool post_event = false;
  bool accessibility = false;
};
// PasteBridge when keys may be posted, else Ax when accessibility answers, else CopyCard.
InsertPath planned_path(Grants g);

// Every insert and command-mode Delete holds it for its whole run.
inline std::mutex INSERT_LOCK;

// `text` with each standalone "Murmel" replaced by `product`.
std::string named(std::string_view text, std::string_view product);

// Same application: both trimmed, ASCII letters folded; an empty expected id never matches.
bool same_app(std::string_view expected, std::string_view found);

// The decision order, without lock or counters.
std::pair<PasteOutcome, InsertTrace> insert_traced(InsertBackend& b, InsertPath planned, std::string_view text,
                                                   bool auto_paste, const InsertTarget& target);
// One insert under INSERT_LOCK, with its duration, health keys and counter.
std::pair<PasteOutcome, InsertTrace> insert_serialized(InsertBackend& b, InsertPath planned, std::string_view text,
                                                       bool auto_paste, const InsertTarget& target);
// The command-mode Delete into the frontmost application.
PasteOutcome delete_with(InsertBackend& b, InsertPath planned, const std::optional<std::string>& expected);

// Outcome builders.
PasteOutcome copy_only_with(InsertBackend& b, std::string_view text);
PasteOutcome copy_card_with(InsertBackend& b, std::string_view text, CopyCardReason reason, std::string detail);
PasteOutcome hold_with(InsertBackend& b, std::string_view text, CopyCardReason reason, bool copy, std::string detail,
                       std::string message);
// What the bridge's outcome did with the clipboard afterwards.
struct ClipboardResult {
  enum class Kind { Untouched, CopiedAgain, LeftAlone, CopyFailed };
  Kind kind = Kind::Untouched;
  std::string error;  // CopyFailed
};
PasteOutcome outcome_for_verdict(const PasteVerdict& v, const ClipboardResult& clipboard);

// Applications whose accessibility insert lands asynchronously (or not at all), where
// a read-back cannot tell whether the text landed.
bool is_ax_async_app(const std::optional<std::string>& app, bool electron);
// Whether the program at `path` (an executable or its folder) ships the Electron runtime.
bool bundle_has_electron_framework(const std::string& path);

}  // namespace delivery::paste

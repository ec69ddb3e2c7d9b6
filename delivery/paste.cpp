#include "delivery/paste.h"

#include <array>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/json_fields.h"
#include "base/logging.h"
#include "base/text.h"

namespace delivery::paste {

namespace {

constexpr std::string_view kCopiedToClipboard = "Copied to clipboard (Ctrl+V to paste)";
constexpr std::string_view kBridgeWindowMs = "1500";

bool word_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// Every route that ends a take without typing it says why, where the person looks.
void log_not_pasted(CopyCardReason reason, std::string_view detail) {
  base::diagnostics::emit(base::logging::Level::Warn, kTarget, "paste",
                          "not pasted ({reason}): {why} — showing the Copy card",
                          {{"reason", std::string(name(reason))}, {"why", std::string(detail)}});
}

std::pair<PasteOutcome, InsertTrace> no_permission(InsertBackend& b, std::string_view text,
                                                   std::optional<std::string> app) {
  auto out = copy_card_with(
      b, text, CopyCardReason::NoPermission,
      named("PostEvent and Accessibility are both off for Murmel, so it cannot type into this app", b.product()));
  return {std::move(out), InsertTrace{std::move(app), InsertPath::CopyCard, InsertFallback::NoPermission}};
}

// The delivery itself, once the target is known to be the right one.
std::pair<PasteOutcome, InsertTrace> deliver(InsertBackend& b, InsertPath planned, std::string_view text,
                                             std::optional<std::string> app) {
  auto fallback = initial_fallback(planned);
  if (planned == InsertPath::Ax) {
    if (is_ax_async_app(app, b.frontmost_has_electron())) {
      base::logging::info(kTarget, "AX skipped: the frontmost app is on the AX async denylist or Electron");
      fallback = InsertFallback::ElectronDenylist;
    } else {
      auto v = b.ax_insert(text);
      switch (v.kind) {
        case AxVerdict::Kind::Confirmed:
          base::logging::info(kTarget, "insert confirmed: AXSelectedText set on the focused element");
          return {PasteOutcome{"Inserted into frontmost app", true, true},
                  InsertTrace{std::move(app), InsertPath::Ax, fallback}};
        case AxVerdict::Kind::Unverified: {
          base::diagnostics::emit(
              base::logging::Level::Warn, kTarget, "paste",
              "AX insert unverified ({why}) — no Ctrl+V (double-insert risk), showing the Copy card",
              {{"why", v.reason}});
          auto out = copy_card_with(b, text, CopyCardReason::AxUnverified, v.reason);
          return {std::move(out), InsertTrace{std::move(app), InsertPath::CopyCard, InsertFallback::AxUnverified}};
        }
        case AxVerdict::Kind::Refused:
          fallback = v.reason.starts_with(name(InsertFallback::AxUnverifiedUnchanged))
                         ? InsertFallback::AxUnverifiedUnchanged
                         : InsertFallback::AxRefused;
          base::logging::info(kTarget, "AX insert refused ({}) — falling back to the paste bridge", v.reason);
          break;
      }
    }
  }

  auto v = b.paste_bridge(text);
  switch (v.kind) {
    case PasteVerdict::Kind::Receipt:
      if (v.typed)
        base::logging::info(kTarget, "typed into the focused application as keys in {}ms", v.ms);
      else
        base::logging::info(kTarget, "paste confirmed: clipboard read {}ms after Ctrl+V", v.ms);
      return {outcome_for_verdict(v, {}), InsertTrace{std::move(app), InsertPath::PasteBridge, fallback}};
    case PasteVerdict::Kind::Failed: {
      base::diagnostics::emit(base::logging::Level::Error, kTarget, "paste",
                              "paste failed: {err} — showing the Copy card", {{"err", v.reason}});
      auto out = copy_card_with(b, text, CopyCardReason::PasteFailed, v.reason);
      return {std::move(out), InsertTrace{std::move(app), InsertPath::CopyCard, InsertFallback::PasteFailed}};
    }
    case PasteVerdict::Kind::NoReceipt:
      break;
  }
  base::diagnostics::emit(base::logging::Level::Error, kTarget, "paste",
                          "paste not confirmed: {reason} (window={window_ms}ms) — showing the Copy card",
                          {{"reason", v.reason}, {"window_ms", kBridgeWindowMs}});
  ClipboardResult clip{ClipboardResult::Kind::LeftAlone, {}};
  bool copied = false;
  if (!v.clipboard_changed) {
    // Nothing read it and nobody else took the clipboard: leave the text there for the
    // user. A clipboard someone else took is theirs and is not overwritten.
    if (auto r = b.copy(text)) {
      copied = true;
      clip = {ClipboardResult::Kind::CopiedAgain, {}};
    } else {
      clip = {ClipboardResult::Kind::CopyFailed, r.error()};
    }
  }
  b.show_copy_card(CopyCard{std::string(text), CopyCardReason::NoReceipt, b.no_receipt_detail(v.reason), copied,
                            std::nullopt, {}, b.product()});
  return {outcome_for_verdict(v, clip), InsertTrace{std::move(app), InsertPath::CopyCard, InsertFallback::NoReceipt}};
}

}  // namespace

std::string_view PasteOutcome::label() const {
  if (pasted) return "pasted";
  if (copied) return "copied";
  return "failed";
}

std::string_view name(InsertPath p) {
  switch (p) {
    case InsertPath::Ax: return "Ax";
    case InsertPath::PasteBridge: return "PasteBridge";
    case InsertPath::CopyCard: return "CopyCard";
  }
  return "CopyCard";
}

std::string_view name(InsertFallback f) {
  static constexpr std::array<std::string_view, 13> names = {
      "none",          "post_event_denied", "electron_denylist", "ax_refused",    "ax_unverified_unchanged",
      "ax_unverified", "no_receipt",        "paste_failed",      "no_permission", "wrong_target",
      "unknown_target", "secure_field",     "not_text_field"};
  return names.at(static_cast<std::size_t>(f));
}

InsertFallback initial_fallback(InsertPath planned) {
  switch (planned) {
    case InsertPath::PasteBridge: return InsertFallback::None;
    case InsertPath::Ax: return InsertFallback::PostEventDenied;
    case InsertPath::CopyCard: return InsertFallback::NoPermission;
  }
  return InsertFallback::NoPermission;
}

std::string_view name(CopyCardReason r) {
  static constexpr std::array<std::string_view, 7> names = {"no_permission", "no_receipt",   "paste_failed",
                                                            "ax_unverified", "target_moved", "secure_field",
                                                            "not_text_field"};
  return names.at(static_cast<std::size_t>(r));
}

nlohmann::ordered_json CopyCard::to_json() const {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, *this, text);
  j["reason"] = std::string(name(reason));
  MURMEL_JSON_FIELDS(j, *this, detail, copied, repair_service, blocked_permissions, product);
  return j;
}

InsertPath planned_path(Grants g) {
  if (g.post_event) return InsertPath::PasteBridge;
  if (g.accessibility) return InsertPath::Ax;
  return InsertPath::CopyCard;
}

std::string named(std::string_view text, std::string_view product) {
  if (product.empty() || product == kProductWord) return std::string(text);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto at = text.find(kProductWord, i);
    if (at == std::string_view::npos) break;
    const auto end = at + kProductWord.size();
    const bool standalone = (at == 0 || !word_char(static_cast<unsigned char>(text[at - 1]))) &&
                            (end == text.size() || !word_char(static_cast<unsigned char>(text[end])));
    out.append(text.substr(i, at - i));
    out.append(standalone ? product : kProductWord);
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

bool same_app(std::string_view expected, std::string_view found) {
  const auto e = base::text::trim_ascii(expected);
  return !e.empty() && base::text::ascii_iequals(e, base::text::trim_ascii(found));
}

PasteOutcome copy_only_with(InsertBackend& b, std::string_view text) {
  base::logging::info(kTarget, "copy only, as asked (automatic paste off, or a take cancelled or retried)");
  if (auto r = b.copy(text)) return {std::string(kCopiedToClipboard), true, false};
  else return {fmt::format("Clipboard failed: {}", r.error()), false, false};
}

PasteOutcome copy_card_with(InsertBackend& b, std::string_view text, CopyCardReason reason, std::string detail) {
  log_not_pasted(reason, detail);
  const bool copied = b.copy(text).has_value();
  const bool no_perm = reason == CopyCardReason::NoPermission;
  CopyCard card{std::string(text), reason, std::move(detail), copied, std::nullopt, {}, b.product()};
  if (no_perm) {
    card.repair_service = "accessibility";
    card.blocked_permissions = {"PostEvent", "Accessibility"};
  }
  b.show_copy_card(std::move(card));
  std::string msg;
  if (no_perm)
    msg = copied ? "Copied — press Ctrl+V. Repair to auto-insert." : "Clipboard failed — use Copy on the card. Repair to auto-insert.";
  else
    msg = copied ? "Copied — press Ctrl+V." : "Clipboard failed — use Copy on the card.";
  return {std::move(msg), copied, false};
}

PasteOutcome hold_with(InsertBackend& b, std::string_view text, CopyCardReason reason, bool copy, std::string detail,
                       std::string message) {
  log_not_pasted(reason, detail);
  const bool copied = copy && b.copy(text).has_value();
  b.show_copy_card(CopyCard{std::string(text), reason, std::move(detail), copied, std::nullopt, {}, b.product()});
  return {std::move(message), copied, false};
}

PasteOutcome outcome_for_verdict(const PasteVerdict& v, const ClipboardResult& clipboard) {
  if (v.kind == PasteVerdict::Kind::Receipt) return {"Pasted into frontmost app", true, true};
  switch (clipboard.kind) {
    case ClipboardResult::Kind::CopiedAgain:
    case ClipboardResult::Kind::Untouched:
      return {fmt::format("Paste didn't land ({}) — text is on your clipboard", v.reason), true, false};
    case ClipboardResult::Kind::LeftAlone:
      return {fmt::format("Paste didn't land ({}) — your own copy was left alone", v.reason), false, false};
    case ClipboardResult::Kind::CopyFailed:
      return {fmt::format("Paste didn't land ({}) and the clipboard failed: {}", v.reason, clipboard.error), false,
              false};
  }
  return {};
}

std::pair<PasteOutcome, InsertTrace> insert_traced(InsertBackend& b, InsertPath planned, std::string_view text,
                                                   bool auto_paste, const InsertTarget& target) {
  const auto f0 = initial_fallback(planned);
  switch (target.kind) {
    case InsertTarget::Kind::App: {
      const auto& expected = target.id;
      // A password field never gets the text, and neither does the clipboard.
      if (b.target_is_secure())
        return {hold_with(b, text, CopyCardReason::SecureField, false, "the focused field is a secure text field",
                          "Not pasted: that's a password field. Held in the pill, not on your clipboard."),
                InsertTrace{expected, InsertPath::CopyCard, InsertFallback::SecureField}};
      if (!auto_paste) return {copy_only_with(b, text), InsertTrace{std::nullopt, planned, f0}};
      if (!expected) {
        auto front = b.frontmost_app();
        if (planned == InsertPath::CopyCard) return no_permission(b, text, std::move(front));
        return {hold_with(b, text, CopyCardReason::TargetMoved, true,
                          "the dictated app's identity was unreadable at record start",
                          "I couldn't tell which app you dictated into — held in the pill. Insert puts it where you "
                          "are now."),
                InsertTrace{std::move(front), InsertPath::CopyCard, InsertFallback::UnknownTarget}};
      }
      if (planned == InsertPath::CopyCard) return no_permission(b, text, expected);
      auto front = b.frontmost_app();
      if (!front || !same_app(*expected, *front))
        return {hold_with(b, text, CopyCardReason::TargetMoved, true,
                          fmt::format("dictated into {} — {} is in front now", *expected, front ? *front : "no app"),
                          "The app you dictated into isn't in front — held in the pill. Insert puts it where you are "
                          "now."),
                InsertTrace{expected, InsertPath::CopyCard, InsertFallback::WrongTarget}};
      if (auto why = b.field_refusal())
        return {hold_with(b, text, CopyCardReason::NotTextField, true, named(*why, b.product()),
                          "Not pasted: the focused element doesn't take text — copied, press Ctrl+V."),
                InsertTrace{expected, InsertPath::CopyCard, InsertFallback::NotTextField}};
      return deliver(b, planned, text, expected);
    }
    case InsertTarget::Kind::Note: {
      const std::string app(kScratchpadApp);
      if (!auto_paste) return {copy_only_with(b, text), InsertTrace{app, planned, f0}};
      auto r = b.deliver_to_note(target.id.value_or(""), text);
      if (r) return {PasteOutcome{"Added to your Scratchpad note", true, true}, InsertTrace{app, planned, f0}};
      return {hold_with(b, text, CopyCardReason::TargetMoved, true, r.error(),
                        "The Scratchpad note closed before the take finished — it's held on the pill"),
              InsertTrace{app, InsertPath::CopyCard, InsertFallback::WrongTarget}};
    }
    case InsertTarget::Kind::Frontmost: break;
  }
  if (!auto_paste) return {copy_only_with(b, text), InsertTrace{std::nullopt, planned, f0}};
  auto front = b.frontmost_app();
  if (planned == InsertPath::CopyCard) return no_permission(b, text, std::move(front));
  return deliver(b, planned, text, std::move(front));
}

std::pair<PasteOutcome, InsertTrace> insert_serialized(InsertBackend& b, InsertPath planned, std::string_view text,
                                                       bool auto_paste, const InsertTarget& target) {
  std::lock_guard lock(INSERT_LOCK);
  const auto start = std::chrono::steady_clock::now();
  auto result = insert_traced(b, planned, text, auto_paste, target);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  base::diagnostics::record_duration("paste", "insert", static_cast<std::uint64_t>(ms));
  base::diagnostics::set_state("insert.path",
                               fmt::format("{}/{}", name(result.second.path), name(result.second.fallback)));
  base::diagnostics::set_state("insert.outcome", std::string(result.first.label()));
  base::diagnostics::record_value(fmt::format("{}.{}", "paste", result.first.label()), 1);
  return result;
}

PasteOutcome delete_with(InsertBackend& b, InsertPath planned, const std::optional<std::string>& expected) {
  if (planned == InsertPath::CopyCard)
    return {named("Accessibility is off for Murmel — Repair to let me edit your selection.", b.product()), false,
            false};
  if (expected) {
    auto front = b.frontmost_app();
    if (!front || !same_app(*expected, *front)) return {"You switched apps, so I didn't delete anything", false, false};
  }
  if (auto r = b.post_delete(); !r) {
    base::diagnostics::emit(base::logging::Level::Error, kTarget, "paste", "delete failed: {err}",
                            {{"err", r.error()}});
    return {fmt::format("Couldn't delete ({}).", r.error()), false, false};
  }
  return {"Deleted in frontmost app", false, true};
}

bool is_ax_async_app(const std::optional<std::string>& app, bool electron) {
  if (electron) return true;
  if (!app) return false;
  static constexpr std::array<std::string_view, 5> denylist = {
      "com.anthropic.claudefordesktop", "com.google.chrome", "com.tinyspeck.slackmacgap", "com.microsoft.vscode",
      "com.hnc.discord"};
  const auto a = base::text::trim_ascii(*app);
  for (auto d : denylist)
    if (base::text::ascii_iequals(a, d)) return true;
  return false;
}

bool bundle_has_electron_framework(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir(path);
  if (fs::is_regular_file(dir, ec)) dir = dir.parent_path();
  // An application folder that carries the Electron runtime's framework (the packaged
  // layout), or the archive an Electron program starts from beside its executable.
  for (const auto& p : {dir / "Contents" / "Frameworks" / "Electron Framework.framework",
                        dir / "resources" / "electron.asar", dir / "resources" / "app.asar"}) {
    if (fs::exists(p, ec)) return true;
  }
  return false;
}

}  // namespace delivery::paste

#include "delivery/live_insert.h"

#include <array>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/logging.h"
#include "base/smoke.h"
#include "base/text.h"
#include "delivery/scratchpad.h"
#include "dictation/structure_format.h"
#include "permissions/naming.h"
#include "permissions/perm_probe.h"
#include "permissions/watcher.h"
#include "transcription/take_stage.h"

namespace delivery::paste {

namespace {

constexpr std::string_view kSmokeRefusal = "--smoke: refusing to synthesize a paste — transcript left on the clipboard";

bool smoke_forbids_input() {
  return base::smoke::ARMED.load() || (base::smoke::RELEASE_ARMED.load() && !base::smoke::INSERT_PERMIT.load());
}

bool granted(const permissions::perm_probe::ServiceProbe& p) {
  return p.state == permissions::perm_probe::ProbeState::Granted ||
         (p.state == permissions::perm_probe::ProbeState::DevHostAttributed &&
          p.raw == permissions::perm_probe::RawAnswer::Granted);
}

}  // namespace

bool is_terminal(std::string_view app_id) {
  return dictation::structure::is_terminal_class(app_id);
}

bool types_as_keys(std::string_view app_id) {
  const auto id = base::text::ascii_lower(base::text::trim_ascii(app_id));
  return id == "xterm" || id == "uxterm";
}

std::expected<void, std::string> copy_text(const Desktop& d, std::string_view text) {
  if (!d.tx) return std::unexpected(std::string("clipboard write: no clipboard"));
  return paste_tx::copy_plain(d.tx, text);
}

std::expected<void, std::string> LiveInsert::copy(std::string_view text) { return copy_text(d_, text); }

std::optional<std::string> LiveInsert::frontmost_app() {
  return focus::frontmost_bundle_id(d_.sources());
}

bool LiveInsert::frontmost_has_electron() {
  auto path = focus::frontmost_bundle_path(d_.sources());
  return path && bundle_has_electron_framework(*path);
}

bool LiveInsert::target_is_secure() {
  // Nothing on this desktop hides keys from other clients the way a secure keyboard
  // entry does elsewhere, so an unknown field counts as not secure.
  return focus::focused_is_secure(d_.sources()) == focus::Secure::Yes;
}

std::optional<std::string> LiveInsert::field_refusal() {
  auto c = focus::should_auto_paste(d_.sources());
  base::logging::info(kTarget, "text field check: {}", c.why);
  if (c.takes_text) return std::nullopt;
  return c.why;
}

AxVerdict LiveInsert::ax_insert(std::string_view text) {
  return focus::insert_selected_text(d_.sources(), text);
}

PasteVerdict LiveInsert::paste_bridge(std::string_view text) {
  if (!d_.tx) return PasteVerdict::failed("no clipboard");
  return paste_tx::paste_bridge(d_.tx, text);
}

std::expected<void, std::string> LiveInsert::post_delete() {
  if (!d_.tx) return std::unexpected(std::string("no keyboard"));
  return paste_tx::post_delete(d_.tx);
}

void LiveInsert::show_copy_card(CopyCard card) {
  base::logging::info(kTarget, "copy card shown reason={} detail={}", name(card.reason), card.detail);
  if (d_.hold_copy_card) d_.hold_copy_card(card);
  const auto payload = nlohmann::json::parse(card.to_json().dump());
  if (!d_.emit || !d_.emit("insert-copy-card", payload))
    base::diagnostics::emit(base::logging::Level::Warn, kTarget, "paste", "emit {event}: {err}",
                            {{"event", "insert-copy-card"}, {"err", d_.emit ? "not delivered" : "no pages"}});
}

std::expected<void, std::string> LiveInsert::deliver_to_note(std::string_view note_id, std::string_view text) {
  if (!d_.panels) return std::unexpected(std::string("the Scratchpad window does not exist"));
  return scratchpad::deliver(*d_.panels, note_id, text);
}

std::string LiveInsert::no_receipt_detail(std::string_view reason) {
  permissions::poke_watch(permissions::WatchReason::Refusal);
  // A paste here needs no accessibility grant (the keys go through XTest, the portal or
  // the compositor): the card names what did happen, never a grant that would not help.
  return std::string(reason);
}

std::string LiveInsert::product() { return d_.product ? d_.product() : std::string(kProductWord); }

Grants probe_grants(const Desktop& d) {
  if (!d.probes) return {};
  const auto report = permissions::perm_probe::probe_all(*d.probes);
  base::logging::debug(kTarget, "insert probe: ax={} post={}",
                       permissions::perm_probe::debug_word(report.accessibility.state),
                       permissions::perm_probe::debug_word(report.post_event.state));
  return {granted(report.post_event), granted(report.accessibility)};
}

PasteOutcome insert_take(const Desktop& d, std::string_view text, bool auto_paste, const InsertTarget& target,
                         transcription::take_stage::TakeStages* stages, InsertTrace* trace_out) {
  if (auto_paste && smoke_forbids_input()) {
    base::diagnostics::emit(base::logging::Level::Warn, kTarget, "paste", kSmokeRefusal);
    if (auto r = copy_text(d, text); !r) return {fmt::format("Clipboard failed: {}", r.error()), false, false};
    return {std::string(kSmokeRefusal), true, false};
  }
  Grants g{true, false};
  if (auto_paste) g = probe_grants(d);
  const auto planned = auto_paste ? planned_path(g) : InsertPath::PasteBridge;
  LiveInsert backend(d);
  struct Result {
    PasteOutcome outcome;
    InsertTrace trace;
    bool pasted;
  };
  auto run = [&] {
    auto r = insert_serialized(backend, planned, text, auto_paste, target);
    return Result{r.first, r.second, r.first.pasted};
  };
  const auto [outcome, trace, pasted] = stages ? stages->around_paste(auto_paste, run) : run();
  if (trace_out) *trace_out = trace;
  if (auto_paste || trace.path == InsertPath::CopyCard)
    base::logging::info(kTarget, "insert path={} app={} fallback={}", name(trace.path), trace.app.value_or("unknown"),
                        name(trace.fallback));
  return outcome;
}

PasteOutcome delete_selection(const Desktop& d, const std::optional<std::string>& expected) {
  if (smoke_forbids_input()) {
    constexpr std::string_view refusal = "--smoke: refusing to synthesize a keystroke into the frontmost app";
    base::diagnostics::emit(base::logging::Level::Warn, kTarget, "paste", refusal);
    return {std::string(refusal), false, false};
  }
  const auto g = probe_grants(d);
  LiveInsert backend(d);
  std::lock_guard lock(INSERT_LOCK);
  return delete_with(backend, planned_path(g), expected);
}

}  // namespace delivery::paste

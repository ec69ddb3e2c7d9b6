#pragma once
// The application's text delivery: the insert routing over the real clipboard, keys,
// frontmost application, focused element and Scratchpad, with the permission probe
// that picks the planned path. Start-up builds one `Desktop` record; tests build it
// from the fakes beside the platform interfaces.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "delivery/focus.h"
#include "delivery/paste.h"
#include "delivery/paste_tx.h"
#include "platform/panel.h"
#include "platform/privacy_probes.h"

namespace transcription::take_stage {
class TakeStages;
}

namespace delivery::paste {

struct Desktop {
  std::shared_ptr<paste_tx::Context> tx;
  std::shared_ptr<platform::Accessibility> a11y;
  std::shared_ptr<platform::FrontmostApp> front;
  std::shared_ptr<platform::PanelWindows> panels;
  std::shared_ptr<platform::PrivacyProbes> probes;  // none: nothing granted
  // The pill keeps the card until it is used, dismissed or replaced. None: not kept.
  std::function<void(const CopyCard&)> hold_copy_card;
  // An event to every page; false when it could not be sent. None: dropped.
  std::function<bool(std::string_view event, const nlohmann::json& payload)> emit;
  // The running application's display name. None: the product word.
  std::function<std::string()> product;

  focus::Sources sources() const { return {a11y.get(), front.get()}; }
};

// The routing's backend on a desktop.
class LiveInsert final : public InsertBackend {
 public:
  explicit LiveInsert(const Desktop& d) : d_(d) {}
  std::expected<void, std::string> copy(std::string_view text) override;
  std::optional<std::string> frontmost_app() override;
  bool frontmost_has_electron() override;
  bool target_is_secure() override;
  std::optional<std::string> field_refusal() override;
  AxVerdict ax_insert(std::string_view text) override;
  PasteVerdict paste_bridge(std::string_view text) override;
  std::expected<void, std::string> post_delete() override;
  void show_copy_card(CopyCard card) override;
  std::expected<void, std::string> deliver_to_note(std::string_view note_id, std::string_view text) override;
  std::string no_receipt_detail(std::string_view reason) override;
  std::string product() override;

 private:
  const Desktop& d_;
};

// Writes plain text to the clipboard (on the main thread, waited for); the error is
// "clipboard write: {}".
std::expected<void, std::string> copy_text(const Desktop& d, std::string_view text);

// What the probe grants, with its log line.
Grants probe_grants(const Desktop& d);

// One take's text into its target; `auto_paste` false copies only. Blocking; never on
// the main thread.
// `trace_out`, when given, receives the trace (none for the smoke refusal).
PasteOutcome insert_take(const Desktop& d, std::string_view text, bool auto_paste, const InsertTarget& target,
                         transcription::take_stage::TakeStages* stages = nullptr, InsertTrace* trace_out = nullptr);
// The command-mode Delete into the application the command was spoken into.
PasteOutcome delete_selection(const Desktop& d, const std::optional<std::string>& expected);

// Window classes of terminals, which paste with Ctrl+Shift+V.
bool is_terminal(std::string_view app_id);
// Window classes of terminals that paste the clipboard on no chord (xterm), where the
// text is typed as keys.
bool types_as_keys(std::string_view app_id);

}  // namespace delivery::paste

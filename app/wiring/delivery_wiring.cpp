#include "app/wiring/delivery_wiring.h"

#include "app/commands/commands_notes.h"
#include "audio/record.h"
#include "base/logging.h"
#include "delivery/scratchpad.h"
#include "delivery/secure_input.h"
#include "dictation/app_status.h"
#include "permissions/perm_truth.h"
#include "ui/web_assets.h"

namespace delivery_wiring {

namespace {

constexpr std::string_view kTarget = "murmel::delivery";

class RoutedHistoryDelivery final : public history::TextDelivery {
 public:
  explicit RoutedHistoryDelivery(std::shared_ptr<paste::Desktop> d) : d_(std::move(d)) {}
  std::expected<void, std::string> copy_text(std::string_view text) override { return paste::copy_text(*d_, text); }
  std::expected<void, std::string> copy_text_sequenced(std::string_view text) override {
    if (!d_->tx) return std::unexpected(std::string("clipboard write: no clipboard"));
    return paste_tx::copy_text_sequenced(d_->tx, text);
  }
  history::PasteOutcome insert_take(std::string_view text) override {
    auto out = paste::insert_take(*d_, text, true, paste::InsertTarget::frontmost());
    return {out.message, out.pasted};
  }

 private:
  std::shared_ptr<paste::Desktop> d_;
};

paste::InsertTarget to_target(const take::InsertTarget& t) {
  switch (t.kind) {
    case take::InsertTarget::Kind::App: return paste::InsertTarget::app(t.bundle_id);
    case take::InsertTarget::Kind::Note: return paste::InsertTarget::note(t.note_id);
    case take::InsertTarget::Kind::Frontmost: break;
  }
  return paste::InsertTarget::frontmost();
}

take::PasteOutcome to_take(const paste::PasteOutcome& o, bool secure_hold) {
  return {o.message, o.copied, o.pasted, secure_hold};
}

}  // namespace

static std::map<std::string, std::string> window_titles();

std::shared_ptr<paste::Desktop> make_desktop(platform::WindowShell& shell, platform::GtkShell* windows,
                                             std::shared_ptr<platform::PrivacyProbes> probes) {
  platform::SessionDesktop x11;
  x11.keys = platform::make_xtest_keys();
  x11.front = platform::make_x11_frontmost();
  x11.probes = std::move(probes);
  return make_desktop(shell, windows, x11);
}

std::shared_ptr<paste::Desktop> make_desktop(platform::WindowShell& shell, platform::GtkShell* windows,
                                             const platform::SessionDesktop& session) {
  auto d = std::make_shared<paste::Desktop>();
  d->probes = session.probes;
  d->a11y = platform::make_atspi_accessibility();
  d->front = session.front;
  d->product = [] { return perm_truth::product_name(); };
  // Start-up hands held cards to the pill; until then (and in tests) a card is only
  // logged. The event still reaches every page.
  d->hold_copy_card = [](const paste::CopyCard& card) {
    logging::info(kTarget, "copy card held reason={} copied={}", paste::name(card.reason), card.copied);
  };
  if (windows) {
    auto tx = std::make_shared<paste_tx::Context>();
    tx->board = platform::make_gtk_pasteboard();
    tx->keys = session.keys;
    tx->post_main = [&shell](std::function<void()> task) {
      shell.run_on_main(std::move(task));
      return true;
    };
    tx->terminal_in_front = [front = d->front] {
      auto f = front->frontmost();
      return f && paste::is_terminal(f->app_id);
    };
    d->tx = tx;
    d->panels = platform::make_gtk_panels(*windows, window_titles());
    d->emit = [windows](std::string_view event, const nlohmann::json& payload) { return windows->emit(event, payload); };
  }
  return d;
}

void add_handlers(dispatcher::Handlers& handlers, std::shared_ptr<db::Database> db,
                  std::shared_ptr<paste::Desktop> desktop) {
  commands::add_notes_handlers(handlers, {db, desktop->panels});
  auto delivery = history_delivery(desktop);
  handlers["copy_entry"] = [delivery](const dispatcher::Args& a) -> dispatcher::Outcome {
    auto r = history::copy_entry(*delivery, a.str(0));
    if (!r) return dispatcher::fail(std::move(r.error()));
    return *r;
  };
  handlers["paste_entry"] = [delivery](const dispatcher::Args& a) -> dispatcher::Outcome {
    auto r = history::paste_entry(*delivery, a.str(0));
    if (!r) return dispatcher::fail(std::move(r.error()));
    return *r;
  };
}

static std::map<std::string, std::string> window_titles() {
  std::map<std::string, std::string> titles;
  for (const auto& w : ui::window_specs()) titles[w.label] = w.title;
  return titles;
}

void attach_scratchpad_hook(platform::GtkShell& windows) {
  windows.set_window_hook(scratchpad::kLabel, [panels = platform::make_gtk_panels(windows, window_titles())](
                                                  platform::WindowEvent e) { scratchpad::on_window_event(*panels, e); });
}

void start_watchdog(std::shared_ptr<murmel::AppState> state, take::AppHandle env) {
  secure_input::start(secure_input::live_probe(), [state, env](const secure_input::SecureInputStatus& s) {
    state->secure_input.with([&](murmel::SecureInputState& slot) {
      slot.blocked = s.blocked;
      slot.holder = s.holder;
    });
    if (env) take::emit_status(*env, *state);
  });
}

void install_focus_probe(std::shared_ptr<paste::Desktop> desktop) {
  record::install_focus_probe(
      {[desktop] { return focus::frontmost_app_name(desktop->sources()); },
       [desktop] { return focus::frontmost_bundle_id(desktop->sources()); },
       [desktop](const std::optional<std::string>& bundle) { return focus::read_ax_context(desktop->sources(), bundle); }});
}

void uninstall_focus_probe() { record::install_focus_probe({}); }

void fill_seam(take::DeliverySeam& seam, std::shared_ptr<paste::Desktop> desktop) {
  seam.insert_take = [desktop](const std::string& text, bool auto_paste, const take::InsertTarget& target,
                               take_stage::TakeStages* stages) {
    paste::InsertTrace trace;
    trace.fallback = paste::InsertFallback::None;
    auto out = paste::insert_take(*desktop, text, auto_paste, to_target(target), stages, &trace);
    // A password field keeps the text off the clipboard; the take must not keep it
    // anywhere else either.
    return to_take(out, trace.fallback == paste::InsertFallback::SecureField);
  };
  seam.delete_selection = [desktop](const std::optional<std::string>& bundle) {
    return to_take(paste::delete_selection(*desktop, bundle), false);
  };
  seam.should_auto_paste = [desktop] { return focus::should_auto_paste(desktop->sources()); };
  seam.dictation_note = [] { return scratchpad::dictation_note(); };
}

std::shared_ptr<history::TextDelivery> history_delivery(std::shared_ptr<paste::Desktop> desktop) {
  return std::make_shared<RoutedHistoryDelivery>(std::move(desktop));
}

}  // namespace delivery_wiring

#include "app/wiring/delivery_wiring.h"

#include "app/commands/commands_notes.h"
#include "audio/record.h"
#include "base/logging.h"
#include "delivery/scratchpad.h"
#include "dictation/app_status.h"
#include "permissions/perm_truth.h"
#include "ui/web_assets.h"

namespace app::delivery_wiring {

namespace {

constexpr std::string_view kTarget = "murmel::delivery";

class RoutedHistoryDelivery final : public storage::history::TextDelivery {
 public:
  explicit RoutedHistoryDelivery(std::shared_ptr<delivery::paste::Desktop> d) : d_(std::move(d)) {}
  std::expected<void, std::string> copy_text(std::string_view text) override {
    return delivery::paste::copy_text(*d_, text);
  }
  std::expected<void, std::string> copy_text_sequenced(std::string_view text) override {
    if (!d_->tx) return std::unexpected(std::string("clipboard write: no clipboard"));
    return delivery::paste_tx::copy_text_sequenced(d_->tx, text);
  }
  storage::history::PasteOutcome insert_take(std::string_view text) override {
    auto out = delivery::paste::insert_take(*d_, text, true, delivery::paste::InsertTarget::frontmost());
    return {out.message, out.pasted};
  }

 private:
  std::shared_ptr<delivery::paste::Desktop> d_;
};

delivery::paste::InsertTarget to_target(const dictation::take::InsertTarget& t) {
  switch (t.kind) {
    case dictation::take::InsertTarget::Kind::App:
      return delivery::paste::InsertTarget::app(t.bundle_id);
    case dictation::take::InsertTarget::Kind::Note:
      return delivery::paste::InsertTarget::note(t.note_id);
    case dictation::take::InsertTarget::Kind::Frontmost:
      break;
  }
  return delivery::paste::InsertTarget::frontmost();
}

dictation::take::PasteOutcome to_take(const delivery::paste::PasteOutcome& o, delivery::paste::InsertFallback f) {
  return {o.message, o.copied, o.pasted, f == delivery::paste::InsertFallback::SecureField,
          f == delivery::paste::InsertFallback::NotTextField};
}

}  // namespace

static std::map<std::string, std::string> window_titles();

std::shared_ptr<delivery::paste::Desktop> make_desktop(platform::WindowShell& shell, platform::GtkShell* windows,
                                                       std::shared_ptr<platform::PrivacyProbes> probes) {
  platform::SessionDesktop x11;
  x11.keys = platform::make_xtest_keys();
  x11.front = platform::make_x11_frontmost();
  x11.probes = std::move(probes);
  return make_desktop(shell, windows, x11);
}

std::shared_ptr<delivery::paste::Desktop> make_desktop(platform::WindowShell& shell, platform::GtkShell* windows,
                                                       const platform::SessionDesktop& session) {
  auto d = std::make_shared<delivery::paste::Desktop>();
  d->probes = session.probes;
  d->a11y = platform::make_atspi_accessibility();
  d->front = session.front;
  d->product = [] { return permissions::perm_truth::product_name(); };
  // Start-up hands held cards to the pill; until then (and in tests) a card is only
  // logged. The event still reaches every page.
  d->hold_copy_card = [](const delivery::paste::CopyCard& card) {
    base::logging::info(kTarget, "copy card held reason={} copied={}", delivery::paste::name(card.reason), card.copied);
  };
  if (windows) {
    auto tx = std::make_shared<delivery::paste_tx::Context>();
    tx->board = session.board ? session.board : platform::make_gtk_pasteboard();
    tx->keys = session.keys;
    tx->post_main = [&shell](std::function<void()> task) {
      shell.run_on_main(std::move(task));
      return true;
    };
    tx->terminal_in_front = [front = d->front] {
      auto f = front->frontmost();
      return f && delivery::paste::is_terminal(f->app_id);
    };
    tx->types_in_front = [front = d->front] {
      auto f = front->frontmost();
      return f && delivery::paste::types_as_keys(f->app_id);
    };
    d->tx = tx;
    d->panels = platform::make_gtk_panels(*windows, window_titles());
    d->emit = [windows](std::string_view event, const nlohmann::json& payload) { return windows->emit(event, payload); };
  }
  return d;
}

void add_handlers(dispatcher::Handlers& handlers, std::shared_ptr<storage::db::Database> db,
                  std::shared_ptr<delivery::paste::Desktop> desktop) {
  commands::add_notes_handlers(handlers, {db, desktop->panels});
  auto delivery = history_delivery(desktop);
  handlers["copy_entry"] = [delivery](const dispatcher::Args& a) -> app::dispatcher::Outcome {
    auto r = storage::history::copy_entry(*delivery, a.str(0));
    if (!r) return dispatcher::fail(std::move(r.error()));
    return *r;
  };
  handlers["paste_entry"] = [delivery](const dispatcher::Args& a) -> app::dispatcher::Outcome {
    auto r = storage::history::paste_entry(*delivery, a.str(0));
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
  windows.set_window_hook(delivery::scratchpad::kLabel,
                          [panels = platform::make_gtk_panels(windows, window_titles())](platform::WindowEvent e) {
                            delivery::scratchpad::on_window_event(*panels, e);
                          });
}

void install_focus_probe(std::shared_ptr<delivery::paste::Desktop> desktop) {
  audio::record::install_focus_probe({[desktop] { return delivery::focus::frontmost_app_name(desktop->sources()); },
                                      [desktop] { return delivery::focus::frontmost_bundle_id(desktop->sources()); },
                                      [desktop](const std::optional<std::string>& bundle) {
                                        return delivery::focus::read_ax_context(desktop->sources(), bundle);
                                      }});
}

void uninstall_focus_probe() {
  audio::record::install_focus_probe({});
}

void fill_seam(dictation::take::DeliverySeam& seam, std::shared_ptr<delivery::paste::Desktop> desktop) {
  seam.insert_take = [desktop](const std::string& text, bool auto_paste, const dictation::take::InsertTarget& target,
                               transcription::take_stage::TakeStages* stages) {
    delivery::paste::InsertTrace trace;
    trace.fallback = delivery::paste::InsertFallback::None;
    auto out = delivery::paste::insert_take(*desktop, text, auto_paste, to_target(target), stages, &trace);
    // A password field keeps the text off the clipboard; the take must not keep it
    // anywhere else either.
    return to_take(out, trace.fallback);
  };
  seam.delete_selection = [desktop](const std::optional<std::string>& bundle) {
    return to_take(delivery::paste::delete_selection(*desktop, bundle), delivery::paste::InsertFallback::None);
  };
  seam.dictation_note = [] { return delivery::scratchpad::dictation_note(); };
}

std::shared_ptr<storage::history::TextDelivery> history_delivery(std::shared_ptr<delivery::paste::Desktop> desktop) {
  return std::make_shared<RoutedHistoryDelivery>(std::move(desktop));
}

}  // namespace app::delivery_wiring

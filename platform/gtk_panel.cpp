#include <gtk/gtk.h>

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/main_call.h"
#include "platform/gtk_shell.h"
#include "platform/panel.h"

namespace platform {

namespace {

// A value computed on the main thread, waited for a bounded time. A task the shell
// drops unrun (the loop has ended) ends the wait at once.
template <class T>
std::optional<T> on_main(GtkShell& shell, std::function<T()> job, std::chrono::milliseconds wait) {
  return base::main_call::call_or_nothing<T>(
      [&shell](std::function<void()> task) { shell.run_on_main(std::move(task)); }, std::move(job), wait);
}

class GtkPanels final : public PanelWindows {
 public:
  GtkPanels(GtkShell& shell, std::map<std::string, std::string> titles) : shell_(shell), titles_(std::move(titles)) {}

  bool defined(std::string_view label) override { return shell_.window(label) != nullptr; }

  std::expected<void, std::string> post_main(std::function<void()> task) override {
    shell_.run_on_main(std::move(task));
    return {};
  }

  bool is_panel(std::string_view label) override { return panels_.contains(std::string(label)); }

  std::expected<void, std::string> convert_to_panel(std::string_view label) override {
    GtkWindow* w = find(label);
    if (!w) return std::unexpected(fmt::format("no top-level window for \"{}\"", label));
    // A utility window floats above normal windows, stays out of the taskbar and the
    // pager, and never makes the application the active one by being shown.
    if (!gtk_widget_get_mapped(GTK_WIDGET(w))) gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    gtk_window_set_accept_focus(w, TRUE);
    panels_.insert(std::string(label));
    return {};
  }

  std::expected<void, std::string> order_front(std::string_view label) override {
    GtkWindow* w = find(label);
    if (!w) return std::unexpected(fmt::format("no top-level window for \"{}\"", label));
    gtk_widget_show_all(GTK_WIDGET(w));
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_raise(g);
    return {};
  }

  std::expected<void, std::string> make_key(std::string_view label) override {
    GtkWindow* w = find(label);
    if (!w) return std::unexpected(fmt::format("no top-level window for \"{}\"", label));
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_focus(g, GDK_CURRENT_TIME);
    return {};
  }

  std::expected<void, std::string> hide(std::string_view label) override {
    if (!defined(label)) return std::unexpected(fmt::format("no window labelled \"{}\"", label));
    shell_.run_on_main([this, l = std::string(label)] { shell_.hide(l); });
    return {};
  }

  std::optional<bool> is_visible(std::string_view label) override {
    return on_main<bool>(
        shell_,
        [this, l = std::string(label)]() -> bool {
          auto* w = shell_.window(l);
          return w && w->is_visible();
        },
        std::chrono::seconds(1));
  }

  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           const nlohmann::json& payload) override {
    const auto script = fmt::format("window.__murmel && window.__murmel.deliver({}, {})",
                                    nlohmann::json(std::string(event)).dump(), payload.dump());
    shell_.evaluate(std::string(label), script, [](ScriptResult) {});
    return {};
  }

  std::expected<void, std::string> emit_all(std::string_view event, const nlohmann::json& payload) override {
    if (!shell_.emit(event, payload)) return std::unexpected(std::string("the window shell has ended"));
    return {};
  }

 private:
  GtkWindow* find(std::string_view label) {
    auto it = titles_.find(std::string(label));
    if (it == titles_.end()) return nullptr;
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      auto* w = GTK_WINDOW(l->data);
      const char* title = gtk_window_get_title(w);
      if (title && it->second == title) {
        found = w;
        break;
      }
    }
    g_list_free(all);
    return found;
  }

  GtkShell& shell_;
  std::map<std::string, std::string> titles_;
  std::set<std::string> panels_;  // main thread only
};

}  // namespace

std::shared_ptr<PanelWindows> make_gtk_panels(GtkShell& shell, std::map<std::string, std::string> titles) {
  return std::make_shared<GtkPanels>(shell, std::move(titles));
}

}  // namespace platform

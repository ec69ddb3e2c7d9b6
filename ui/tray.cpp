#include "ui/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/logging.h"
#include "platform/global_shortcuts.h"
#include "platform/key_names.h"

namespace ui::tray_menu {
namespace {

constexpr const char* kIdKey = "murmel-tray-id";

constexpr Item kItems[] = {
    {"toggle", "Start Dictation", TrayCommand::Toggle},
    {"paste_last", "Paste Last Transcript", TrayCommand::PasteLast},
    {"copy_last", "Copy Last Transcript", TrayCommand::CopyLast},
    {"paste_raw", "Undo AI Edit (Paste Raw)", TrayCommand::PasteRaw},
    {"meeting_notes_open", "Meeting notes ready — Open", TrayCommand::NotesReady},
    {"meeting_toggle", "Record a meeting", TrayCommand::MeetingToggle},
    {"meeting_kind", "Record a meeting as…", TrayCommand::None},
    {"hands_free", "Hands-free", TrayCommand::HandsFree},
    {"show", "Open Murmel", TrayCommand::Show},
    {"history", "Transcript History…", TrayCommand::History},
    {"settings", "Settings…", TrayCommand::Settings},
    {"shortcuts", "Keyboard Shortcuts…", TrayCommand::Shortcuts},
    {"notetaker_setup", "Set up Notetaker…", TrayCommand::NotetakerSetup},
    {"hide_pill_hour", "Hide Pill for 1 Hour", TrayCommand::HidePillHour},
    {"show_pill_now", "Show Pill Now", TrayCommand::ShowPillNow},
    {"feedback", "Send Feedback…", TrayCommand::Feedback},
    {"quit", "Quit Murmel", TrayCommand::Quit},
};

// "Ctrl+Super+V" or "Ctrl+Alt+KeyK" → the key and modifiers GTK shows ("Cmd" is read as Super
// too). Key names are single characters or the W3C key codes the chord settings store.
void set_accelerator(GtkWidget* item, const std::optional<std::string>& text) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
  if (!GTK_IS_ACCEL_LABEL(child)) return;
  guint key = 0;
  unsigned mods = 0;
  std::string_view rest = text ? std::string_view(*text) : std::string_view();
  while (!rest.empty()) {
    const auto plus = rest.find('+');
    const std::string_view part = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    if (plus == std::string_view::npos) {
      if (part.size() == 1)
        key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(part[0])));
      else
        key = static_cast<guint>(platform::keysym_of_code(part));
    } else if (part == "Ctrl" || part == "Control") {
      mods |= GDK_CONTROL_MASK;
    } else if (part == "Cmd" || part == "Command" || part == "Super") {
      mods |= GDK_SUPER_MASK;
    } else if (part == "Alt" || part == "Option") {
      mods |= GDK_MOD1_MASK;
    } else if (part == "Shift") {
      mods |= GDK_SHIFT_MASK;
    } else {
      key = 0;  // not an accelerator: the item goes without one
      break;
    }
  }
  gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, static_cast<GdkModifierType>(key ? mods : 0));
}

GtkWidget* new_item(std::string_view id, std::string_view text, bool enabled, bool check = false) {
  const std::string t(text);
  GtkWidget* w = check ? gtk_check_menu_item_new_with_label(t.c_str()) : gtk_menu_item_new_with_label(t.c_str());
  g_object_set_data_full(G_OBJECT(w), kIdKey, g_strndup(id.data(), id.size()), g_free);
  gtk_widget_set_sensitive(w, enabled);
  gtk_widget_show(w);
  return w;
}

struct Choice {
  std::function<void(std::string_view)> on_choice;
};

void on_activate(GtkMenuItem* item, gpointer p) {
  auto* choice = static_cast<Choice*>(p);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  if (id && choice->on_choice) choice->on_choice(id);
}

void connect(GtkWidget* w, const std::shared_ptr<Choice>& choice) {
  // Each item keeps the shared handler alive for as long as it lives.
  auto* held = new std::shared_ptr<Choice>(choice);
  g_signal_connect_data(w, "activate", G_CALLBACK(+[](GtkMenuItem* i, gpointer p) {
                          on_activate(i, static_cast<std::shared_ptr<Choice>*>(p)->get());
                        }),
                        held, [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Choice>*>(p); },
                        GConnectFlags(0));
}

void add_to_icon_search_path(const std::string& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** paths = nullptr;
  gint n = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &n);
  bool present = false;
  for (gint i = 0; i < n && !present; ++i) present = folder == paths[i];
  g_strfreev(paths);
  if (!present) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

// A small round mark, drawn once into a PNG the indicator service can read.
std::expected<std::string, std::string> write_icon(const std::string& folder) {
  GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 44, 44);
  if (!pix) return std::unexpected(std::string("tray template icon: out of memory"));
  const int stride = gdk_pixbuf_get_rowstride(pix);
  guchar* px = gdk_pixbuf_get_pixels(pix);
  for (int y = 0; y < 44; ++y)
    for (int x = 0; x < 44; ++x) {
      guchar* p = px + y * stride + x * 4;
      const int dx = x - 22, dy = y - 24;
      const bool body = dx * dx + dy * dy <= 15 * 15;
      const bool eye = (x - 27) * (x - 27) + (y - 19) * (y - 19) <= 4;
      p[0] = p[1] = p[2] = 0;
      p[3] = body && !eye ? 255 : 0;
    }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string path = (std::filesystem::path(folder) / "murmel-tray.png").string();
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pix, path.c_str(), "png", &error, nullptr);
  g_object_unref(pix);
  if (!saved) {
    std::string e = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected("tray template icon: " + e);
  }
  return path;
}

}  // namespace

const Item* item(std::string_view id) {
  for (const auto& i : kItems)
    if (i.id == id) return &i;
  return nullptr;
}

std::string_view label(std::string_view id) {
  if (const Item* i = item(id)) return i->label;
  base::logging::panic(fmt::format("tray_menu: no item with id \"{}\"", id));
}

MenuItem::MenuItem(GtkWidget* widget) : widget_(GTK_WIDGET(g_object_ref_sink(widget))) {}
MenuItem::~MenuItem() { g_object_unref(widget_); }
void MenuItem::set_text(std::string_view text) { gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), std::string(text).c_str()); }
void MenuItem::set_enabled(bool enabled) { gtk_widget_set_sensitive(widget_, enabled); }
void MenuItem::set_accelerator(const std::optional<std::string>& text) {
  ui::tray_menu::set_accelerator(widget_, text);
}
std::string MenuItem::accelerator() const {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget_));
  if (!GTK_IS_ACCEL_LABEL(child)) return {};
  guint key = 0;
  GdkModifierType mods{};
  gtk_accel_label_get_accel(GTK_ACCEL_LABEL(child), &key, &mods);
  if (key == 0) return {};
  gchar* name = gtk_accelerator_name(key, mods);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}
void CheckMenuItem::set_checked(bool checked) { gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget()), checked); }

Menu::Menu(GtkWidget* menu) : menu_(GTK_WIDGET(g_object_ref_sink(menu))) {}
Menu::~Menu() { g_object_unref(menu_); }

std::vector<Menu::Entry> Menu::entries() const {
  std::vector<Entry> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
  for (GList* l = children; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      out.push_back({"", "", false});
      continue;
    }
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), kIdKey));
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    out.push_back({id ? id : "", text ? text : "", static_cast<bool>(gtk_widget_get_sensitive(w))});
  }
  g_list_free(children);
  return out;
}

bool Menu::holds(const MenuItem& item) const { return gtk_widget_get_parent(item.widget()) == menu_; }

bool Menu::insert_above(const MenuItem& item, std::string_view anchor) {
  if (gtk_widget_get_parent(item.widget())) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
  gint at = -1, i = 0;
  for (GList* l = children; l; l = l->next, ++i) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), kIdKey));
    if (id && anchor == id) {
      at = i;
      break;
    }
  }
  g_list_free(children);
  gtk_menu_shell_insert(GTK_MENU_SHELL(menu_), item.widget(), at);
  return holds(item);
}

void Menu::remove(const MenuItem& item) {
  if (holds(item)) gtk_container_remove(GTK_CONTAINER(menu_), item.widget());
}

TrayIcon::~TrayIcon() {
  if (indicator_) g_object_unref(indicator_);
}
std::string initial_tooltip() { return fmt::format("Murmel — hold {} to dictate", platform::keys::ptt_key_label()); }

void TrayIcon::set_tooltip(std::string_view text) {
  tooltip_ = std::string(text);
  if (indicator_) app_indicator_set_title(static_cast<AppIndicator*>(indicator_), tooltip_.c_str());
}

std::expected<BuiltTray, std::string> build_menu(const TrayState& s, std::function<void(std::string_view)> on_choice) {
  auto choice = std::make_shared<Choice>(Choice{std::move(on_choice)});
  std::map<std::string, GtkWidget*, std::less<>> built;
  auto add = [&](std::string_view id, std::string_view text, bool enabled, bool check = false) {
    GtkWidget* w = new_item(id, text, enabled, check);
    connect(w, choice);
    built[std::string(id)] = w;
    return w;
  };
  BuiltTray tray;
  add("toggle", s.recording ? "Stop Dictation" : label("toggle"), true);
  GtkWidget* hands = add("hands_free", label("hands_free"), true, true);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(hands), s.hands_free);
  set_accelerator(add("paste_last", label("paste_last"), true), "Ctrl+Super+V");
  add("copy_last", label("copy_last"), true);
  set_accelerator(add("paste_raw", label("paste_raw"), s.raw_available), "Ctrl+Super+Z");
  const std::string meeting_label =
      s.capture_engine ? std::string(label("meeting_toggle")) : fmt::format("{} (unavailable)", label("meeting_toggle"));
  set_accelerator(add("meeting_toggle", meeting_label, s.capture_engine), s.meeting_accelerator);
  GtkWidget* kinds = gtk_menu_new();
  for (const auto& k : kKindChoices) {
    GtkWidget* w = new_item(k.id, k.label, true);
    connect(w, choice);
    gtk_menu_shell_append(GTK_MENU_SHELL(kinds), w);
  }
  GtkWidget* kind_item = new_item("meeting_kind", label("meeting_kind"), s.capture_engine);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(kind_item), kinds);
  built["meeting_kind"] = kind_item;
  add("meeting_notes_open", label("meeting_notes_open"), true);
  for (auto id : {"show", "history", "settings", "shortcuts", "notetaker_setup"}) add(id, label(id), true);
  add("hide_pill_hour", label("hide_pill_hour"), s.show_floating_pill && !s.pill_hidden);
  add("show_pill_now", label("show_pill_now"), s.pill_hidden);
  add("feedback", label("feedback"), true);
  add("quit", label("quit"), true);

  std::vector<GtkWidget*> separators;
  for (int i = 0; i < 6; ++i) {
    GtkWidget* sep = gtk_separator_menu_item_new();
    gtk_widget_show(sep);
    separators.push_back(sep);
  }
  GtkWidget* menu = gtk_menu_new();
  tray.menu = std::make_shared<Menu>(menu);
  std::size_t next_separator = 0;
  // Widgets not placed in the menu are sunk by their handles below or released here.
  auto fail = [&](std::string message) -> std::expected<BuiltTray, std::string> {
    for (auto& [id, w] : built)
      if (!gtk_widget_get_parent(w)) g_object_ref_sink(w), g_object_unref(w);
    for (auto* sep : separators)
      if (!gtk_widget_get_parent(sep)) g_object_ref_sink(sep), g_object_unref(sep);
    return std::unexpected(std::move(message));
  };
  for (auto entry : kLayout) {
    if (entry.empty()) {
      if (next_separator == separators.size()) return fail("tray: separator count drifted from the layout");
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), separators[next_separator++]);
      continue;
    }
    auto it = built.find(entry);
    if (it == built.end()) return fail(fmt::format("tray: layout names \"{}\" but it was not built", entry));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), it->second);
  }
  gtk_widget_show(menu);
  tray.toggle = std::make_shared<MenuItem>(built["toggle"]);
  tray.hands_free = std::make_shared<CheckMenuItem>(built["hands_free"]);
  tray.paste_raw = std::make_shared<MenuItem>(built["paste_raw"]);
  tray.hide_pill = std::make_shared<MenuItem>(built["hide_pill_hour"]);
  tray.show_pill = std::make_shared<MenuItem>(built["show_pill_now"]);
  tray.meeting = std::make_shared<MenuItem>(built["meeting_toggle"]);
  tray.meeting_kind = std::make_shared<Submenu>(built["meeting_kind"]);
  tray.notes_ready = std::make_shared<MenuItem>(built["meeting_notes_open"]);  // kept out of the menu for now
  return tray;
}

std::expected<std::shared_ptr<TrayIcon>, std::string> build_icon(const std::shared_ptr<Menu>& menu,
                                                                  const std::string& icon_folder) {
  auto path = write_icon(icon_folder);
  if (!path) return std::unexpected(path.error());
  // Without a panel that takes indicators (no session bus, or a desktop without one) the
  // indicator falls back to an embedded tray icon, and that path looks for our icon
  // folder in the icon theme's search path reading on past the end of the list when the
  // folder is not there. Putting it there first ends the search where it should.
  add_to_icon_search_path(icon_folder);
  // That embedded icon is an X11 tray icon: on a Wayland display it cannot exist, and
  // GTK reports every attempt as a critical error. There the indicator shows only in a
  // panel that takes indicators.
  if (GdkDisplay* display = gdk_display_get_default();
      display && std::string_view(G_OBJECT_TYPE_NAME(display)) != "GdkX11Display") {
    // The class reference is kept for the life of the process.
    static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE))->fallback = nullptr;
  }
  AppIndicator* indicator =
      app_indicator_new_with_path("murmel", "murmel-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_folder.c_str());
  if (!indicator) return std::unexpected(std::string("tray: the indicator could not be created"));
  app_indicator_set_menu(indicator, GTK_MENU(menu->widget()));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  auto icon = std::make_shared<TrayIcon>(indicator);
  icon->set_tooltip(initial_tooltip());
  return icon;
}

}  // namespace ui::tray_menu

#pragma once
// The status-bar item: its menu (ids, labels, order, separators, shown accelerators,
// enabled states, the one check item) and its icon, through the desktop's indicator
// service. Menu choices are reported by item id on the main thread.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace ui::tray_menu {

enum class TrayCommand {
  Toggle, PasteLast, CopyLast, PasteRaw, NotesReady, MeetingToggle, HandsFree, Show, History, Settings, Shortcuts,
  NotetakerSetup, HidePillHour, ShowPillNow, Feedback, Quit, None,
};

struct Item {
  std::string_view id;
  std::string_view label;
  TrayCommand command;
};
// The row of a tray id, or null.
const Item* item(std::string_view id);
// The label of a tray id; any other id is a programming error and ends the process.
std::string_view label(std::string_view id);

// The menu from top to bottom; "" marks a separator. The desktop has no application
// menu, so the notetaker set-up card is reopened from here.
inline constexpr std::string_view kLayout[] = {
    "toggle", "paste_last", "copy_last", "paste_raw", "", "meeting_toggle", "meeting_kind", "", "hands_free", "",
    "show", "history", "settings", "shortcuts", "notetaker_setup", "", "hide_pill_hour", "show_pill_now", "",
    "feedback", "", "quit"};

// The meeting-kind picker: label, id, kind code.
struct KindChoice {
  std::string_view label;
  std::string_view id;
  int kind;
};
inline constexpr KindChoice kKindChoices[] = {
    {"In person", "meeting_start_in_person", 1}, {"Virtual", "meeting_start_virtual", 0}, {"Not sure", "meeting_start_unknown", 2}};

// GTK menu widgets kept for relabelling; main thread only.
class MenuItem {
 public:
  explicit MenuItem(GtkWidget* widget);
  ~MenuItem();
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;
  GtkWidget* widget() const { return widget_; }
  void set_text(std::string_view text);
  void set_enabled(bool enabled);
  // Shows a key equivalent such as "Ctrl+Cmd+M" or "Ctrl+Alt+KeyK" (the command key is
  // the Super key here); a text that names no key leaves the item without one.
  void set_accelerator(const std::optional<std::string>& text);
  // The key equivalent shown, in GTK's accelerator notation ("<Primary><Super>m"); empty
  // when none.
  std::string accelerator() const;

 private:
  GtkWidget* widget_;
};
class CheckMenuItem : public MenuItem {
 public:
  using MenuItem::MenuItem;
  void set_checked(bool checked);
};
class Submenu : public MenuItem {
 public:
  using MenuItem::MenuItem;
};
class Menu {
 public:
  explicit Menu(GtkWidget* menu);
  ~Menu();
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;
  GtkWidget* widget() const { return menu_; }
  // (id, label, enabled) of each entry in order; a separator is ("", "", false).
  struct Entry {
    std::string id;
    std::string label;
    bool enabled;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> entries() const;
  bool holds(const MenuItem& item) const;
  // Puts `item` directly above the entry with id `anchor`, or at the end when there is
  // none; false when GTK refused it.
  bool insert_above(const MenuItem& item, std::string_view anchor);
  void remove(const MenuItem& item);

 private:
  GtkWidget* menu_;
};
class TrayIcon {
 public:
  explicit TrayIcon(void* indicator) : indicator_(indicator) {}
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  // Shown as the indicator's title; kept for reading back. A null indicator only keeps it.
  void set_tooltip(std::string_view text);
  std::string tooltip() const { return tooltip_; }

 private:
  void* indicator_;
  std::string tooltip_;
};

// The tooltip before the first status: "Murmel — hold Right Ctrl to dictate".
std::string initial_tooltip();

// What the menu shows when it is built.
struct TrayState {
  bool recording = false;
  bool hands_free = false;
  bool raw_available = false;
  bool capture_engine = false;  // a meeting capture engine is installed
  bool show_floating_pill = true;
  bool pill_hidden = false;     // the hide-for-an-hour is running
  std::optional<std::string> meeting_accelerator;
};

struct BuiltTray {
  std::shared_ptr<Menu> menu;
  std::shared_ptr<MenuItem> toggle, paste_raw, hide_pill, show_pill, meeting, notes_ready;
  std::shared_ptr<CheckMenuItem> hands_free;
  std::shared_ptr<Submenu> meeting_kind;
};

// Builds the items and the menu from the layout; `on_choice` gets the chosen id.
std::expected<BuiltTray, std::string> build_menu(const TrayState& state, std::function<void(std::string_view)> on_choice);
// The indicator showing `menu` with the product's icon and "Murmel — hold Right Ctrl to dictate" (the push-to-talk key).
std::expected<std::shared_ptr<TrayIcon>, std::string> build_icon(const std::shared_ptr<Menu>& menu,
                                                                  const std::string& icon_folder);

}  // namespace ui::tray_menu

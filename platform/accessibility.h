#pragma once
// The application in front and its focused text field, as text delivery needs them.
// The Linux implementations read the active window's properties (X11) and the
// accessibility bus (AT-SPI); tests script the fakes beside them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// The application that owns the active window.
struct FrontmostInfo {
  std::string app_id;               // the window's class ("gedit", "firefox")
  std::optional<std::string> path;  // the program file of its process
  // The application's name to show and keep: its desktop entry's Name, else the class;
  // never the window's title.
  std::optional<std::string> name;
  int pid = 0;                      // 0 when unknown
};

class FrontmostApp {
 public:
  virtual ~FrontmostApp() = default;
  virtual std::optional<FrontmostInfo> frontmost() = 0;
};

// How a write into a field ended.
struct WriteResult {
  enum class Code { Done, Refused, TimedOut, Failed };
  Code code = Code::Done;
  std::string detail;  // what the bus answered, for the log
};

// One focused element. Every read answers none when the attribute cannot be read.
// Offsets count Unicode characters (code points).
class FocusedElement {
 public:
  virtual ~FocusedElement() = default;
  virtual std::optional<std::string> role() = 0;  // "entry", "password text", "text"...
  virtual bool secure() = 0;                      // a password field
  virtual std::optional<bool> editable() = 0;
  virtual std::optional<std::string> value() = 0;  // the whole text
  virtual std::optional<std::int64_t> char_count() = 0;
  // (start, length) of the selection; (caret, 0) when nothing is selected.
  virtual std::optional<std::pair<std::int64_t, std::int64_t>> selection() = 0;
  virtual std::optional<std::string> selected_text() = 0;
  // Whether the selection can be replaced by a write.
  virtual bool text_settable() = 0;
  virtual WriteResult replace_selection(std::string_view text) = 0;
  // The address of the web page the element is in, when it is in one.
  virtual std::optional<std::string> page_address() = 0;
};

// What a focus query found. `answered` is false when the bus or an application did not
// answer in time: nothing is known about the focus then, which is not the same as
// nothing being focused.
struct FocusQuery {
  std::unique_ptr<FocusedElement> element;
  bool answered = true;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Whether the accessibility bus answers at all.
  virtual bool available() = 0;
  // The focused element of the application with process `pid` (any application when 0).
  virtual std::unique_ptr<FocusedElement> focused(int pid) = 0;
  // The same, saying whether the query was answered; by default every query is.
  virtual FocusQuery query_focused(int pid) { return {focused(pid), true}; }
};

// The active window's application on the X display named by DISPLAY.
std::shared_ptr<FrontmostApp> make_x11_frontmost();
// The application whose window the accessibility bus marks active (Wayland).
std::shared_ptr<FrontmostApp> make_atspi_frontmost();
// The focused window as sway tells it over its IPC socket (SWAYSOCK); null when `socket`
// is empty.
std::shared_ptr<FrontmostApp> make_sway_frontmost(const std::string& socket);
// `first`'s answer, else `then`'s.
std::shared_ptr<FrontmostApp> make_layered_frontmost(std::shared_ptr<FrontmostApp> first,
                                                     std::shared_ptr<FrontmostApp> then);
// The accessibility bus of the session (AT-SPI); every call is limited to 1 s.
std::shared_ptr<Accessibility> make_atspi_accessibility();

}  // namespace platform

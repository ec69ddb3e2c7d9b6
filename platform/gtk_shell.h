#pragma once
// The desktop window shell: a GTK main loop on the main thread and one web view per
// window, showing the application's pages from its own URI scheme. The pages reach the
// native side through a script-message bridge that the shell injects into each page
// (the pages carry no client of their own); native events reach the pages as DOM
// events. A page may only show the application's own pages: every other navigation is
// refused, and a clicked https link opens in the user's browser instead.
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/events.h"
#include "platform/window_shell.h"

typedef struct _GtkWidget GtkWidget;

namespace platform {

// One answer of the application scheme.
struct Asset {
  std::string mime;    // "text/html; charset=utf-8", ...
  std::string body;
  std::string policy;  // the Content-Security-Policy header; empty for none
};

// A window the shell opens at start.
struct WindowSpec {
  std::string label;  // "main", "scratchpad"
  std::string page;   // "/index.html"
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool visible = true;
  bool skip_taskbar = false;
  // Told the window's size once the person has stopped resizing it (not while it is
  // maximized or full screen), on the main thread; unset for a window whose size is
  // not kept.
  std::function<void(int width, int height)> resized;
};

struct GtkShellConfig {
  // The scheme serving the pages ("murmel"); the pages' origin is "{scheme}://localhost".
  std::string scheme = "murmel";
  std::vector<WindowSpec> windows;
  // The asset at a path of the pages' origin ("/index.html"), or nothing (not found).
  std::function<std::optional<Asset>(std::string_view path)> assets;
  // Opens an https address in the user's browser. Unset: the desktop's default handler.
  std::function<void(const std::string& url)> open_external;
};

// What a script evaluated in a page answered: its JSON value, or the error's text.
using ScriptResult = std::expected<nlohmann::json, std::string>;

// Events a window reports to its hook; all arrive on the main thread.
enum class WindowEvent { CloseRequested, FocusGained, FocusLost };

class GtkShell final : public WindowShell, public base::events::Emitter {
 public:
  // Initialises GTK on the calling thread, which becomes the main thread; nothing when
  // no display can be opened.
  static std::unique_ptr<GtkShell> create(GtkShellConfig config);
  // Builds the configured windows (once); a second launch that hands over to a running
  // instance ends before this, so it never shows a window. Main thread.
  void open_windows();
  // Builds the window `spec` describes unless one with its label exists (a window made
  // on first use rather than at start); the window. Main thread.
  Window* open_window(const WindowSpec& spec);
  // The GTK top-level and the web view of a window, for platform code that needs more
  // than the Window interface; null when there is none. Main thread.
  GtkWidget* native_window(std::string_view label);
  GtkWidget* native_view(std::string_view label);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  Window* window(std::string_view label) override;
  void add_plugin(std::string name) override;
  std::vector<std::string> plugins() const override;
  void run_on_main(std::function<void()> task) override;
  bool on_main_thread() const override;
  void run(std::function<void(RunEvent)> on_event) override;
  void request_exit() override;
  void set_invoke_handler(InvokeHandler handler) override;
  void deliver_page_call(PageCall call) override;

  // Dispatches `name` with `payload` to every page (DOM event "murmel:{name}" on the
  // page's window, and the bridge's listeners). Any thread.
  bool emit(std::string_view name, const nlohmann::json& payload) override;

  // Runs `script` in the page of window `label` and hands its value to `done` on the
  // main thread. The script is taken as an expression when it is one (a promise is
  // awaited), else as the body of an async function whose `return` gives the value.
  void evaluate(std::string label, std::string script, std::function<void(ScriptResult)> done);

  // The hook of window `label`'s events; a close request never closes a window (the
  // hook decides what happens instead: hiding it, usually). Main thread.
  void set_window_hook(std::string_view label, std::function<void(WindowEvent)> hook);

  // Whether the shell still exists, for objects that can outlive it (the pill's watcher
  // threads hold the pill for the life of the process): hold `mu` and check `alive`
  // around every call into the shell. Recursive, as a task run at once on the main
  // thread may hand on more work.
  struct Lifetime {
    std::recursive_mutex mu;
    bool alive = true;
  };
  std::shared_ptr<Lifetime> lifetime() const { return lifetime_; }
  // Hides a window. Main thread.
  void hide(std::string_view label);
  // The address the page of `label` shows now ("" when none). Main thread.
  std::string current_uri(std::string_view label);
  // The origin of the application's pages, "{scheme}://localhost".
  std::string page_origin() const;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
};

// The page side of the bridge, injected into every page before its own scripts:
// `window.__murmel.invoke(command, args)` → promise of the reply, `listen(name, fn)` →
// a function that stops listening, and `emit(name, payload)` to every window.
std::string_view bridge_script();

}  // namespace platform

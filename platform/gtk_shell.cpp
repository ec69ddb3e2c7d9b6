#include "platform/gtk_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/logging.h"

namespace platform {
namespace {

constexpr std::string_view kTarget = "murmel::shell";
constexpr const char* kHandlerName = "murmel";

// Kept small and dependency-free: it runs before every page script.
constexpr std::string_view kBridge = R"JS((() => {
  if (window.__murmel) return;
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murmel;
  const listeners = new Map();
  const post = (message) => port.postMessage(message);
  const invoke = (command, args) =>
    post({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args }).then((reply) =>
      reply && reply.ok ? reply.value : Promise.reject(reply ? reply.value : 'no reply'));
  const listen = (name, fn) => {
    const key = String(name);
    if (!listeners.has(key)) listeners.set(key, new Set());
    listeners.get(key).add(fn);
    return () => { const set = listeners.get(key); if (set) set.delete(fn); };
  };
  const emit = (name, payload) =>
    post({ kind: 'emit', name: String(name), payload: payload === undefined ? null : payload }).then(() => undefined);
  const deliver = (name, payload) => {
    window.dispatchEvent(new CustomEvent('murmel:' + name, { detail: payload }));
    const set = listeners.get(name);
    if (set) for (const fn of [...set]) { try { fn({ event: name, payload }); } catch (e) { console.error(e); } }
  };
  Object.defineProperty(window, '__murmel', { value: Object.freeze({ invoke, listen, emit, deliver }) });
})();)JS";

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};

std::string origin_of(const char* uri) {
  if (!uri) return {};
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return {};
  std::string origin = g_uri_get_scheme(parsed);
  origin += "://";
  if (const char* host = g_uri_get_host(parsed)) origin += host;
  if (int port = g_uri_get_port(parsed); port > 0) origin += fmt::format(":{}", port);
  g_uri_unref(parsed);
  return origin;
}

std::string scheme_of(const char* uri) {
  if (!uri) return {};
  const char* s = g_uri_peek_scheme(uri);
  return s ? s : "";
}

class GtkWindowHandle;

}  // namespace

struct GtkShell::Impl {
  GtkShellConfig config;
  std::thread::id main_id = std::this_thread::get_id();
  GMainLoop* loop = nullptr;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<GtkWindowHandle>, std::less<>> windows;

  mutable std::mutex mu;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;
  guint drain_source = 0;  // the idle source that serves the queue, while one is pending
  bool exit_requested = false;
  bool ended = false;
  std::vector<std::string> plugins;
  InvokeHandler invoke;

  void drain();
  void schedule_drain_locked();
};

namespace {

// One window with its web view. Lives on the main thread.
class GtkWindowHandle final : public Window {
 public:
  GtkWindowHandle(GtkShell& shell, GtkShell::Impl& impl, const WindowSpec& spec);
  ~GtkWindowHandle() override {
    if (resize_timer_) g_source_remove(resize_timer_);
    if (window_) gtk_widget_destroy(window_);
  }

  bool is_visible() override { return gtk_widget_get_visible(window_); }
  bool is_minimized() override { return minimized_; }
  bool is_focused() override { return gtk_window_is_active(GTK_WINDOW(window_)); }
  void unminimize() override { gtk_window_deiconify(GTK_WINDOW(window_)); }
  void show() override { gtk_widget_show_all(window_); }
  void set_focus() override { gtk_window_present(GTK_WINDOW(window_)); }
  void hide() { gtk_widget_hide(window_); }

  WebKitWebView* view() const { return view_; }
  GtkWidget* top() const { return window_; }
  const std::string& label() const { return label_; }
  std::function<void(WindowEvent)> hook;

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self);
  static gboolean on_resize_settled(gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  void fire(WindowEvent e) {
    if (hook) hook(e);
  }

  GtkShell& shell_;
  GtkShell::Impl& impl_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool minimized_ = false;
  bool maximized_ = false;  // or full screen: a size the person did not choose
  std::function<void(int, int)> resized_;
  int width_ = 0, height_ = 0;  // the last size told, or asked for at creation
  guint resize_timer_ = 0;
  std::chrono::steady_clock::time_point last_reload_{};
  std::string page_uri_;
};

// The page's pending promise: answered at most once, on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  }
  void answer(const nlohmann::json& value) {
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* v = jsc_value_new_from_json(js, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

GtkWindowHandle::GtkWindowHandle(GtkShell& shell, GtkShell::Impl& impl, const WindowSpec& spec)
    : shell_(shell), impl_(impl), label_(spec.label) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge =
      webkit_user_script_new(std::string(kBridge).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::murmel", G_CALLBACK(on_message), this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context, "user-content-manager",
                                       content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), spec.width, spec.height);
  if (spec.min_width > 0 && spec.min_height > 0) gtk_widget_set_size_request(window_, spec.min_width, spec.min_height);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), spec.skip_taskbar);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  if (spec.resized) {
    resized_ = spec.resized;
    width_ = spec.width;
    height_ = spec.height;
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  }

  page_uri_ = fmt::format("{}://localhost{}", impl.config.scheme, spec.page);
  webkit_web_view_load_uri(view_, page_uri_.c_str());
  if (spec.visible) gtk_widget_show_all(window_);
}

gboolean GtkWindowHandle::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWindowHandle*>(self)->fire(WindowEvent::CloseRequested);
  return TRUE;  // the window stays; its hook hides it
}
gboolean GtkWindowHandle::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWindowHandle*>(self)->fire(WindowEvent::FocusGained);
  return FALSE;
}
gboolean GtkWindowHandle::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWindowHandle*>(self)->fire(WindowEvent::FocusLost);
  return FALSE;
}
gboolean GtkWindowHandle::on_state(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  auto* w = static_cast<GtkWindowHandle*>(self);
  w->minimized_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  w->maximized_ = (e->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                                           GDK_WINDOW_STATE_TILED)) != 0;
  return FALSE;
}
// A resize arrives as a burst of configure events: the size is told once they stop.
gboolean GtkWindowHandle::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* w = static_cast<GtkWindowHandle*>(self);
  if (w->resize_timer_) g_source_remove(w->resize_timer_);
  w->resize_timer_ = g_timeout_add(500, on_resize_settled, w);
  return FALSE;
}
gboolean GtkWindowHandle::on_resize_settled(gpointer self) {
  auto* w = static_cast<GtkWindowHandle*>(self);
  w->resize_timer_ = 0;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w->window_), &width, &height);
  if (!w->maximized_ && !w->minimized_ && gtk_widget_get_visible(w->window_) && (width != w->width_ || height != w->height_)) {
    w->width_ = width;
    w->height_ = height;
    w->resized_(width, height);
  }
  return G_SOURCE_REMOVE;
}

// A page whose web process died shows a blank window that answers nothing: load it
// again, so the window comes back (its state is the native side's, which the page reads
// afresh). A process the program ended on purpose stays ended.
void GtkWindowHandle::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                                gpointer p) {
  auto* self = static_cast<GtkWindowHandle*>(p);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                          : "was ended by the program";
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    base::logging::info(kTarget, "window \"{}\": the page's web process {}", self->label_, why);
    return;
  }
  // A page that takes its web process down as it loads would reload for ever.
  const auto now = std::chrono::steady_clock::now();
  if (now - self->last_reload_ < std::chrono::seconds(10)) {
    base::logging::error(kTarget, "window \"{}\": the page's web process {} again right after a reload; leaving it",
                         self->label_, why);
    return;
  }
  self->last_reload_ = now;
  base::logging::warn(kTarget, "window \"{}\": the page's web process {}; loading the page again", self->label_, why);
  // Its own page, not a reload: a process that died before the first load committed
  // leaves nothing to reload.
  webkit_web_view_load_uri(view, self->page_uri_.c_str());
}

gboolean GtkWindowHandle::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer p) {
  auto* self = static_cast<GtkWindowHandle*>(p);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const std::string origin = origin_of(uri);
  const bool own_page = origin == self->shell_.page_origin();
  if (own_page && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;  // WebKit goes on
  // A link the user followed (or asked to open in a new window) leaves the app for the
  // browser, https only; everything else that leaves the app's pages is refused.
  const bool user_link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                         type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  webkit_policy_decision_ignore(decision);
  if (!own_page && user_link && scheme_of(uri) == "https" && webkit_navigation_action_is_user_gesture(action)) {
    base::logging::info(kTarget, "window \"{}\": opening {} in the browser", self->label_, uri);
    if (self->impl_.config.open_external) {
      self->impl_.config.open_external(uri);
    } else {
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        base::logging::warn(kTarget, "could not open {} in the browser: {}", uri, error ? error->message : "unknown");
        g_clear_error(&error);
      }
    }
  } else {
    base::logging::warn(kTarget, "window \"{}\": navigation to {} refused", self->label_, uri ? uri : "(none)");
  }
  return TRUE;
}

gboolean GtkWindowHandle::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer p) {
  auto* self = static_cast<GtkWindowHandle*>(p);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  char* text = jsc_value_to_json(value, 0);
  nlohmann::json message = nlohmann::json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  const std::string origin = origin_of(webkit_web_view_get_uri(self->view_));
  if (!message.is_object() || !message.contains("kind")) {
    pending->answer({{"ok", false}, {"value", "malformed bridge message"}});
    return TRUE;
  }
  const std::string kind = message.value("kind", "");
  if (kind == "emit") {
    // Only the app's own pages speak to the other windows.
    if (origin != self->shell_.page_origin() || !message.contains("name") || !message["name"].is_string()) {
      pending->answer({{"ok", false}, {"value", "event refused"}});
      return TRUE;
    }
    const bool ok = self->shell_.emit(message["name"].get<std::string>(), message.value("payload", nlohmann::json()));
    pending->answer({{"ok", ok}, {"value", nullptr}});
    return TRUE;
  }
  if (kind != "invoke" || !message.contains("command") || !message["command"].is_string()) {
    pending->answer({{"ok", false}, {"value", "malformed bridge message"}});
    return TRUE;
  }
  PageCall call;
  call.window = self->label_;
  call.origin = origin;
  call.command = message["command"].get<std::string>();
  call.args = message.value("args", nlohmann::json::object());
  GtkShell* shell = &self->shell_;
  call.respond = [shell, pending](PageReply r) {
    shell->run_on_main([pending, r = std::move(r)] { pending->answer({{"ok", r.ok}, {"value", r.value}}); });
  };
  shell->deliver_page_call(std::move(call));
  return TRUE;
}

void serve_scheme(WebKitURISchemeRequest* request, gpointer p) {
  auto* impl = static_cast<GtkShell::Impl*>(p);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string host = origin_of(webkit_uri_scheme_request_get_uri(request));
  std::optional<Asset> asset;
  if (host == fmt::format("{}://localhost", impl->config.scheme) && impl->config.assets)
    asset = impl->config.assets(path && *path ? path : "/");
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header map replaces what set_content_type declared; without the type in it, the
  // nosniff rule below refuses every style sheet.
  soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
  if (!asset->policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", asset->policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void GtkShell::Impl::drain() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lk(mu);
      if (queue.empty()) {
        drain_scheduled = false;
        drain_source = 0;
        return;
      }
      task = std::move(queue.front());
      queue.pop_front();
    }
    task();
  }
}

void GtkShell::Impl::schedule_drain_locked() {
  if (drain_scheduled) return;
  drain_scheduled = true;
  drain_source = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        static_cast<Impl*>(p)->drain();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

std::unique_ptr<GtkShell> GtkShell::create(GtkShellConfig config) {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  impl->loop = g_main_loop_new(nullptr, FALSE);
  impl->context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_web_context_register_uri_scheme(impl->context, impl->config.scheme.c_str(), serve_scheme, impl.get(), nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, impl->config.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, impl->config.scheme.c_str());
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

void GtkShell::open_windows() {
  for (const auto& spec : impl_->config.windows)
    if (!impl_->windows.contains(spec.label))
      impl_->windows.emplace(spec.label, std::make_unique<GtkWindowHandle>(*this, *impl_, spec));
}

Window* GtkShell::open_window(const WindowSpec& spec) {
  auto it = impl_->windows.find(spec.label);
  if (it == impl_->windows.end())
    it = impl_->windows.emplace(spec.label, std::make_unique<GtkWindowHandle>(*this, *impl_, spec)).first;
  return it->second.get();
}

GtkWidget* GtkShell::native_window(std::string_view label) {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second->top();
}

GtkWidget* GtkShell::native_view(std::string_view label) {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : GTK_WIDGET(it->second->view());
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  {
    // Waits for a call in flight from a thread that outlives the shell, and turns later
    // ones away.
    std::lock_guard gate(lifetime_->mu);
    lifetime_->alive = false;
  }
  {
    std::lock_guard lk(impl_->mu);
    impl_->ended = true;
    impl_->queue.clear();
    // The pending drain refers to impl_.
    if (impl_->drain_source) g_source_remove(impl_->drain_source);
    impl_->drain_source = 0;
    impl_->drain_scheduled = false;
  }
  // Let the web views finish what they started; bounded, since they keep timers.
  auto settle = [] {
    for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
  };
  settle();
  impl_->windows.clear();
  settle();
  g_object_unref(impl_->context);
  g_main_loop_unref(impl_->loop);
}

Window* GtkShell::window(std::string_view label) {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.get();
}

void GtkShell::add_plugin(std::string name) {
  std::lock_guard lk(impl_->mu);
  impl_->plugins.push_back(std::move(name));
}

std::vector<std::string> GtkShell::plugins() const {
  std::lock_guard lk(impl_->mu);
  return impl_->plugins;
}

bool GtkShell::on_main_thread() const { return std::this_thread::get_id() == impl_->main_id; }

void GtkShell::run_on_main(std::function<void()> task) {
  if (on_main_thread()) {
    task();
    return;
  }
  std::unique_lock lk(impl_->mu);
  if (impl_->ended) {
    lk.unlock();
    task = nullptr;  // released outside the lock: its destructor may reach back here
    return;
  }
  impl_->queue.push_back(std::move(task));
  impl_->schedule_drain_locked();
}

void GtkShell::run(std::function<void(RunEvent)> on_event) {
  impl_->main_id = std::this_thread::get_id();
  if (on_event) on_event(RunEvent::Ready);
  bool stop_now;
  {
    std::lock_guard lk(impl_->mu);
    stop_now = impl_->exit_requested;
  }
  if (!stop_now) g_main_loop_run(impl_->loop);
  {
    std::lock_guard lk(impl_->mu);
    impl_->ended = true;
    impl_->queue.clear();
  }
  if (on_event) {
    on_event(RunEvent::ExitRequested);
    on_event(RunEvent::Exit);
  }
}

void GtkShell::request_exit() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->exit_requested = true;
  }
  g_main_loop_quit(impl_->loop);  // safe from any thread
}

void GtkShell::set_invoke_handler(InvokeHandler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->invoke = std::move(handler);
}

void GtkShell::deliver_page_call(PageCall call) {
  run_on_main([this, call = std::move(call)]() mutable {
    InvokeHandler handler;
    {
      std::lock_guard lk(impl_->mu);
      handler = impl_->invoke;
    }
    reject_unknown(handler, call);
  });
}

bool GtkShell::emit(std::string_view name, const nlohmann::json& payload) {
  const std::string script =
      fmt::format("window.__murmel && window.__murmel.deliver({}, {});", nlohmann::json(std::string(name)).dump(),
                  payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  std::unique_lock lk(impl_->mu);
  if (impl_->ended) return false;
  lk.unlock();
  run_on_main([this, script] {
    for (auto& [label, w] : impl_->windows)
      webkit_web_view_evaluate_javascript(w->view(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
  });
  return true;
}

namespace {

struct EvalJob {
  std::string script;
  std::function<void(ScriptResult)> done;
  bool as_expression = true;
};

void start_eval(WebKitWebView* view, std::unique_ptr<EvalJob> job);

void on_eval_done(GObject* source, GAsyncResult* result, gpointer p) {
  std::unique_ptr<EvalJob> job(static_cast<EvalJob*>(p));
  auto* view = WEBKIT_WEB_VIEW(source);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(view, result, &error);
  if (!value) {
    std::string message = error ? error->message : "the script failed";
    g_clear_error(&error);
    // Not an expression: run it again as a function body.
    if (job->as_expression && message.find("SyntaxError") != std::string::npos) {
      job->as_expression = false;
      start_eval(view, std::move(job));
      return;
    }
    job->done(std::unexpected(std::move(message)));
    return;
  }
  nlohmann::json out = nullptr;
  if (!jsc_value_is_undefined(value)) {
    char* text = jsc_value_to_json(value, 0);
    out = nlohmann::json::parse(text ? text : "null", nullptr, false);
    g_free(text);
    if (out.is_discarded()) out = nullptr;
  }
  g_object_unref(value);
  job->done(std::move(out));
}

void start_eval(WebKitWebView* view, std::unique_ptr<EvalJob> job) {
  const std::string body = job->as_expression ? fmt::format("return await (\n{}\n);", job->script) : job->script;
  webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                 nullptr, nullptr, nullptr, on_eval_done, job.release());
}

}  // namespace

void GtkShell::evaluate(std::string label, std::string script, std::function<void(ScriptResult)> done) {
  run_on_main([this, label = std::move(label), script = std::move(script), done = std::move(done)]() mutable {
    auto it = impl_->windows.find(label);
    if (it == impl_->windows.end()) return done(std::unexpected(fmt::format("no window labelled \"{}\"", label)));
    auto job = std::make_unique<EvalJob>();
    job->script = std::move(script);
    job->done = std::move(done);
    start_eval(it->second->view(), std::move(job));
  });
}

void GtkShell::set_window_hook(std::string_view label, std::function<void(WindowEvent)> hook) {
  if (auto it = impl_->windows.find(label); it != impl_->windows.end()) it->second->hook = std::move(hook);
}

void GtkShell::hide(std::string_view label) {
  if (auto it = impl_->windows.find(label); it != impl_->windows.end()) it->second->hide();
}

std::string GtkShell::current_uri(std::string_view label) {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return {};
  const char* uri = webkit_web_view_get_uri(it->second->view());
  return uri ? uri : "";
}

std::string GtkShell::page_origin() const { return fmt::format("{}://localhost", impl_->config.scheme); }

std::string_view bridge_script() { return kBridge; }

}  // namespace platform

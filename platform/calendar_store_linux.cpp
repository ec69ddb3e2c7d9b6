#include "platform/calendar_store.h"

// The library's own headers still name a type GLib has deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libecal/libecal.h>
#pragma GCC diagnostic pop

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/logging.h"
#include "base/threads.h"

namespace platform {
namespace {

constexpr std::string_view kTarget = "murmel::calendar";
constexpr const char* kRegistryName = "org.gnome.evolution.dataserver.Sources5";
// A registry the bus has to start answers within the bus's activation time (25 s).
constexpr std::chrono::seconds kAnswerWait{30};
// Reading local calendars takes milliseconds; a remote one answers from its cache.
constexpr std::chrono::seconds kReadWait{20};

std::string take_error(GError*& error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

std::optional<std::string> text_or_none(const char* s) {
  return s ? std::optional<std::string>(s) : std::nullopt;
}

// Whether this session publishes a bus. Without one GLib would start a bus of its own,
// which serves none of the user's calendars and would outlive us.
bool session_bus_published() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// One piece of work for the calendar thread. The caller may stop waiting, so both sides
// hold it; `cancel` stops a bus call the caller no longer waits for.
struct Job {
  std::function<void(GCancellable*)> work;
  GCancellable* cancel = g_cancellable_new();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  ~Job() { g_object_unref(cancel); }
};

// What one calendar's instances are collected into.
struct Collect {
  std::vector<CalendarEvent>* out;
  std::int64_t start, end;
  ICalTimezone* zone;  // for floating times and all-day dates
};

gboolean on_instance(ICalComponent* comp, ICalTime* instance_start, ICalTime*, gpointer data, GCancellable*, GError**) {
  auto& c = *static_cast<Collect*>(data);
  ICalTimezone* zone = i_cal_time_get_timezone(instance_start);
  const std::int64_t start = i_cal_time_as_timet_with_zone(instance_start, zone ? zone : c.zone);
  // The query returns what overlaps the window; only what starts in it is wanted.
  if (start < c.start || start > c.end) return TRUE;
  CalendarEvent e;
  if (const char* uid = i_cal_component_get_uid(comp)) e.id = uid;
  e.title = text_or_none(i_cal_component_get_summary(comp));
  e.location = text_or_none(i_cal_component_get_location(comp));
  e.notes = text_or_none(i_cal_component_get_description(comp));
  if (ICalProperty* url = i_cal_component_get_first_property(comp, I_CAL_URL_PROPERTY)) {
    e.url = text_or_none(i_cal_property_get_url(url));
    g_object_unref(url);
  }
  e.start = start;
  c.out->push_back(std::move(e));
  return TRUE;
}

// The desktop's calendars through Evolution Data Server. Every call into it runs on the
// thread "murmel-calendar", which owns a private main context: the registry's and the
// clients' signals arrive there, and nothing of it touches the main thread's loop. The
// state the getters answer is kept current from the registry's signals.
class EdsCalendar final : public CalendarStore {
 public:
  EdsCalendar() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = base::spawn_named("murmel-calendar", [this] { run_loop(); });
    post(make_job([this](GCancellable* c) { refresh(c); }));
  }

  ~EdsCalendar() override {
    g_cancellable_cancel(stop_);
    {
      std::lock_guard lk(mu_);
      if (running_) g_cancellable_cancel(running_->cancel);
    }
    // Posted rather than g_main_loop_quit: a quit that comes before the loop runs is lost.
    g_main_context_invoke_full(
        context_, G_PRIORITY_HIGH,
        [](gpointer self) -> gboolean {
          auto* store = static_cast<EdsCalendar*>(self);
          store->stopping_ = true;
          g_main_loop_quit(store->loop_);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);  // drops the jobs nobody ran
    g_object_unref(stop_);
  }

  std::optional<int> authorization_status() override {
    auto lk = first_answer();
    return auth_;
  }
  // Reading needs no declaration here: there is no per-application grant.
  bool declares_usage(std::string_view) override { return true; }
  bool has_full_access_request() override { return true; }
  // Nothing to ask: reads the registry afresh, connecting to it when it was not there.
  void request_access(bool, std::chrono::seconds wait) override {
    run(std::min<std::chrono::seconds>(wait, kAnswerWait), [this](GCancellable* c) { refresh(c); });
  }
  std::size_t calendar_count() override {
    auto lk = first_answer();
    return count_;
  }
  std::vector<CalendarEvent> events_between(std::int64_t start, std::int64_t end) override {
    auto out = std::make_shared<std::vector<CalendarEvent>>();
    if (!run(kReadWait, [this, out, start, end](GCancellable* c) { *out = read(start, end, c); })) return {};
    return std::move(*out);
  }

 private:
  // The state lock, once the registry has first answered (or not). A worker waits for
  // that answer (bounded); the thread that runs the program's main loop never waits and
  // reads "missing" until then.
  std::unique_lock<std::mutex> first_answer() {
    std::unique_lock lk(mu_);
    if (!answered_ && !g_main_context_is_owner(g_main_context_default()))
      answered_cv_.wait_for(lk, kAnswerWait, [&] { return answered_; });
    return lk;
  }

  static std::shared_ptr<Job> make_job(std::function<void(GCancellable*)> work) {
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    return job;
  }

  void post(std::shared_ptr<Job> job) {
    struct Posted {
      EdsCalendar* self;
      std::shared_ptr<Job> job;
    };
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto& [self, job] = *static_cast<Posted*>(p);
          self->execute(*job);
          return G_SOURCE_REMOVE;
        },
        new Posted{this, std::move(job)}, [](gpointer p) { delete static_cast<Posted*>(p); });
  }

  // Runs `work` on the calendar thread and waits at most `wait`; false when it did not
  // finish in time (the work is then cancelled).
  bool run(std::chrono::seconds wait, std::function<void(GCancellable*)> work) {
    auto job = make_job(std::move(work));
    post(job);
    std::unique_lock lk(job->mu);
    if (job->cv.wait_for(lk, wait, [&] { return job->done; })) return true;
    g_cancellable_cancel(job->cancel);
    return false;
  }

  // On the calendar thread.
  void execute(Job& job) {
    {
      std::lock_guard lk(mu_);
      running_ = &job;
    }
    if (!stopping_ && !g_cancellable_is_cancelled(job.cancel)) job.work(job.cancel);
    {
      std::lock_guard lk(mu_);
      running_ = nullptr;
    }
    std::lock_guard lk(job.mu);
    job.done = true;
    job.cv.notify_all();
  }

  void run_loop() {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    disconnect();
    drain();
    g_main_context_pop_thread_default(context_);
  }

  // Lets what the teardown started run out: a closing client's last call answers on this
  // context, and until it does it holds the bus. Ends once nothing has come for 100 ms
  // (2 s at most). Jobs still queued see `stopping_` and do nothing.
  void drain() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < give_up) {
      if (g_main_context_iteration(context_, FALSE)) {
        quiet_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - quiet_since > std::chrono::milliseconds(100)) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  // ---- on the calendar thread from here on ----

  void refresh(GCancellable* cancel) {
    if (connect(cancel)) recount();
  }

  // True when the registry answers; otherwise the store reads as missing.
  bool connect(GCancellable* cancel) {
    if (bus_ && g_dbus_connection_is_closed(bus_)) disconnect();
    if (registry_ && present_) return true;
    GError* error = nullptr;
    if (!bus_) {
      if (!session_bus_published()) return note_missing("this session publishes no session bus");
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &error);
      if (!bus_) return note_missing(take_error(error));
      // The bus is shared with the rest of the program: its going away must read as a
      // missing calendar, not end the program.
      g_dbus_connection_set_exit_on_close(bus_, FALSE);
    }
    if (!registry_) {
      registry_ = e_source_registry_new_sync(cancel, &error);
      if (!registry_) {
        watch();
        return note_missing(take_error(error));
      }
      for (const char* signal :
           {"source-added", "source-removed", "source-enabled", "source-disabled", "source-changed"})
        handlers_.push_back(
            g_signal_connect_swapped(registry_, signal, G_CALLBACK(+[](EdsCalendar* self) { self->recount(); }), this));
    }
    // The registry object is made even when nothing owns the name (the bus could not
    // start one): only an owner counts as an answer.
    present_ = registry_owned(cancel);
    watch();
    if (!present_) return note_missing("no calendar registry on the session bus");
    return true;
  }

  bool registry_owned(GCancellable* cancel) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kRegistryName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, cancel, &error);
    if (!reply) {
      g_clear_error(&error);
      return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  // Follows the registry on the bus: one started later is picked up, one that leaves
  // makes the store missing until it is back.
  void watch() {
    if (watch_ || !bus_) return;
    watch_ = g_bus_watch_name_on_connection(
        bus_, kRegistryName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          auto* store = static_cast<EdsCalendar*>(self);
          if (store->stopping_ || store->present_) return;  // already counted
          if (store->connect(store->stop_)) store->recount();
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
          auto* store = static_cast<EdsCalendar*>(self);
          if (!store->present_) return;  // never there: already missing, and said why
          store->present_ = false;
          store->recount();
        },
        this, nullptr);
  }

  void recount() {
    if (!registry_ || !present_) {
      note_missing("the calendar registry left the session bus");
      return;
    }
    GList* sources = e_source_registry_list_enabled(registry_, E_SOURCE_EXTENSION_CALENDAR);
    const std::size_t count = g_list_length(sources);
    g_list_free_full(sources, g_object_unref);
    set_state(count > 0 ? std::optional<int>(kCalFullAccess) : std::optional<int>(kCalNotDetermined), count);
  }

  // Always false, for `connect`.
  bool note_missing(const std::string& why) {
    if (set_state(std::nullopt, 0) || last_missing_ != why)
      base::logging::info(kTarget, "calendar: no calendar registry answers ({}); calendar access reads as missing",
                          why);
    last_missing_ = why;
    return false;
  }

  // True when the state changed.
  bool set_state(std::optional<int> auth, std::size_t count) {
    bool changed = false;
    {
      std::lock_guard lk(mu_);
      changed = auth != auth_ || count != count_;
      auth_ = auth;
      count_ = count;
      answered_ = true;
    }
    answered_cv_.notify_all();
    if (changed && auth) {
      last_missing_.reset();
      base::logging::info(kTarget, "calendar: the desktop lists {} enabled event calendar(s)", count);
    }
    return changed;
  }

  std::vector<CalendarEvent> read(std::int64_t start, std::int64_t end, GCancellable* cancel) {
    std::vector<CalendarEvent> out;
    if (!registry_ || !present_) return out;
    GList* sources = e_source_registry_list_enabled(registry_, E_SOURCE_EXTENSION_CALENDAR);
    std::set<std::string> enabled;
    for (GList* l = sources; l && !g_cancellable_is_cancelled(cancel); l = l->next) {
      ESource* source = E_SOURCE(l->data);
      enabled.insert(e_source_get_uid(source));
      ECalClient* client = client_for(source, cancel);
      if (!client) continue;
      Collect collect{&out, start, end, e_cal_client_get_default_timezone(client)};
      // The query's end is exclusive; an event starting at `end` itself belongs in the window.
      e_cal_client_generate_instances_sync(client, static_cast<time_t>(start), static_cast<time_t>(end) + 1, cancel,
                                           on_instance, &collect);
    }
    g_list_free_full(sources, g_object_unref);
    // A calendar switched off or removed is not read again: its client goes.
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (enabled.contains(it->first)) {
        ++it;
      } else {
        g_object_unref(it->second);
        it = clients_.erase(it);
      }
    }
    return out;
  }

  ECalClient* client_for(ESource* source, GCancellable* cancel) {
    const std::string uid = e_source_get_uid(source);
    if (auto it = clients_.find(uid); it != clients_.end()) {
      // A client whose backend went away cannot read again; a new one reaches the restarted backend.
      if (!dead_.contains(it->second)) return it->second;
      dead_.erase(it->second);
      g_object_unref(it->second);
      clients_.erase(it);
    }
    GError* error = nullptr;
    // No wait for the backend to come online (0 would wait without end): a remote
    // calendar's cached events are read at once.
    EClient* client =
        e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, static_cast<guint32>(-1), cancel, &error);
    if (!client) {
      const auto why = take_error(error);
      if (failed_[uid] != why) base::logging::warn(kTarget, "calendar: cannot open calendar {}: {}", uid, why);
      failed_[uid] = why;
      return nullptr;
    }
    failed_.erase(uid);
    auto* cal = E_CAL_CLIENT(client);
    // Floating times and all-day events are in the user's own time zone.
    if (ICalTimezone* zone = e_cal_util_get_system_timezone()) e_cal_client_set_default_timezone(cal, zone);
    g_signal_connect(client, "backend-died",
                     G_CALLBACK(+[](EClient* died, EdsCalendar* self) { self->dead_.insert(E_CAL_CLIENT(died)); }),
                     this);
    clients_.emplace(uid, cal);
    return cal;
  }

  void disconnect() {
    for (auto& [uid, client] : clients_) {
      g_signal_handlers_disconnect_by_data(client, this);
      g_object_unref(client);
    }
    clients_.clear();
    dead_.clear();
    if (watch_) g_bus_unwatch_name(watch_);
    watch_ = 0;
    if (registry_) {
      for (gulong h : handlers_) g_signal_handler_disconnect(registry_, h);
      g_clear_object(&registry_);
    }
    handlers_.clear();
    present_ = false;
    g_clear_object(&bus_);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  GCancellable* stop_ = g_cancellable_new();  // cancelled when the store goes
  std::thread thread_;

  // Owned by the calendar thread.
  GDBusConnection* bus_ = nullptr;
  ESourceRegistry* registry_ = nullptr;
  bool present_ = false;   // the registry owns its name on the bus
  bool stopping_ = false;  // the loop was told to end
  guint watch_ = 0;
  std::vector<gulong> handlers_;
  std::map<std::string, ECalClient*> clients_;
  std::set<ECalClient*> dead_;
  std::map<std::string, std::string> failed_;  // the last open error of a calendar, logged once
  std::optional<std::string> last_missing_;

  std::mutex mu_;
  std::optional<int> auth_;  // none until the registry answers
  std::size_t count_ = 0;
  bool answered_ = false;  // the first connection attempt has ended
  std::condition_variable answered_cv_;
  Job* running_ = nullptr;
};

}  // namespace

std::shared_ptr<CalendarStore> make_system_calendar() {
  static std::mutex mu;
  static std::weak_ptr<CalendarStore> shared;
  std::lock_guard lk(mu);
  if (auto store = shared.lock()) return store;
  auto store = std::make_shared<EdsCalendar>();
  shared = store;
  return store;
}

}  // namespace platform

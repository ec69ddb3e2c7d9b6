#pragma once
// Offers to record a meeting that is happening: a calendar event with a conferencing
// link starting about now, or a call application using the microphone. A background
// thread looks again every 30 s and whenever the sound server or a setting changes; at
// most one offer is pending; the pages and the pill answer it with "record" or "snooze",
// and an answered offer is never raised again in this run.
//
// Detection never records by itself and never asks for calendar access. It is silent
// while a meeting records and does nothing while offers are switched off.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "meetings/call_signals.h"
#include "platform/calendar_store.h"
#include "storage/db.h"

namespace meetings::meeting_detect {

inline constexpr std::string_view kOfferKey = "meeting_detect_offer_v1";
inline constexpr std::string_view kUseCalendarKey = "meeting_detect_use_calendar_v1";

enum class OfferSource { Calendar, App };
std::string_view source_name(OfferSource s);  // "Calendar", "App"

struct MeetingOffer {
  std::string key;  // "cal:{event id}:{start}" or "app:{bundle id}:{pid}"
  std::optional<std::string> title;
  OfferSource source = OfferSource::App;
  bool operator==(const MeetingOffer&) const = default;
  // {"key", "title", "source"} with source "calendar" or "app".
  nlohmann::ordered_json to_json() const;
};

enum class Which { Calendar, App, Any };

// What an offer touches outside the store. Unset members are skipped.
struct Desktop {
  // To every window; false when the event could not be delivered.
  std::function<bool(std::string_view event, const nlohmann::json& payload)> emit;
  std::function<void()> show_pill;
  // Hands the pill back to its ordinary keep-or-hide rule.
  std::function<void()> release_pill;
};

// The pending offer and the keys the user answered, behind one lock that is never held
// while events go out or the database is read.
class OfferStore {
 public:
  std::optional<MeetingOffer> pending() const;
  // The key joins the declined set; the pending offer is taken out and answered when it
  // has this key.
  std::optional<MeetingOffer> respond(const std::string& key);
  std::set<std::string> declined() const;
  // True when `offer` is pending afterwards; a new offer goes out as "meeting_offer",
  // the same offer again sends nothing. Offers switched off or a declined key: false.
  bool raise(storage::db::Database& db, const Desktop& desktop, const MeetingOffer& offer);
  // Withdraws the pending offer when it comes from `which`; true when one was.
  bool clear(const Desktop& desktop, Which which);

 private:
  mutable std::mutex mu_;
  std::optional<MeetingOffer> pending_;
  std::set<std::string> declined_;
};

// The process's store.
OfferStore& detector();
// Sends "meeting_offer_clear" with a null payload.
void emit_clear(const Desktop& desktop);

// Offers are on unless the setting reads "false" or "0"; the calendar is used only
// when its setting reads "true" or "1".
bool offers_on(storage::db::Database& db);
bool use_calendar(storage::db::Database& db);

struct MeetingDetectSettings {
  bool offer_detected = true;
  bool use_calendar = false;
  std::string calendar_access;
  // {"offerDetected", "useCalendar", "calendarAccess"}.
  nlohmann::ordered_json to_json() const;
};
// The authorization state as the settings view names it ("unavailable" without a store).
std::string_view access_text(std::optional<int> status);
MeetingDetectSettings settings_view(storage::db::Database& db, platform::CalendarStore& calendar);

// A join link of Zoom, Google Meet, Microsoft Teams, FaceTime, Whereby or Webex
// anywhere in `text` (ASCII case-insensitive).
bool has_conferencing_link(std::string_view text);
bool event_has_link(const platform::CalendarEvent& e);
// The linked, undeclined event starting nearest to now within (now - 300, now + 120].
std::optional<MeetingOffer> calendar_offer(std::span<const platform::CalendarEvent> events, std::int64_t now,
                                           const std::set<std::string>& declined);
// The offer a call candidate earns: confidence 60 or more.
std::optional<MeetingOffer> app_offer(const std::optional<call_signals::CallCandidate>& candidate,
                                      const call_signals::CallCatalog& catalog);
// The question the pill asks about an application's call.
std::string app_offer_title(const call_signals::CallCandidate& candidate, const call_signals::CallCatalog& catalog);

struct DetectEnv {
  std::shared_ptr<storage::db::Database> db;
  std::function<bool()> recording;  // a meeting records
  std::shared_ptr<platform::CalendarStore> calendar;
  std::shared_ptr<platform::CallSignalSource> signals;
  Desktop desktop;
  OfferStore* store = nullptr;  // the process's store when unset
  const call_signals::CallCatalog* catalog = nullptr;  // the built-in one when unset
  std::function<std::int64_t()> now_seconds;           // the clock when unset
  std::function<void()> wake;                          // what the sound server's changes call
};

// What one pass leaves for the next.
struct DetectMemory {
  std::optional<std::string> previous_bundle;
  std::optional<std::string> logged_bundle;
  bool logged_offers = false;
  std::optional<std::string> last_snapshot_error;
  call_signals::ListenerState listeners;
};

// One detection pass.
void evaluate(const DetectEnv& env, DetectMemory& memory);

// The thread "murmel-meeting-detect": a pass, then a wait for a wake (at most 30 s while
// offers are on, unbounded while they are off); a burst of wakes makes one pass.
class Watch {
 public:
  static std::expected<std::unique_ptr<Watch>, std::string> start(DetectEnv env);
  ~Watch();
  void wake();
  // Ends the thread after the pass in progress and joins it.
  void stop();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  struct Signal {
    std::mutex mu;
    std::condition_variable cv;
    std::uint64_t wakes = 0;
    bool stopping = false;
  };
  explicit Watch(DetectEnv env) : env_(std::move(env)) {}
  void run();

  DetectEnv env_;
  // Shared with the wake handed to the sound server's watch, which may outlive this.
  std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
  std::thread thread_;
};

// The process's watch: started once at set-up, woken by the sound server's changes and
// by the settings, stopped at quit.
void start_watch(DetectEnv env);
void wake();
void stop_watch();

}  // namespace meetings::meeting_detect

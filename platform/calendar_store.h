#pragma once
// The user's calendar, read-only: whether this process may read events, the request
// for access, how many event calendars there are, and the events of a time window.
//
// On Linux the desktop's calendars are served on the session bus by Evolution Data
// Server: its source registry lists the calendars and its calendar factory reads them.
// There is no per-application grant: every program of the session may read them, so
// access reads as full once the registry lists an enabled event calendar, as not
// determined while it lists none, and the store is missing when no registry answers.
// Tests of the callers use a fake.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct CalendarEvent {
  std::string id;  // empty when the event has none
  std::optional<std::string> title, url, location, notes;
  std::int64_t start = 0;  // whole seconds since 1970
};

// Authorization states, as the calendar service numbers them.
enum CalendarAuth : int { kCalNotDetermined = 0, kCalRestricted = 1, kCalDenied = 2, kCalFullAccess = 3, kCalWriteOnly = 4 };

class CalendarStore {
 public:
  virtual ~CalendarStore() = default;
  // The authorization state for events; none when there is no calendar store at all.
  virtual std::optional<int> authorization_status() = 0;
  // Whether the installed application declares why it reads calendars (`key` names the
  // declaration); asking without one is refused.
  virtual bool declares_usage(std::string_view key) = 0;
  // Whether the store offers the full-access request (else only the older one).
  virtual bool has_full_access_request() = 0;
  // Asks the user; returns when answered or after `wait`. Where no grant exists it
  // prompts nothing and only reads the state afresh.
  virtual void request_access(bool full_access, std::chrono::seconds wait) = 0;
  // The number of event calendars; 0 when they cannot be listed.
  virtual std::size_t calendar_count() = 0;
  // Events starting in [start, end], in the store's order; empty without full access.
  virtual std::vector<CalendarEvent> events_between(std::int64_t start, std::int64_t end) = 0;
};

// The desktop's calendars, one store per process (a second call while the first is alive
// returns it). It starts connecting at once, off the calling thread, and then follows the
// registry's changes. The getters answer from that state: on the thread running the main
// loop they never wait (reading "missing" until the registry first answers); elsewhere
// they wait for that first answer (bounded). `request_access` and `events_between` wait
// for the bus (bounded) and belong on a worker.
std::shared_ptr<CalendarStore> make_system_calendar();

}  // namespace platform

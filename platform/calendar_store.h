#pragma once
// The user's calendar, read-only: whether this process may read events, the request
// for access, how many event calendars there are, and the events of a time window.
//
// This desktop has no calendar service that every desktop shares and that decides
// access per application, so the system store here reports itself missing: it never
// prompts and has no events. Tests use a fake.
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
  // Asks the user; returns when answered or after `wait`.
  virtual void request_access(bool full_access, std::chrono::seconds wait) = 0;
  // The number of event calendars; 0 when they cannot be listed.
  virtual std::size_t calendar_count() = 0;
  // Events starting in [start, end], in the store's order; empty without full access.
  virtual std::vector<CalendarEvent> events_between(std::int64_t start, std::int64_t end) = 0;
};

// The system's store: missing on this desktop.
std::shared_ptr<CalendarStore> make_system_calendar();

}  // namespace platform

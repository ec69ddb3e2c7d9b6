#pragma once
// Calendar access as the pages show it: the state, how many calendars, whether the
// calendar counts as connected and what to do about it; the one place that asks the
// user for access (the set-up card's calendar step), which also ticks that step.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/calendar_store.h"
#include "storage/db.h"

namespace meetings::calendar {

// On this desktop the store is missing when no calendar registry answers on the session bus.
inline constexpr std::string_view kUnavailableMessage =
    "Murmel reads the desktop's calendars through Evolution Data Server, which does not answer on this desktop.";
inline constexpr std::string_view kFullAccessKey = "NSCalendarsFullAccessUsageDescription";
inline constexpr std::string_view kLegacyAccessKey = "NSCalendarsUsageDescription";

struct CalendarAccess {
  std::string status;  // not_determined, restricted, denied, full_access, write_only, unavailable
  std::size_t calendars = 0;
  bool connected = false;
  std::optional<std::string> message;

  // {"status", "calendars", "connected", "message"}, in this order.
  nlohmann::ordered_json to_json() const;
  // "connected" and "message" from the status text and the calendar count; `named`
  // puts the running copy's name into the advice.
  static CalendarAccess from_parts(std::string status, std::size_t calendars,
                                   const std::function<std::string(std::string_view)>& named);
};

// The state now; never prompts.
CalendarAccess status(platform::CalendarStore& store, const std::function<std::string(std::string_view)>& named);
// Prompts when the state is undecided and the application declares why it asks, then
// answers the state read afresh.
CalendarAccess request_access(platform::CalendarStore& store,
                              const std::function<std::string(std::string_view)>& named);
// The `connect_calendar` command: asks, and once connected ticks the checklist's
// calendar step (stored only when it changes). The error is the database's text.
std::expected<CalendarAccess, std::string> connect_calendar(platform::CalendarStore& store, storage::db::Database& db,
                                                            const std::function<std::string(std::string_view)>& named);

}  // namespace meetings::calendar

#include "meetings/calendar_access.h"

#include "base/json_fields.h"
#include "base/logging.h"
#include "storage/meeting_setup.h"

namespace meetings::calendar {
namespace {

constexpr std::string_view kTarget = "calendar::sys";

constexpr std::string_view kRestricted = "Calendar access is restricted on this computer (a system policy decides it).";
constexpr std::string_view kDenied =
    "Murmel can't read your calendars. Allow Murmel to read the desktop's calendars in your desktop's privacy "
    "settings.";
constexpr std::string_view kNoCalendars =
    "Calendar access is on, but this computer has no calendars yet. Add an account in your desktop's Online Accounts settings.";

std::string status_text(platform::CalendarStore& store) {
  const auto raw = store.authorization_status();
  if (!raw) return "unavailable";
  switch (*raw) {
    case platform::kCalNotDetermined:
      return store.declares_usage(kFullAccessKey) || store.declares_usage(kLegacyAccessKey) ? "not_determined"
                                                                                            : "unavailable";
    case platform::kCalDenied: return "denied";
    case platform::kCalFullAccess: return "full_access";
    case platform::kCalWriteOnly: return "write_only";
    default: return "restricted";
  }
}

}  // namespace

nlohmann::ordered_json CalendarAccess::to_json() const {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, *this, status, calendars, connected, message);
  return j;
}

CalendarAccess CalendarAccess::from_parts(std::string status, std::size_t calendars,
                                          const std::function<std::string(std::string_view)>& named) {
  CalendarAccess a;
  a.calendars = status == "full_access" ? calendars : 0;
  a.connected = status == "full_access" && a.calendars > 0;
  if (status == "unavailable") a.message = std::string(kUnavailableMessage);
  else if (status == "denied" || status == "write_only") a.message = named ? named(kDenied) : std::string(kDenied);
  else if (status == "full_access" && a.calendars == 0) a.message = std::string(kNoCalendars);
  else if (status != "not_determined" && status != "full_access") {
    status = "restricted";
    a.message = std::string(kRestricted);
  }
  a.status = std::move(status);
  return a;
}

CalendarAccess status(platform::CalendarStore& store, const std::function<std::string(std::string_view)>& named) {
  auto text = status_text(store);
  const std::size_t count = text == "full_access" ? store.calendar_count() : 0;
  return CalendarAccess::from_parts(std::move(text), count, named);
}

CalendarAccess request_access(platform::CalendarStore& store,
                              const std::function<std::string(std::string_view)>& named) {
  auto now = status(store, named);
  if (now.status != "not_determined") return now;
  const bool full = store.has_full_access_request();
  const auto key = full ? kFullAccessKey : kLegacyAccessKey;
  if (!store.declares_usage(key)) {
    // The system ends a process that asks without saying why it reads calendars.
    base::logging::warn(
        kTarget,
        "calendar: {} is not in the main bundle (un-bundled dev/test run). Not asking — asking without it "
        "makes TCC kill the process.",
        key);
  } else {
    store.request_access(full, std::chrono::seconds(300));
  }
  return status(store, named);
}

std::expected<CalendarAccess, std::string> connect_calendar(platform::CalendarStore& store, storage::db::Database& db,
                                                            const std::function<std::string(std::string_view)>& named) {
  auto access = request_access(store, named);
  if (!access.connected) return access;
  auto setup = storage::db::notetaker_setup(db);
  if (!setup.calendar) {
    setup.calendar = true;
    if (auto saved = storage::db::set_notetaker_setup(db, setup); !saved) return std::unexpected(saved.error());
  }
  return access;
}

}  // namespace meetings::calendar

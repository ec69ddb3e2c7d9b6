#include "platform/calendar_store.h"

namespace platform {
namespace {

class MissingCalendar final : public CalendarStore {
 public:
  std::optional<int> authorization_status() override { return std::nullopt; }
  bool declares_usage(std::string_view) override { return false; }
  bool has_full_access_request() override { return false; }
  void request_access(bool, std::chrono::seconds) override {}
  std::size_t calendar_count() override { return 0; }
  std::vector<CalendarEvent> events_between(std::int64_t, std::int64_t) override { return {}; }
};

}  // namespace

std::shared_ptr<CalendarStore> make_system_calendar() { return std::make_shared<MissingCalendar>(); }

}  // namespace platform

#pragma once
// Tests: a calendar whose access state, usage declarations, calendars and events a test
// sets; a request moves "not determined" to the answer the test chose.
#include <mutex>
#include <set>

#include "platform/calendar_store.h"

namespace platform {

class FakeCalendar final : public CalendarStore {
 public:
  std::optional<int> status = kCalNotDetermined;  // none: no store
  std::set<std::string, std::less<>> declared;
  bool full_access_request = true;
  int answer = kCalFullAccess;  // what the user answers a prompt with
  std::size_t calendars = 0;
  std::vector<CalendarEvent> events;
  int prompts = 0;
  std::optional<bool> prompted_full;

  std::optional<int> authorization_status() override {
    std::lock_guard lk(mu);
    return status;
  }
  bool declares_usage(std::string_view key) override {
    std::lock_guard lk(mu);
    return declared.contains(key);
  }
  bool has_full_access_request() override { return full_access_request; }
  void request_access(bool full, std::chrono::seconds) override {
    std::lock_guard lk(mu);
    ++prompts;
    prompted_full = full;
    if (status == kCalNotDetermined) status = answer;
  }
  std::size_t calendar_count() override {
    std::lock_guard lk(mu);
    return calendars;
  }
  std::vector<CalendarEvent> events_between(std::int64_t start, std::int64_t end) override {
    std::lock_guard lk(mu);
    if (status != kCalFullAccess) return {};
    std::vector<CalendarEvent> out;
    for (const auto& e : events)
      if (e.start >= start && e.start <= end) out.push_back(e);
    return out;
  }

  std::mutex mu;
};

}  // namespace platform

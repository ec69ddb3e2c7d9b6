#include "permissions/tap_seam.h"

#include <fmt/format.h>

namespace permissions::tap_seam {
namespace {

std::mutex hooks_mu;
std::function<void()>& tap_hook() {
  static std::function<void()> hook;
  return hook;
}
std::function<TccRow(std::string_view)>& row_reader() {
  static std::function<TccRow(std::string_view)> reader;
  return reader;
}

}  // namespace

bool tap_delivering() {
  { std::lock_guard lk(TAP_HEALTH_MU); }
  return EDGES_SINCE_RE_ARM.load(std::memory_order_acquire) != 0;
}

void attempt_tap() {
  std::function<void()> hook;
  {
    std::lock_guard lk(hooks_mu);
    hook = tap_hook();
  }
  if (hook) hook();
}

void set_attempt_tap(std::function<void()> hook) {
  std::lock_guard lk(hooks_mu);
  tap_hook() = std::move(hook);
}

TccRow listen_event_row(std::string_view bundle_id) {
  std::function<TccRow(std::string_view)> reader;
  {
    std::lock_guard lk(hooks_mu);
    reader = row_reader();
  }
  if (bundle_id.empty()) return {TccRow::Kind::Unreadable, {}};
  return reader ? reader(bundle_id) : TccRow{};
}

void set_listen_event_row_reader(std::function<TccRow(std::string_view)> reader) {
  std::lock_guard lk(hooks_mu);
  row_reader() = std::move(reader);
}

std::optional<std::string> input_monitoring_unverified_hint(bool authorized, const TccRow& row,
                                                            std::string_view product) {
  if (authorized) return std::nullopt;
  const std::string sentence = fmt::format(
      "If {0} is already listed in Input Monitoring, remove it (select it, click −), add it again and reopen {0} — "
      "a grant from an older build looks the same as no grant from here.",
      product);
  switch (row.kind) {
    case TccRow::Kind::Unreadable: return sentence;
    case TccRow::Kind::Failed:
      return fmt::format("{} could not read the permission database ({}). {}", product, row.error, sentence);
    default: return std::nullopt;
  }
}

}  // namespace permissions::tap_seam

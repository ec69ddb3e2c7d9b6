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
  // This desktop keeps no list of programs allowed to listen for keys: an unreadable
  // record says nothing more than the row itself.
  if (row.kind == TccRow::Kind::Failed)
    return fmt::format("{} could not read whether its key listener may run ({}); restart {} if the key stays dead.",
                       product, row.error, product);
  return std::nullopt;
}

}  // namespace permissions::tap_seam

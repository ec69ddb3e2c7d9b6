#include "permissions/tap_seam.h"

#include <mutex>

namespace permissions::tap_seam {
namespace {

std::mutex link_mu;
TapLink& link() {
  static TapLink l;
  return l;
}

}  // namespace

void connect(TapLink l) {
  std::lock_guard lk(link_mu);
  link() = std::move(l);
}

bool tap_delivering() {
  std::function<bool()> delivering;
  {
    std::lock_guard lk(link_mu);
    delivering = link().delivering;
  }
  return delivering && delivering();
}

void attempt_tap() {
  std::function<void()> re_arm;
  {
    std::lock_guard lk(link_mu);
    re_arm = link().re_arm;
  }
  if (re_arm) re_arm();
}

}  // namespace permissions::tap_seam

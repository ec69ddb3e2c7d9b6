#pragma once
// What the permission side needs from the push-to-talk tap, kept here until the hotkey
// engine owns it: the edge counter since the last arming, the tap's health lock, the
// re-arm entry point, and the desktop's record of the listen grant. The hotkey engine
// fills the hooks at start-up; until then re-arming does nothing and the record answers
// "not listed".
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace permissions::tap_seam {

// Key edges the tap has delivered since it was last armed; zero: nothing seen yet.
inline std::atomic<std::uint64_t> EDGES_SINCE_RE_ARM{0};

struct TapHealth {
  std::uint32_t rearms_total = 0;
  std::uint32_t rearms_after_timeout = 0;
  std::uint32_t rearms_after_input = 0;
};
inline std::mutex TAP_HEALTH_MU;
inline TapHealth TAP_HEALTH;

// True when the tap has delivered an edge since it was armed; the health lock is taken
// and released just before the counter is read, so a re-arm in progress is finished.
bool tap_delivering();

// (Re)arms the tap; must run on the main thread. Does nothing until a hook is set.
void attempt_tap();
void set_attempt_tap(std::function<void()> hook);

// The desktop's stored answer for the listen grant of a client.
struct TccRow {
  enum class Kind { Allowed, NotAllowed, Unreadable, Failed };
  Kind kind = Kind::NotAllowed;
  std::string error;  // for Failed
};
// This desktop keeps no such record, so every client reads as not listed until the
// hotkey engine supplies a reader.
TccRow listen_event_row(std::string_view bundle_id);
void set_listen_event_row_reader(std::function<TccRow(std::string_view)> reader);

// The extra advice when the listen grant cannot be verified from the record: nothing
// when authorized or when the record was read.
std::optional<std::string> input_monitoring_unverified_hint(bool authorized, const TccRow& row,
                                                            std::string_view product);

}  // namespace permissions::tap_seam

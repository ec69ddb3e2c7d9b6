#pragma once
// Is a call application in a call right now, which one, and how sure are we: the
// built-in catalog of call applications, one look at the live signals (who records from
// the microphone, which call applications run, which is in front, the titles of browser
// windows), and the scoring that turns that look into at most one candidate.
//
// Nothing here raises offers; the detector decides what to do with the candidate.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "meetings/process_activity.h"
#include "platform/call_signal_source.h"

namespace meetings::call_signals {

enum class CallAppKind { native, browser, system_daemon };

struct TitlePattern {
  std::string id;
  std::string name;  // the call service's display name
  std::vector<std::string> contains;
};

struct CatalogApp {
  std::string bundle_id;
  std::string name;
  CallAppKind kind = CallAppKind::native;
  bool verified = false;
  std::vector<std::string> helpers;  // prefixes of the processes that carry the call's audio
  std::vector<TitlePattern> title_patterns;
  bool helper_needs_title = false;
};

struct CallCatalog {
  std::uint32_t version = 0;
  std::vector<CatalogApp> apps;  // document order: lookups take the first match

  // Strict: missing or mistyped fields and repeated keys fail with
  // "call_catalog.json: {what}". Unknown keys are ignored.
  static std::expected<CallCatalog, std::string> parse(std::string_view text);
  // The first row one of whose helpers is an ASCII case-insensitive prefix of `bundle_id`.
  const CatalogApp* by_helper(std::string_view bundle_id) const;
  // The row whose bundle id equals `bundle_id`, ASCII case-insensitive.
  const CatalogApp* by_bundle(std::string_view bundle_id) const;
  // The first of the row's patterns one of whose texts the title contains (both fully
  // lower-cased); an empty text matches every title.
  static const TitlePattern* match_title(const CatalogApp& row, std::string_view title);
};

// The built-in document, compiled in.
std::string_view builtin_catalog_text();
// The process's catalog, parsed on first use; a parse failure is logged and leaves an
// empty catalog for the rest of the run.
const CallCatalog& catalog();

struct RunningApp {
  std::int32_t pid = 0;
  std::string bundle_id;
};

struct TitleObs {
  std::string bundle_id;
  std::optional<std::string> pattern_id;
  std::size_t len = 0;  // in Unicode scalar values
  std::optional<std::string> raw_title;
};
TitleObs observe_title(const CatalogApp& row, std::string_view title, bool raw);

enum class AxSource { murmel, terminal, unknown };

struct CalendarHint {
  bool linked_event_in_window = false;
};

struct CallSnapshot {
  bool synthetic = false;
  std::int32_t own_pid = 0;
  std::vector<syscapture::ProcAudio> procs;
  std::vector<RunningApp> running_apps;
  std::optional<std::string> frontmost;
  std::optional<std::vector<TitleObs>> browser_titles;  // none: titles cannot be read
  AxSource ax_source = AxSource::unknown;
  std::optional<CalendarHint> calendar;

  nlohmann::ordered_json to_json() const;
};

enum class Via { Bundle, HelperParent, HelperPattern, WebkitTitle, Daemon };
std::string_view via_name(Via via);

struct CallCandidate {
  std::string bundle_id;  // as the catalog row writes it
  std::string name;
  std::int32_t pid = 0;  // the application's own process
  Via via = Via::Bundle;
  std::uint8_t confidence = 0;
};

struct ListenerDiff {
  std::vector<std::uint32_t> added, removed;  // ascending
  bool operator==(const ListenerDiff&) const = default;
};
ListenerDiff process_listener_diff(std::span<const std::uint32_t> previous, std::span<const std::uint32_t> current);

std::optional<CallCandidate> score(const CallSnapshot& snapshot, const CallCatalog& catalog,
                                   const std::optional<std::string>& previous_bundle);

// One look at the live signals through `source`; fails with the sound server's status
// when its process list cannot be read.
std::expected<CallSnapshot, std::string> snapshot(platform::CallSignalSource& source, const CallCatalog& catalog,
                                                  AxSource ax, bool raw_titles, std::optional<CalendarHint> calendar);

// The desktop's signals: the sound server's per-process streams (named by the catalog
// where the application is known), /proc and X11.
std::shared_ptr<platform::CallSignalSource> desktop_source();

// The watch on the sound server and the record of its clients, kept between passes.
struct ListenerState {
  std::mutex list_mu;
  bool list_armed = false;
  std::mutex input_mu;
  std::optional<std::vector<std::uint32_t>> clients;  // none before the first listing
  // The last failure logged of the watch and of the listing, so a sound server that
  // stays away is logged once, not on every pass; cleared when that one works again.
  std::mutex warned_mu;
  std::optional<std::string> watch_warned, list_warned;
};
// Arms the change watch (retried until it succeeds) and records which clients came and
// went since the last call; `on_change` wakes the detector.
void sync_listeners(platform::CallSignalSource& source, ListenerState& state, const std::function<void()>& on_change);

}  // namespace meetings::call_signals

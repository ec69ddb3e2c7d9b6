#include "meetings/meeting_detect.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "base/diagnostics.h"
#include "base/json_fields.h"
#include "base/logging.h"
#include "base/text.h"
#include "base/threads.h"

namespace meetings::meeting_detect {
namespace {

constexpr std::string_view kTarget = "murmel::meeting_detect";
constexpr std::int64_t kBefore = 300, kAfter = 120;
constexpr std::uint8_t kOfferThreshold = 60;

void send(const Desktop& d, std::string_view event, const nlohmann::json& payload) {
  if (!d.emit) return;
  if (!d.emit(event, payload)) base::logging::warn(kTarget, "emit {}: {}", event, "the pages could not be reached");
}

bool in_window(std::int64_t start, std::int64_t now) {
  const std::int64_t d = start - now;
  return d > -kBefore && d <= kAfter;
}

std::int64_t clock_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string_view source_name(OfferSource s) { return s == OfferSource::Calendar ? "Calendar" : "App"; }

nlohmann::ordered_json MeetingOffer::to_json() const {
  nlohmann::ordered_json j;
  j["key"] = key;
  MURMEL_JSON_FIELDS(j, *this, title);
  j["source"] = source == OfferSource::Calendar ? "calendar" : "app";
  return j;
}

std::optional<MeetingOffer> OfferStore::pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

std::optional<MeetingOffer> OfferStore::respond(const std::string& key) {
  std::lock_guard lk(mu_);
  declined_.insert(key);
  if (!pending_ || pending_->key != key) return std::nullopt;
  return std::exchange(pending_, std::nullopt);
}

std::set<std::string> OfferStore::declined() const {
  std::lock_guard lk(mu_);
  return declined_;
}

bool OfferStore::raise(storage::db::Database& db, const Desktop& desktop, const MeetingOffer& offer) {
  if (!offers_on(db)) return false;
  {
    std::lock_guard lk(mu_);
    if (declined_.contains(offer.key)) return false;
    if (pending_ == offer) return true;
    pending_ = offer;
  }
  if (desktop.show_pill) desktop.show_pill();
  send(desktop, "meeting_offer", nlohmann::json::parse(offer.to_json().dump()));
  base::logging::info(kTarget, "meeting_detect: offered ({})", source_name(offer.source));
  return true;
}

bool OfferStore::clear(const Desktop& desktop, Which which) {
  {
    std::lock_guard lk(mu_);
    if (!pending_) return false;
    if (which == Which::Calendar && pending_->source != OfferSource::Calendar) return false;
    if (which == Which::App && pending_->source != OfferSource::App) return false;
    pending_.reset();
  }
  emit_clear(desktop);
  if (desktop.release_pill) desktop.release_pill();
  return true;
}

OfferStore& detector() {
  static OfferStore store;
  return store;
}

void emit_clear(const Desktop& desktop) { send(desktop, "meeting_offer_clear", nullptr); }

bool offers_on(storage::db::Database& db) {
  const auto v = db.setting_get(kOfferKey);
  return !(v == "false" || v == "0");
}

bool use_calendar(storage::db::Database& db) {
  const auto v = db.setting_get(kUseCalendarKey);
  return v == "true" || v == "1";
}

nlohmann::ordered_json MeetingDetectSettings::to_json() const {
  nlohmann::ordered_json j;
  MURMEL_JSON_FIELDS(j, *this, offer_detected, use_calendar, calendar_access);
  return j;
}

std::string_view access_text(std::optional<int> status) {
  if (!status) return "unavailable";
  switch (*status) {
    case platform::kCalNotDetermined: return "not_determined";
    case platform::kCalDenied: return "denied";
    case platform::kCalFullAccess: return "full_access";
    case platform::kCalWriteOnly: return "write_only";
    default: return "restricted";
  }
}

MeetingDetectSettings settings_view(storage::db::Database& db, platform::CalendarStore& calendar) {
  return {offers_on(db), use_calendar(db), std::string(access_text(calendar.authorization_status()))};
}

bool has_conferencing_link(std::string_view t) {
  if (t.empty()) return false;
  static constexpr std::array<std::string_view, 6> kMarkers = {
      "zoom.us/j/", "meet.google.com", "teams.microsoft.com", "facetime.apple.com", "whereby.com", "webex.com"};
  const auto lowered = base::text::ascii_lower(t);
  return std::any_of(kMarkers.begin(), kMarkers.end(),
                     [&](std::string_view m) { return lowered.find(m) != std::string::npos; });
}

bool event_has_link(const platform::CalendarEvent& e) {
  for (const auto* field : {&e.url, &e.location, &e.notes})
    if (*field && has_conferencing_link(**field)) return true;
  return false;
}

std::optional<MeetingOffer> calendar_offer(std::span<const platform::CalendarEvent> events, std::int64_t now,
                                           const std::set<std::string>& declined) {
  const platform::CalendarEvent* best = nullptr;
  for (const auto& e : events) {
    if (!event_has_link(e) || !in_window(e.start, now)) continue;
    if (declined.contains(fmt::format("cal:{}:{}", e.id, e.start))) continue;
    if (!best) {
      best = &e;
      continue;
    }
    const auto d = std::llabs(e.start - now), bd = std::llabs(best->start - now);
    if (d < bd || (d == bd && e.start < best->start)) best = &e;
  }
  if (!best) return std::nullopt;
  MeetingOffer offer{fmt::format("cal:{}:{}", best->id, best->start), std::nullopt, OfferSource::Calendar};
  if (best->title)
    if (auto t = base::text::trim(*best->title); !t.empty()) offer.title = std::string(t);
  return offer;
}

std::string app_offer_title(const call_signals::CallCandidate& c, const call_signals::CallCatalog& catalog) {
  const auto* row = catalog.by_bundle(c.bundle_id);
  // A daemon's call may be on another device; only this side is certain to be heard.
  if (row && row->kind == call_signals::CallAppKind::system_daemon && !row->verified)
    return fmt::format("{} call — record your side?", c.name);
  return fmt::format("{} call — record it?", c.name);
}

std::optional<MeetingOffer> app_offer(const std::optional<call_signals::CallCandidate>& c,
                                      const call_signals::CallCatalog& catalog) {
  if (!c || c->confidence < kOfferThreshold) return std::nullopt;
  return MeetingOffer{fmt::format("app:{}:{}", c->bundle_id, c->pid), app_offer_title(*c, catalog), OfferSource::App};
}

void evaluate(const DetectEnv& env, DetectMemory& memory) {
  OfferStore& store = env.store ? *env.store : detector();
  const auto& catalog = env.catalog ? *env.catalog : call_signals::catalog();
  storage::db::Database& db = *env.db;
  if (env.recording && env.recording()) {
    store.clear(env.desktop, Which::Any);
    return;
  }
  const bool on = offers_on(db), calendar_on = use_calendar(db);
  const auto status = env.calendar ? env.calendar->authorization_status() : std::nullopt;
  std::optional<call_signals::CalendarHint> hint;
  if (on && calendar_on && status == platform::kCalFullAccess) {
    const std::int64_t now = env.now_seconds ? env.now_seconds() : clock_seconds();
    const auto events = env.calendar->events_between(now - kBefore, now + kAfter);
    hint = call_signals::CalendarHint{std::any_of(events.begin(), events.end(), [&](const platform::CalendarEvent& e) {
      return event_has_link(e) && in_window(e.start, now);
    })};
    auto offer = calendar_offer(events, now, store.declined());
    if (!offer) {
      store.clear(env.desktop, Which::Calendar);
    } else if (store.raise(db, env.desktop, *offer)) {
      return;  // a standing calendar offer takes precedence over applications
    }
  } else {
    store.clear(env.desktop, Which::Calendar);
    if (!on) {
      store.clear(env.desktop, Which::App);
      return;
    }
  }
  if (!env.signals) return;
  call_signals::sync_listeners(*env.signals, memory.listeners, env.wake ? env.wake : std::function<void()>([] {}));
  const auto t0 = std::chrono::steady_clock::now();
  auto snap = call_signals::snapshot(*env.signals, catalog, call_signals::AxSource::murmel, false, hint);
  base::diagnostics::record_duration(
      "call_signals", "snapshot",
      static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
  if (!snap) {
    if (memory.last_snapshot_error != snap.error()) {
      base::logging::warn(kTarget, "call_signals snapshot_failed error={}", nlohmann::json(snap.error()).dump());
      memory.last_snapshot_error = snap.error();
    }
    store.clear(env.desktop, Which::App);
    return;
  }
  memory.last_snapshot_error.reset();
  const auto candidate = call_signals::score(*snap, catalog, memory.previous_bundle);
  memory.previous_bundle = candidate ? std::optional<std::string>(candidate->bundle_id) : std::nullopt;
  const std::optional<std::string> bundle = memory.previous_bundle;
  const bool offers = candidate && candidate->confidence >= kOfferThreshold;
  if (bundle != memory.logged_bundle || offers != memory.logged_offers) {
    if (candidate)
      base::logging::info(kTarget, "call_signals scored bundle={} via={} confidence={} offers={}", candidate->bundle_id,
                          call_signals::via_name(candidate->via), candidate->confidence, offers);
    else
      base::logging::info(kTarget, "call_signals scored bundle=none procs={}", snap->procs.size());
    memory.logged_bundle = bundle;
    memory.logged_offers = offers;
  }
  if (auto offer = app_offer(candidate, catalog)) store.raise(db, env.desktop, *offer);
  else store.clear(env.desktop, Which::App);
}

// ---- the watch ----

std::expected<std::unique_ptr<Watch>, std::string> Watch::start(DetectEnv env) {
  std::unique_ptr<Watch> w(new Watch(std::move(env)));
  if (!w->env_.wake)
    w->env_.wake = [weak = std::weak_ptr<Signal>(w->signal_)] {
      if (auto s = weak.lock()) {
        std::lock_guard lk(s->mu);
        ++s->wakes;
        s->cv.notify_all();
      }
    };
  try {
    w->thread_ = base::spawn_named("murmel-meeting-detect", [raw = w.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return w;
}

Watch::~Watch() { stop(); }

void Watch::wake() {
  std::lock_guard lk(signal_->mu);
  ++signal_->wakes;
  signal_->cv.notify_all();
}

void Watch::stop() {
  {
    std::lock_guard lk(signal_->mu);
    signal_->stopping = true;
    signal_->cv.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void Watch::run() {
  DetectMemory memory;
  auto& s = *signal_;
  for (;;) {
    {
      std::lock_guard lk(s.mu);
      if (s.stopping) return;
    }
    evaluate(env_, memory);
    const bool on = env_.db ? offers_on(*env_.db) : true;
    std::unique_lock lk(s.mu);
    auto woken = [&] { return s.wakes > 0 || s.stopping; };
    if (on) s.cv.wait_for(lk, std::chrono::seconds(30), woken);
    else s.cv.wait(lk, woken);
    s.wakes = 0;  // a burst of wakes is one pass
  }
}

namespace {
std::mutex g_slot_mu;
std::unique_ptr<Watch>& slot() {
  static auto* w = new std::unique_ptr<Watch>;  // reached by late wakes during exit
  return *w;
}
}  // namespace

void start_watch(DetectEnv env) {
  if (!env.wake) env.wake = [] { wake(); };
  auto w = Watch::start(std::move(env));
  if (!w) {
    base::logging::warn(kTarget, "meeting_detect: watcher thread: {}", w.error());
    return;
  }
  std::unique_ptr<Watch> previous;
  {
    std::lock_guard lk(g_slot_mu);
    previous = std::exchange(slot(), std::move(*w));
  }
}

void wake() {
  std::lock_guard lk(g_slot_mu);
  if (auto& w = slot()) w->wake();
}

void stop_watch() {
  std::unique_ptr<Watch> w;
  {
    std::lock_guard lk(g_slot_mu);
    w = std::move(slot());
  }
  if (w) w->stop();
}

}  // namespace meetings::meeting_detect

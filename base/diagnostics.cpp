#include "base/diagnostics.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <utility>

namespace base::diagnostics {
namespace {

// True only while `emit` writes its own log line on this thread, so the logging sink
// does not store that line a second time.
thread_local bool IN_DIAG_MACRO = false;

struct Store {
  std::mutex mu;
  std::deque<DiagEvent> ring;
  std::size_t limit = kRingLimit;
  std::map<std::string, Stat, std::less<>> counters;
  std::map<std::string, std::string, std::less<>> states;
};

Store& DIAG() {
  // Leaked on purpose: threads may record while the process exits.
  static Store* store = [] {
    auto* s = new Store();
    // A deque has no reserve: growing it to the limit once and clearing it keeps the
    // blocks it allocated, so the ring does not allocate while it fills.
    s->ring.resize(s->limit);
    s->ring.clear();
    return s;
  }();
  return *store;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else
    return 0;
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

}  // namespace

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const std::size_t n = utf8_sequence(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

std::string render_line(std::string_view tmpl, const FieldMap& fields) {
  std::string out;
  out.reserve(tmpl.size() + 16);
  std::vector<std::string_view> used;
  std::string_view rest = tmpl;
  while (true) {
    const auto open = rest.find('{');
    if (open == std::string_view::npos) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, open));
    const auto close = rest.find('}', open + 1);
    if (close == std::string_view::npos) {
      out.append(rest.substr(open));
      break;
    }
    const std::string_view key = rest.substr(open + 1, close - open - 1);
    if (auto it = fields.find(std::string(key)); it != fields.end()) {
      out.append(it->second);
      used.push_back(key);
    } else {
      out.append(rest.substr(open, close - open + 1));
    }
    rest.remove_prefix(close + 1);
  }
  for (const auto& [key, value] : fields) {
    if (std::find(used.begin(), used.end(), key) != used.end()) continue;
    out.push_back(' ');
    out.append(key);
    out.push_back('=');
    out.append(value);
  }
  return out;
}

void push_event(DiagEvent event) noexcept {
  Store& s = DIAG();
  try {
    std::lock_guard lk(s.mu);
    while (s.ring.size() >= s.limit) s.ring.pop_front();
    s.ring.push_back(std::move(event));
  } catch (...) {
    // Out of memory: the event is lost, the store stays as it was.
  }
}

void emit(logging::Level level, std::string_view target, std::string_view module, std::string_view tmpl,
          std::initializer_list<Field> fields) noexcept {
  try {
    FieldMap all;
    for (const Field& f : fields) all.insert_or_assign(std::string(f.key), std::string(f.value));
    // Rendering happens before the lock is taken, so the critical section is one append.
    std::string line = render_line(tmpl, all);
    FieldMap named;
    for (const auto& [key, value] : all)
      if (tmpl.find("{" + key + "}") != std::string_view::npos) named.emplace(key, value);
    DiagEvent event{now_ms(), std::string(logging::level_name(level)), std::string(module), render_line(tmpl, named),
                    std::move(all)};
    push_event(std::move(event));
    IN_DIAG_MACRO = true;
    if (logging::enabled(level, target)) logging::write(level, target, line);
    IN_DIAG_MACRO = false;
  } catch (...) {
    IN_DIAG_MACRO = false;
  }
}

void record_from_log(logging::Level level, std::string_view target, std::string_view message) noexcept {
  if (level == logging::Level::Off || level == logging::Level::Debug || level == logging::Level::Trace) return;
  if (IN_DIAG_MACRO) return;
  try {
    push_event(
        DiagEvent{now_ms(), std::string(logging::level_name(level)), std::string(target), std::string(message), {}});
  } catch (...) {
  }
}

void record_value(std::string name, std::uint64_t value) noexcept {
  Store& s = DIAG();
  try {
    std::lock_guard lk(s.mu);
    auto it = s.counters.find(name);
    if (it == s.counters.end()) it = s.counters.emplace(std::move(name), Stat{}).first;
    Stat& st = it->second;
    st.last = value;
    st.count += 1;
    st.max = std::max(st.max, value);
  } catch (...) {
  }
}

void record_amount(std::string_view scope, std::string_view name, std::uint64_t amount) noexcept {
  try {
    record_value(fmt::format("{}.{}", scope, name), amount);
    logging::info(kTarget, "{} amount {}={}", scope, name, amount);
  } catch (...) {
  }
}

void record_duration(std::string_view scope, std::string_view name, std::uint64_t millis) noexcept {
  try {
    record_value(fmt::format("{}.{}_ms", scope, name), millis);
    logging::info(kTarget, "{} duration {}_ms={}", scope, name, millis);
  } catch (...) {
  }
}

void set_state(std::string key, std::string value) noexcept {
  Store& s = DIAG();
  try {
    std::lock_guard lk(s.mu);
    s.states.insert_or_assign(std::move(key), std::move(value));
  } catch (...) {
  }
}

std::optional<std::string> state(std::string_view key) {
  Store& s = DIAG();
  std::lock_guard lk(s.mu);
  auto it = s.states.find(key);
  if (it == s.states.end()) return std::nullopt;
  return it->second;
}

std::vector<DiagEvent> events() {
  Store& s = DIAG();
  std::lock_guard lk(s.mu);
  return {s.ring.begin(), s.ring.end()};
}

Recent recent(std::size_t n) {
  Store& s = DIAG();
  std::lock_guard lk(s.mu);
  const std::size_t take = std::min(n, s.ring.size());
  return {{s.ring.rbegin(), s.ring.rbegin() + static_cast<std::ptrdiff_t>(take)}, {s.counters.begin(), s.counters.end()}};
}

std::map<std::string, Stat> counters() {
  Store& s = DIAG();
  std::lock_guard lk(s.mu);
  return {s.counters.begin(), s.counters.end()};
}

std::optional<Stat> counter(std::string_view name) {
  Store& s = DIAG();
  std::lock_guard lk(s.mu);
  auto it = s.counters.find(name);
  if (it == s.counters.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> states() {
  Store& s = DIAG();
  std::lock_guard lk(s.mu);
  return {s.states.begin(), s.states.end()};
}

bool is_sensitive_key(std::string_view key) {
  std::string lower(key);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "transcript" || lower == "content" || lower == "snippet" || lower == "text";
}

std::string basename(const std::filesystem::path& path) {
  // The last component that names something: "." parts and trailing separators do not,
  // and a path ending in ".." has no file name.
  std::string_view p(path.native());
  std::string_view last;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(i, slash - i);
    if (!part.empty() && part != ".") last = part;
    i = slash + 1;
  }
  if (last.empty() || last == "..") return {};
  return utf8_lossy(last);
}

}  // namespace base::diagnostics

#include "base/logging.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <typeinfo>

#include <cxxabi.h>

#include "base/fsutil.h"
#include "base/text.h"
#include "base/threads.h"

namespace base::logging {
namespace {

Level parse_level(std::string_view s, bool* ok) {
  std::string l;
  for (char c : s) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  *ok = true;
  if (l == "off") return Level::Off;
  if (l == "error") return Level::Error;
  if (l == "warn" || l == "warning") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  *ok = false;
  return Level::Info;
}

bool target_matches(std::string_view prefix, std::string_view target) {
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

Filter filter_from_env() {
  const char* v = std::getenv(kFilterVariable);
  return parse_filter(v ? v : "info");
}

// Process-wide state. Leaked on purpose: threads may log while the process exits.
struct State {
  std::mutex format_mu;  // serialises whole records
  Filter filter = filter_from_env();
  std::atomic<int> max_level{static_cast<int>(filter_from_env().max_level())};
  std::mutex file_mu;
  std::unique_ptr<RollingFile> file;
  bool initialised = false;
  std::mutex sink_mu;
  DiagSink sink;
  std::mutex capture_mu;
  std::vector<ScopedCapture*> captures;
  std::atomic<int> capture_count{0};
};

State& state() {
  static State* s = new State();
  return *s;
}

// The descriptor of the process log file, for the fatal-signal path, which may take no
// lock; -1 while there is none.
std::atomic<int> g_file_fd{-1};

void write_stderr(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int open_append(const std::filesystem::path& p) {
  // Something else under the log's name (a pipe would hold start-up until a reader
  // came, a link would write where it points) is kept aside and a new log begun.
  // A folder stays where it is and fails the open below.
  if (fsutil::odd_kind(p)) (void)fsutil::set_aside(p, ".bak");
  // Logs hold transcribed text: keep them private to the user.
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  struct stat st{};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

Filter parse_filter(std::string_view spec) {
  Filter f;
  bool any_default = false;
  size_t pos = 0;
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    std::string_view item =
        text::trim_ascii(spec.substr(pos, comma == std::string_view::npos ? spec.npos : comma - pos));
    pos = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (item.empty()) continue;
    bool ok = false;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      Level l = parse_level(item, &ok);
      if (ok) {
        f.default_level = l;
        any_default = true;
      } else {
        // A bare target turns everything on for it.
        f.directives.emplace_back(std::string(item), Level::Trace);
      }
    } else {
      Level l = parse_level(text::trim_ascii(item.substr(eq + 1)), &ok);
      if (ok) f.directives.emplace_back(std::string(text::trim_ascii(item.substr(0, eq))), l);
    }
  }
  // Directives without a bare level leave everything else off, as the usual facility does.
  if (!any_default && !f.directives.empty()) f.default_level = Level::Off;
  if (!any_default && f.directives.empty()) f.default_level = Level::Info;
  return f;
}

Level Filter::max_level() const {
  Level m = default_level;
  for (const auto& [t, l] : directives) m = std::max(m, l);
  return m;
}

bool Filter::accepts(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  if (target_matches(kUpdaterTarget, target)) return false;
  Level limit = default_level;
  size_t best = 0;
  bool found = false;
  for (const auto& [t, l] : directives) {
    if (target_matches(t, target) && (!found || t.size() >= best)) {
      limit = l;
      best = t.size();
      found = true;
    }
  }
  return static_cast<int>(level) <= static_cast<int>(limit);
}

std::string format_line(std::int64_t unix_seconds, Level level, std::string_view target,
                        std::string_view message) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string out = fmt::format("[{} {:<5} {}] ", when, level_name(level), target);
  out.reserve(out.size() + message.size() + 8);
  for (char c : message) {
    out.push_back(c);
    if (c == '\n') out.append("    ");
  }
  out.push_back('\n');
  return out;
}

RollingFile RollingFile::open(const std::filesystem::path& dir) {
  RollingFile f;
  f.dir = dir;
  f.path = dir / "murmel.log";
  std::error_code ec;
  auto size = std::filesystem::file_size(f.path, ec);
  f.written = ec ? 0 : size;
  f.fd = open_append(f.path);
  return f;
}

void RollingFile::write(std::string_view bytes) {
  const std::uint64_t n = bytes.size();
  if (written != 0 && written + n > kRotateBytes) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    for (int i = kKeptFiles - 1; i >= 1; --i) {
      auto from = dir / fmt::format("murmel.log.{}", i);
      auto to = dir / fmt::format("murmel.log.{}", i + 1);
      std::rename(from.c_str(), to.c_str());
    }
    std::rename(path.c_str(), (dir / "murmel.log.1").c_str());
    fd = open_append(path);
    written = 0;
  }
  if (fd < 0) return;
  if (write_all(fd, bytes)) written += n;
}

RollingFile::~RollingFile() {
  if (fd >= 0) ::close(fd);
}
RollingFile::RollingFile(RollingFile&& o) noexcept
    : dir(std::move(o.dir)), path(std::move(o.path)), written(o.written), fd(std::exchange(o.fd, -1)) {}
RollingFile& RollingFile::operator=(RollingFile&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    dir = std::move(o.dir);
    path = std::move(o.path);
    written = o.written;
    fd = std::exchange(o.fd, -1);
  }
  return *this;
}

std::filesystem::path logs_dir(const std::filesystem::path& root) {
  auto dir = root / "logs";
  (void)fsutil::create_dirs(dir, 0700);
  return dir;
}

void init(const std::filesystem::path& root) {
  State& s = state();
  std::filesystem::path path;
  int open_error = 0;
  {
    std::lock_guard lk(s.file_mu);
    if (s.initialised) return;
    s.initialised = true;
    auto file = RollingFile::open(logs_dir(root));
    open_error = file.fd < 0 ? errno : 0;
    path = file.path;
    s.file = std::make_unique<RollingFile>(std::move(file));
    g_file_fd.store(s.file->fd);
  }
  {
    std::lock_guard lk(s.format_mu);
    s.filter = filter_from_env();
    s.max_level.store(static_cast<int>(s.filter.max_level()));
  }
  install_panic_hook();
  if (open_error == 0)
    info(kTarget, "file logging → {}", path.string());
  else  // with no file, the record reaches standard error only
    warn(kTarget, "file logging off: cannot open {} ({}) — logging to standard error only", path.string(),
         std::strerror(open_error));
}

void init_stderr(std::string_view default_filter) {
  State& s = state();
  {
    std::lock_guard lk(s.file_mu);
    if (s.initialised) return;
    s.initialised = true;
  }
  const char* v = std::getenv(kFilterVariable);
  Filter filter = parse_filter(v ? std::string_view(v) : default_filter);
  std::lock_guard lk(s.format_mu);
  s.filter = std::move(filter);
  s.max_level.store(static_cast<int>(s.filter.max_level()));
}

std::optional<std::filesystem::path> log_file_path() {
  State& s = state();
  std::lock_guard lk(s.file_mu);
  if (!s.file || s.file->fd < 0) return std::nullopt;
  return s.file->path;
}

bool enabled(Level level, std::string_view target) {
  State& s = state();
  if (s.capture_count.load(std::memory_order_relaxed) > 0) return level != Level::Off;
  if (static_cast<int>(level) > s.max_level.load(std::memory_order_relaxed)) return false;
  std::lock_guard lk(s.format_mu);
  return s.filter.accepts(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  State& s = state();
  if (s.capture_count.load(std::memory_order_relaxed) > 0) {
    std::lock_guard lk(s.capture_mu);
    for (auto* c : s.captures) c->add(level, target, message);
  }
  bool pass;
  {
    std::lock_guard lk(s.format_mu);
    pass = s.filter.accepts(level, target);
  }
  if (!pass) return;
  {
    std::lock_guard lk(s.sink_mu);
    if (s.sink) s.sink(level, target, message);
  }
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::string line = format_line(secs, level, target, message);
  std::lock_guard lk(s.format_mu);
  write_stderr(line);
  std::lock_guard flk(s.file_mu);
  if (s.file) {
    s.file->write(line);
    g_file_fd.store(s.file->fd);  // rotation reopens the file
  }
}

void set_diag_sink(DiagSink sink) {
  State& s = state();
  std::lock_guard lk(s.sink_mu);
  s.sink = std::move(sink);
}

ScopedCapture::ScopedCapture() {
  State& s = state();
  std::lock_guard lk(s.capture_mu);
  s.captures.push_back(this);
  s.capture_count.fetch_add(1);
}

ScopedCapture::~ScopedCapture() {
  State& s = state();
  std::lock_guard lk(s.capture_mu);
  s.captures.erase(std::remove(s.captures.begin(), s.captures.end(), this), s.captures.end());
  s.capture_count.fetch_sub(1);
}

void ScopedCapture::add(Level level, std::string_view target, std::string_view message) {
  std::lock_guard lk(mu_);
  records_.push_back({level, std::string(target), std::string(message)});
}

std::vector<ScopedCapture::Record> ScopedCapture::records() const {
  std::lock_guard lk(mu_);
  return records_;
}

bool ScopedCapture::contains(std::string_view needle) const { return count(needle) > 0; }

int ScopedCapture::count(std::string_view needle) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& r : records_)
    if (r.message.find(needle) != std::string::npos) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Panics

namespace {

std::atomic<bool> g_panicking{false};
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous_signal[32];
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void log_panic(std::string_view location, std::string_view message) {
  if (state().max_level.load() == static_cast<int>(Level::Off)) return;
  write(Level::Error, kTarget,
        fmt::format("PANIC at {}: {}\nbacktrace:\n{}", location, message, backtrace_text()));
}

void usual_report(std::string_view location, std::string_view message) {
  write_stderr(fmt::format("thread '{}' panicked at {}:\n{}\n", base::current_thread_name(), location, message));
}

void on_terminate() {
  std::string message = "<non-string panic payload>";
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (const std::string& s) {
      message = s;
    } catch (const char* s) {
      message = s;
    } catch (...) {
    }
  }
  if (!g_panicking.exchange(true)) log_panic("<uncaught exception>:0:0", message);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

// The fatal-signal record, formatted when the hook is installed: a signal may arrive
// inside the allocator or while a log lock is held, so the handler only copies it, puts
// the time in, and writes it and the frames with write(2).
struct SignalRecord {
  char text[256];
  std::size_t size = 0;
};
SignalRecord g_signal_records[32];
constexpr std::size_t kTimeOffset = 1;  // after "["
constexpr std::size_t kTimeSize = 20;   // "2025-03-01T09:14:07Z"

void prepare_signal_records() {
  for (int sig : kFatalSignals) {
    auto line = format_line(0, Level::Error, kTarget,
                            fmt::format("PANIC at <signal {}>:0:0: {}\nbacktrace:", sig, strsignal(sig)));
    auto& rec = g_signal_records[sig];
    rec.size = std::min(line.size(), sizeof rec.text);
    std::memcpy(rec.text, line.data(), rec.size);
  }
  // The first backtrace loads the unwinder, which allocates; do it now, not in a handler.
  void* frames[4];
  (void)::backtrace(frames, 4);
}

// Writes `n` in decimal, right-aligned in `width` characters, to `out`; gives the end.
char* put_number(char* out, long long n, int width) {
  char digits[24];
  int len = 0;
  do {
    digits[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0 && len < 24);
  for (int pad = width - len; pad > 0; --pad) *out++ = ' ';
  while (len > 0) *out++ = digits[--len];
  return out;
}

// "YYYY-MM-DDTHH:MM:SSZ" for `unix_seconds`, without the C library's time functions.
void put_utc_time(char* out, std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / 86400, secs = unix_seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Days since the epoch to a civil date (proleptic Gregorian calendar).
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2);
  auto two = [](char* p, std::int64_t v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  two(out, year / 100);
  two(out + 2, year % 100);
  out[4] = '-';
  two(out + 5, month);
  out[7] = '-';
  two(out + 8, day);
  out[10] = 'T';
  two(out + 11, secs / 3600);
  out[13] = ':';
  two(out + 14, secs / 60 % 60);
  out[16] = ':';
  two(out + 17, secs % 60);
  out[19] = 'Z';
}

// The fatal-signal record on standard error and in the log file, with async-signal-safe
// calls only: no allocation, no lock, no formatting library.
void write_signal_panic(int sig) {
  if (state().max_level.load() == static_cast<int>(Level::Off)) return;
  const SignalRecord& rec = g_signal_records[sig];
  if (rec.size < kTimeOffset + kTimeSize) return;
  char head[sizeof rec.text];
  std::memcpy(head, rec.text, rec.size);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  put_utc_time(head + kTimeOffset, now.tv_sec);

  void* frames[64];
  const int n = ::backtrace(frames, 64);
  const int fds[] = {STDERR_FILENO, g_file_fd.load()};
  for (int fd : fds) {
    if (fd < 0) continue;
    write_all(fd, std::string_view(head, rec.size));
    for (int i = 1; i < n; ++i) {
      // The continuation indent and the frame number; the frame's own line comes from
      // the C library's descriptor writer.
      char prefix[32] = "    ";
      char* end = put_number(prefix + 4, i - 1, 4);
      *end++ = ':';
      *end++ = ' ';
      write_all(fd, std::string_view(prefix, static_cast<std::size_t>(end - prefix)));
      ::backtrace_symbols_fd(&frames[i], 1, fd);
    }
  }
}

void on_signal(int sig, siginfo_t* info, void* ctx) {
  const int saved_errno = errno;
  if (!g_panicking.exchange(true)) write_signal_panic(sig);
  errno = saved_errno;
  // Hand the signal to whoever had it before; the default action ends the process.
  const struct sigaction& prev = g_previous_signal[sig];
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) {
      prev.sa_sigaction(sig, info, ctx);
      return;
    }
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
    prev.sa_handler(sig);
    return;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)state();  // built now, so the signal handler never builds it
    prepare_signal_records();
    g_previous_terminate = std::set_terminate(on_terminate);
    for (int sig : kFatalSignals) {
      struct sigaction sa{};
      sa.sa_sigaction = on_signal;
      sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
      sigemptyset(&sa.sa_mask);
      sigaction(sig, &sa, &g_previous_signal[sig]);
    }
  });
}

void panic(std::string_view message, std::source_location where) {
  std::string location = fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
  if (!g_panicking.exchange(true)) log_panic(location, message);
  usual_report(location, message);
  std::_Exit(101);
}

std::string backtrace_text() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 1; i < n; ++i) {
    std::string sym = symbols ? symbols.get()[i] : "?";
    // Demangle "binary(mangled+0x12) [0x...]" when possible.
    auto open = sym.find('(');
    auto plus = sym.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = sym.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, decltype(&std::free)> dem(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
      if (status == 0 && dem) sym = sym.substr(0, open + 1) + dem.get() + sym.substr(plus);
    }
    out += fmt::format("{:>4}: {}", i - 1, sym);
    if (i + 1 < n) out.push_back('\n');
  }
  return out;
}

}  // namespace base::logging

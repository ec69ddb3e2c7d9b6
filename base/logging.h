#pragma once
// One logging facade for all native code.
//
// Every record has a level, a target (the module path of the code that logged, e.g.
// "murmel::storage::db") and a message. Before `init` records go to standard error
// only; after it they also go to the rotating `logs/murmel.log` of the data root.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base::logging {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

// Name of the environment variable holding the filter directives ("info",
// "debug,murmel::storage=trace", ...). Unset means "info".
inline constexpr const char* kFilterVariable = "MURMEL_LOG";
// Records of the window shell's updater plug-in are switched off at every level.
inline constexpr std::string_view kUpdaterTarget = "murmel::shell::updater";
// Target of the logging module's own records.
inline constexpr std::string_view kTarget = "murmel::logging";

// Filter built from comma-separated directives: a bare level sets the default, and
// "target=level" sets the level for that target and every target below it ("a::b"
// covers "a::b::c"). The longest matching target wins.
struct Filter {
  Level default_level = Level::Info;
  std::vector<std::pair<std::string, Level>> directives;

  Level max_level() const;
  bool accepts(Level level, std::string_view target) const;
};
Filter parse_filter(std::string_view spec);

// The one formatted line of a record, line feed included; continuation lines of a
// multi-line message are indented by four spaces.
std::string format_line(std::int64_t unix_seconds, Level level, std::string_view target,
                        std::string_view message);

// The size-rotated log file. Exposed for tests; production code goes through `init`.
inline constexpr std::uint64_t kRotateBytes = 2u * 1024u * 1024u;
inline constexpr int kKeptFiles = 4;
struct RollingFile {
  std::filesystem::path dir;
  std::filesystem::path path;
  std::uint64_t written = 0;
  int fd = -1;  // -1: no file, lines go to standard error only

  static RollingFile open(const std::filesystem::path& dir);
  // Appends one record, rotating first when it would carry the file past 2 MiB.
  void write(std::string_view bytes);
  ~RollingFile();
  RollingFile() = default;
  RollingFile(RollingFile&& o) noexcept;
  RollingFile& operator=(RollingFile&& o) noexcept;
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;
};

// Starts file logging under `<root>/logs`, installs the filter and the panic hook,
// and logs "file logging → <path>", or, when the file cannot be opened, a warning that
// reaches standard error only. Never fails; a second call changes nothing.
void init(const std::filesystem::path& root);
// For the headless command-line modes: records go to standard error only, filtered by
// MURMEL_LOG, or by `default_filter` when it is unset. Changes nothing once `init` or an
// earlier call has set the logger up.
void init_stderr(std::string_view default_filter);
// `<root>/logs`, created on each call (errors ignored).
std::filesystem::path logs_dir(const std::filesystem::path& root);
// Path of the current log file, when file logging is on.
std::optional<std::filesystem::path> log_file_path();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Every record that passes the filter is handed to this sink before it is written
// (the diagnostics event ring plugs in here).
using DiagSink = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_diag_sink(DiagSink sink);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Trace, target, f, std::forward<Args>(args)...);
}

// Collects every record written while it lives (whatever the filter says), for tests
// that check what was logged. Captures nest; each sees all records.
class ScopedCapture {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string message;
  };
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<Record> records() const;
  // True when some record's message contains `needle`.
  bool contains(std::string_view needle) const;
  // Number of records whose message contains `needle`.
  int count(std::string_view needle) const;

  void add(Level level, std::string_view target, std::string_view message);

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// Logs "PANIC at {file}:{line}:{col}: {msg}" with a backtrace, writes the usual
// report to standard error and ends the process with status 101.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

// Installs the handlers that log uncaught exceptions and fatal signals as panics; the
// handlers that were installed before still run afterwards. Called by `init`. A fatal
// signal's record is written without allocating or locking, so a crash inside the
// allocator or under a log lock still ends with it.
void install_panic_hook();

// A readable backtrace of the calling thread, one frame a line.
std::string backtrace_text();

}  // namespace base::logging

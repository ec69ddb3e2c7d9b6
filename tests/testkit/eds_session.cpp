#include "tests/testkit/eds_session.h"

#include <ctime>

namespace testkit {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRegistry = "/usr/libexec/evolution-source-registry";
constexpr const char* kFactory = "/usr/libexec/evolution-calendar-factory";
constexpr const char* kRegistryName = "org.gnome.evolution.dataserver.Sources5";

std::string source_file(const std::string& name, bool enabled, const std::string& parent) {
  return "[Data Source]\nDisplayName=" + name + "\nEnabled=" + (enabled ? "true" : "false") + "\nParent=" + parent +
         "\n\n[Calendar]\nBackendName=local\n";
}

std::string utc_stamp(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace

EdsSession::EdsSession(const fs::path& dir) : dir_(dir), bus_(dir), env_(bus_.env()) {
  // The registry's own built-in calendars (a personal one and the contacts' birthdays) are
  // switched off, so the test's calendars are the only ones.
  const fs::path sources = dir_ / "config" / "evolution" / "sources";
  fs::create_directories(sources);
  write_text(sources / "system-calendar.source", source_file("Personal", false, "local-stub"));
  write_text(sources / "birthdays.source", source_file("Birthdays & Anniversaries", false, "contacts-stub"));

  bus_.start();
}

EdsSession::~EdsSession() {
  stop_child(factory_);
  stop_child(registry_);
  // The bus goes with its member.
}

void EdsSession::add_calendar(const std::string& uid, const std::string& name, bool enabled,
                              const std::string& events) {
  write_text(dir_ / "config" / "evolution" / "sources" / (uid + ".source"), source_file(name, enabled, "local-stub"));
  const fs::path folder = dir_ / "data" / "evolution" / "calendar" / uid;
  fs::create_directories(folder);
  write_text(folder / "calendar.ics",
             "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Murmel tests//EN\r\n" + events + "END:VCALENDAR\r\n");
}

std::map<std::string, std::string> EdsSession::service_env() const {
  auto env = env_;
  // Settings stay in memory: no settings daemon is on this bus.
  env["GSETTINGS_BACKEND"] = "memory";
  env["DISPLAY"] = "\x01";
  return env;
}

bool EdsSession::start_registry() {
  registry_ = std::make_unique<Child>(std::vector<std::string>{kRegistry}, service_env(), dir_);
  if (bus_.wait_for_name(kRegistryName)) return true;
  why_ = "the source registry did not reach the bus: " + registry_->err();
  return false;
}

void EdsSession::stop_registry() {
  stop_child(registry_);
  bus_.wait_for_name(kRegistryName, false);
}

bool EdsSession::start() {
  if (!start_registry()) return false;
  // One process for every calendar (no helper per backend), kept running between clients.
  factory_ = std::make_unique<Child>(std::vector<std::string>{kFactory, "--keep-running", "--backend-per-process=0"},
                                     service_env(), dir_);
  if (!bus_.wait_for_name("org.gnome.evolution.dataserver.Calendar8")) {
    why_ = "the calendar factory did not reach the bus: " + factory_->err();
    return false;
  }
  return true;
}

std::string vevent(const std::string& uid, const std::string& summary, std::int64_t start, const std::string& extra) {
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:" + utc_stamp(start) + "\r\nDTSTART:" + utc_stamp(start) +
         "\r\nDTEND:" + utc_stamp(start + 1800) + "\r\nSUMMARY:" + summary + "\r\n" + extra + "END:VEVENT\r\n";
}

}  // namespace testkit

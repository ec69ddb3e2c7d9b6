#include "hotkeys/remote_keys.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/logging.h"

namespace hotkeys::remote_keys {
namespace {

constexpr std::string_view kTarget = "murmel::hotkeys::remote";
// The sender's stamp rides along as the last argument of the hand-off message.
constexpr std::string_view kStampFlag = "--key-stamp-ms=";

std::string join(const std::vector<std::string>& v, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < v.size(); ++i) {
    if (i > from) out.push_back(' ');
    out += v[i];
  }
  return out;
}

}  // namespace

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {Action::PttPress, "--ptt press", "Push-to-talk key pressed"},
      {Action::PttRelease, "--ptt release", "Push-to-talk key released"},
      {Action::Toggle, "--toggle", "Start or stop dictation"},
      {Action::HandsFree, "--hands-free", "Hands-free on or off"},
      {Action::Cancel, "--cancel", "Cancel the take"},
      {Action::Meeting, "--meeting", "Start or stop a meeting"},
      {Action::PasteLast, "--paste-last", "Paste the last transcript"},
      {Action::UndoAiEdit, "--undo-ai-edit", "Paste the last transcript without its AI edit"},
      {Action::CopyLast, "--copy-last", "Copy the last transcript"},
      {Action::Scratchpad, "--scratchpad", "Open the Scratchpad"},
  };
  return table;
}

std::string_view args_of(Action action) {
  for (const auto& c : commands())
    if (c.action == action) return c.args;
  return {};
}

std::variant<std::monostate, Action, Usage> parse(const std::vector<std::string>& args) {
  std::optional<Action> found;
  std::size_t used = 0;
  for (const auto& c : commands()) {
    const std::string_view flag = c.args.substr(0, c.args.find(' '));
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (args[i] != flag) continue;
      if (flag == "--ptt") {
        const std::string_view want = c.args.substr(flag.size() + 1);
        if (i + 1 >= args.size() || (args[i + 1] != "press" && args[i + 1] != "release"))
          return Usage{"--ptt takes press or release, as in: murmel --ptt press"};
        if (args[i + 1] != want) continue;
        used += 2;
      } else {
        used += 1;
      }
      if (found) return Usage{fmt::format("give one key action at a time, not: {}", join(args, 0))};
      found = c.action;
    }
  }
  if (!found) return std::monostate{};
  if (used != args.size()) return Usage{fmt::format("{} takes nothing else, not: {}", args_of(*found), join(args, 0))};
  return *found;
}

std::optional<Received> received(const std::vector<std::string>& args, std::uint64_t now_ms) {
  if (args.size() < 2 || !args.back().starts_with(kStampFlag)) return std::nullopt;
  std::uint64_t stamp = 0;
  const std::string digits = args.back().substr(kStampFlag.size());
  if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  stamp = std::stoull(digits);
  const std::vector<std::string> rest(args.begin() + 1, args.end() - 1);
  const auto parsed = parse(rest);
  const auto* action = std::get_if<Action>(&parsed);
  if (!action) return std::nullopt;
  return Received{*action, stamp, now_ms > stamp ? now_ms - stamp : 0};
}

std::uint64_t steady_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
}

std::vector<std::string> handoff_message(Action action, std::uint64_t stamp_ms) {
  std::vector<std::string> message = {"murmel"};
  const std::string_view text = args_of(action);
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    message.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  message.push_back(fmt::format("{}{}", kStampFlag, stamp_ms));
  return message;
}

std::uint64_t process_age_ms() {
  // Field 22 of the process's stat line: when it started, in clock ticks since boot; the
  // name before it (in parentheses) may hold spaces, so fields are counted after it.
  std::FILE* f = std::fopen("/proc/self/stat", "r");
  if (!f) return 0;
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* at = std::strrchr(buf, ')');
  if (!at) return 0;
  unsigned long long start_ticks = 0;
  // Fields 3 to 21 are skipped.
  if (std::sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &start_ticks) != 1)
    return 0;
  const long hz = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  if (hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
  const auto now_ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u;
  const auto start_ms = start_ticks * 1000u / static_cast<std::uint64_t>(hz);
  // A start in the future or long ago is no reading of this command's start.
  if (start_ms > now_ms || now_ms - start_ms > 10'000) return 0;
  return now_ms - start_ms;
}

void Target::set(Handler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

void Target::deliver(const Received& key) {
  Handler h;
  {
    std::lock_guard lk(mu_);
    h = handler_;
  }
  if (!h) {
    base::logging::warn(kTarget, "key \"{}\" arrived before the keyboard was ready — dropped", args_of(key.action));
    return;
  }
  h(key);
}

std::string command_word(std::string_view program) {
  // The compositor runs the command through the shell: a path with anything but plain
  // characters is quoted.
  if (!program.empty() && program.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+") ==
                              std::string_view::npos)
    return std::string(program);
  std::string out = "'";
  for (char c : program) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::vector<std::string> sway_lines(std::string_view program, std::string_view keysym) {
  const std::string word = command_word(program);
  return {fmt::format("bindsym --no-repeat {} exec {} --ptt press", keysym, word),
          fmt::format("bindsym --release {} exec {} --ptt release", keysym, word)};
}

}  // namespace hotkeys::remote_keys

#pragma once
// The one door from the web pages to the native side: a page calls a command by name
// with a JSON object of camelCase arguments and gets a promise that resolves with the
// result's JSON or rejects with the error's JSON.
//
// The set of commands and their arguments is fixed here; what each command does is
// bound at start-up as a handler. Commands whose subsystem has not been bound answer
// that it is not available yet, after decoding their arguments like the real one.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/settings.h"
#include "platform/window_shell.h"

namespace app::runtime { class Runtime; }

namespace app::dispatcher {

// The structured error of the commands that tell a refusal apart from a failure.
struct CommandError {
  std::string code;     // "refused" or "command_failed"
  std::string message;  // a sentence for the user

  static CommandError refused(std::string message) { return {"refused", std::move(message)}; }
  static CommandError failed(std::string message) { return {"command_failed", std::move(message)}; }
  bool operator==(const CommandError&) const = default;
  // {"code": ..., "message": ...}
  nlohmann::json to_json() const;
};

// How a command runs.
enum class Runs {
  Inline,    // on the main thread, before the call returns
  Task,      // on a runtime worker
  TaskPool,  // on a runtime worker that hands the command to the blocking pool
  TaskMain,  // on a runtime worker; the command reaches the main thread itself
};

enum class Kind {
  String,
  Boolean,
  Number,        // any JSON number, as a double
  Integer,       // a JSON integer within the signed 64-bit range
  StringList,
  TaskChoice,    // "polish" or "notes"
  Settings,      // the whole settings record
  SetupRecord,   // the notetaker setup checklist (a JSON object)
  PagingCursor,  // {"createdAt": RFC 3339 text, "id": text}
  ImportFiles,   // a JSON array of import-file objects
};

struct Param {
  std::string_view key;
  Kind kind;
  bool optional = false;
};

struct CommandSpec {
  std::string_view name;
  Runs runs;
  std::vector<Param> params;  // decoded in this order
  std::string_view area;      // what answers while the owning subsystem is not bound
};

// All commands, in table order.
std::span<const CommandSpec> command_table();
// Exact, case-sensitive match of the whole name.
const CommandSpec* find_command(std::string_view name);

// One decoded argument; monostate for an optional argument that was not given.
using Value = std::variant<std::monostate, std::string, bool, double, std::int64_t, std::vector<std::string>,
                           base::AppSettings, nlohmann::json>;

// The decoded arguments of one call, in parameter order.
class Args {
 public:
  explicit Args(std::vector<Value> values) : values_(std::move(values)) {}
  const std::string& str(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
  std::optional<std::string> opt_str(std::size_t i) const { return opt<std::string>(i); }
  bool boolean(std::size_t i) const { return std::get<bool>(values_.at(i)); }
  std::optional<bool> opt_bool(std::size_t i) const { return opt<bool>(i); }
  double number(std::size_t i) const { return std::get<double>(values_.at(i)); }
  std::int64_t integer(std::size_t i) const { return std::get<std::int64_t>(values_.at(i)); }
  std::optional<std::int64_t> opt_integer(std::size_t i) const { return opt<std::int64_t>(i); }
  const std::vector<std::string>& list(std::size_t i) const { return std::get<std::vector<std::string>>(values_.at(i)); }
  const base::AppSettings& settings(std::size_t i) const { return std::get<base::AppSettings>(values_.at(i)); }
  std::optional<nlohmann::json> opt_json(std::size_t i) const { return opt<nlohmann::json>(i); }
  const nlohmann::json& json(std::size_t i) const { return std::get<nlohmann::json>(values_.at(i)); }
  std::size_t size() const { return values_.size(); }

 private:
  template <class T>
  std::optional<T> opt(std::size_t i) const {
    if (std::holds_alternative<std::monostate>(values_.at(i))) return std::nullopt;
    return std::get<T>(values_.at(i));
  }
  std::vector<Value> values_;
};

// The arguments of a call: a JSON object, or a raw byte body.
using Bytes = platform::PageBytes;
using Payload = platform::PagePayload;

// Decodes `payload` for `spec`; the error is the full rejection text
// ("invalid args `days` for command `daily_series`: ...").
std::expected<Args, std::string> decode_args(const CommandSpec& spec, const Payload& payload);

// A command's answer: the value to resolve with, or the value to reject with.
using Outcome = std::expected<nlohmann::json, nlohmann::json>;
using Handler = std::function<Outcome(const Args&)>;
using Handlers = std::map<std::string, Handler, std::less<>>;

// Rejection with a plain error text.
inline Outcome fail(std::string text) { return std::unexpected(nlohmann::json(std::move(text))); }

using Reply = platform::PageReply;
// One call as the window shell hands it over, with the label of the calling window.
using Call = platform::PageCall;

// The origin under which the window shell serves the application's own pages.
inline constexpr std::string_view kAppPageOrigin = "murmel://localhost";

// True when a page in window `window` may call `command`.
bool window_may_call(std::string_view window, std::string_view command);

class Dispatcher {
 public:
  // `handlers` binds commands to their work; a name the table lacks is a programming
  // error. The shell and the runtime must outlive the dispatcher. A command still running
  // when the dispatcher or the runtime goes (a quit while a task runs) keeps the handlers
  // alive until it has answered.
  Dispatcher(platform::WindowShell& shell, runtime::Runtime& runtime, Handlers handlers);

  // The invoke handler: false when the name is unknown (the call is left untouched);
  // otherwise the call has been taken and answered, or handed to a task that will.
  bool invoke(Call&& call);
  // The transport seam: `invoke`, rejecting an unknown name with
  // "Command {} not found".
  void dispatch(Call call);
  // Plugs `invoke` into the shell's transport seam (and unplugs it on destruction).
  void serve(platform::WindowShell& shell);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

 private:
  static void run(const CommandSpec& spec, const Handler& handler, Call& call);
  static void execute(const CommandSpec& spec, const Handler& handler, const Call& call, const Args& args);

  platform::WindowShell& shell_;
  runtime::Runtime& runtime_;
  std::shared_ptr<const Handlers> handlers_;  // shared with the commands in progress
  platform::WindowShell* served_ = nullptr;
};

}  // namespace app::dispatcher

#include "app/cli/cli.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/cli/cli_meeting.h"
#include "audio/wav.h"
#include "base/app_paths.h"
#include "base/build_identity.h"
#include "base/logging.h"
#include "base/text.h"
#include "hotkeys/remote_keys.h"

namespace app::cli {
namespace {

bool has(const std::vector<std::string>& args, std::string_view flag) {
  return std::ranges::find(args, flag) != args.end();
}

// The first argument that is `flag` or begins with "{flag}=", as its index.
std::optional<std::size_t> first_naming(const std::vector<std::string>& args, std::string_view flag) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == flag || (a.starts_with(flag) && a.size() > flag.size() && a[flag.size()] == '=')) return i;
  }
  return std::nullopt;
}

bool is_flag(std::string_view a) { return a.starts_with("--"); }

const Flag* find_flag(std::string_view name) {
  for (const auto& f : known_flags())
    if (f.name == name) return &f;
  return nullptr;
}

// The first argument that begins with "--" and is no known flag, or a switch given a
// value, as the refusal's text. Values are skipped as the modes would take them.
std::optional<std::string> unknown_argument(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (!is_flag(a)) continue;
    const auto eq = a.find('=');
    const std::string_view name = a.substr(0, eq);
    const Flag* flag = find_flag(name);
    if (!flag) return fmt::format("unknown option: {}", name);
    if (flag->takes == Takes::Paths) {
      if (i == 0) return std::nullopt;  // the rest are the mode's paths
      continue;
    }
    if (flag->takes == Takes::Nothing) {
      if (eq != std::string_view::npos) return fmt::format("{} takes no value", name);
      continue;
    }
    if (eq == std::string_view::npos && i + 1 < args.size() &&
        (flag->takes == Takes::Anything || !is_flag(args[i + 1])))
      ++i;
  }
  return std::nullopt;
}

int refuse(const Io& io, std::string_view why) {
  put(io.err, fmt::format("{}\n\n{}", why, usage()));
  return kExitUsage;
}

// "murmel -h" and "murmel help" are how many people ask; both mean --help.
bool asks_for_help(const std::vector<std::string>& args) {
  return has(args, "--help") || has(args, "-h") || (!args.empty() && args.front() == "help");
}

// A file given on its own, as in "murmel talk.wav": the program starts no window for it,
// it says which mode takes a file.
std::optional<std::string> bare_file(const std::vector<std::string>& args) {
  if (args.empty() || args.front().starts_with('-')) return std::nullopt;
  const std::string& a = args.front();
  std::error_code ec;
  if (!base::text::ascii_iends_with(a, ".wav") && !std::filesystem::is_regular_file(a, ec)) return std::nullopt;
  return fmt::format(
      "murmel does not open files given on their own.\nTo transcribe a WAV file, run: murmel --transcribe-file {}\n", a);
}

}  // namespace

// The one table of flags. The "--smoke" pair starts the application; the modes' options
// alone start it too, as they always have.
const std::vector<Flag>& known_flags() {
  static const std::vector<Flag> flags{
      {"--transcribe-file", Takes::Anything, "<file.wav>", Section::Mode, "Transcribe a WAV file and print the text."},
      {"--asr-capabilities", Takes::Nothing, "", Section::Mode, "Print what the speech model can do."},
      {"--probe-calls", Takes::Nothing, "", Section::Mode, "Print one snapshot of the call-detection signals as JSON."},
      {"--aec-prepass", Takes::Paths, "<mic.wav> <sys.wav> <out.wav>", Section::Mode,
       "Remove the system audio's echo from a microphone track (first argument only)."},
      {"--transcribe-meeting", Takes::Value, "<mic.wav>", Section::Mode,
       "Transcribe a recorded meeting into notes (needs MURMEL_DATA_DIR on a scratch folder)."},
      {"--timed", Takes::Nothing, "", Section::Option, "With --transcribe-file: print the timed transcript as JSON."},
      {"--cleanup", Takes::Nothing, "", Section::Option, "With --transcribe-file: print the cleaned-up text as JSON."},
      {"--soak", Takes::Value, "<runs>", Section::Option,
       "With --transcribe-file: load, decode and unload that many times, one line of input between runs."},
      {"--raw-titles", Takes::Nothing, "", Section::Option, "With --probe-calls: keep window titles as they are."},
      {"--sys", Takes::Value, "<sys.wav>", Section::Option, "With --transcribe-meeting: the system-audio track."},
      {"--title", Takes::Value, "<title>", Section::Option, "With --transcribe-meeting: the meeting's title."},
      {"--smoke", Takes::Nothing, "", Section::Launch,
       "Start without typing, pasting or taking global shortcuts (needs MURMEL_DATA_DIR on a scratch folder)."},
      {"--release-smoke", Takes::Nothing, "", Section::Launch,
       "Start, check the permission probes, hotkeys and text insertion once, then quit (needs MURMEL_DATA_DIR on a "
       "scratch folder)."},
      {"--help", Takes::Nothing, "", Section::Launch, "Print this help and exit."},
      {"--version", Takes::Nothing, "", Section::Launch, "Print the version and exit."},
  };
  return flags;
}

std::string usage() {
  std::string text =
      "Usage: murmel [--smoke | --release-smoke]\n"
      "       murmel <mode> [<option>...]\n"
      "       murmel <key command>\n"
      "\n"
      "Without a mode Murmel starts, or brings forward the Murmel already running on the same\n"
      "data folder (MURMEL_DATA_DIR when it is set, else the default one).\n";
  const auto section = [&](Section which, std::string_view title) {
    text += fmt::format("\n{}:\n", title);
    for (const auto& f : known_flags()) {
      if (f.section != which) continue;
      const std::string left = f.value.empty() ? std::string(f.name) : fmt::format("{} {}", f.name, f.value);
      if (left.size() > 34)
        text += fmt::format("  {}\n  {:<34} {}\n", left, "", f.help);
      else
        text += fmt::format("  {:<34} {}\n", left, f.help);
    }
  };
  section(Section::Mode, "Modes (run without a window, print their result and exit)");
  section(Section::Option, "Options of the modes");
  section(Section::Launch, "Launch");
  text +=
      "\nKey commands (hand a key to the Murmel already running and exit; bind them in the\n"
      "desktop's keyboard shortcut settings where Murmel cannot take the keys itself):\n";
  for (const auto& c : hotkeys::remote_keys::commands()) text += fmt::format("  {:<34} {}.\n", c.args, c.what);
  text +=
      "\nExit codes: 0 done, 1 failed (the reason is on standard error), 2 unusable arguments,\n"
      "3 part of the file did not decode (the text that did is printed, what did not is said on\n"
      "standard error), 78 refused to use the real data folder.\n";
  return text;
}

std::expected<std::optional<std::string>, std::string> flag_value(const std::vector<std::string>& args,
                                                                  std::string_view flag) {
  const auto at = first_naming(args, flag);
  if (!at) return std::nullopt;
  const std::string_view a = args[*at];
  std::optional<std::string_view> value;
  if (a == flag) {
    if (*at + 1 < args.size() && !std::string_view(args[*at + 1]).starts_with("--")) value = args[*at + 1];
  } else {
    value = a.substr(flag.size() + 1);
  }
  if (!value || base::text::is_blank(*value)) return std::unexpected(fmt::format("{} requires a value", flag));
  return std::string(*value);
}

std::optional<std::uint32_t> parse_run_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n == 0) return std::nullopt;
  return n;
}

std::optional<std::string> wav_refusal(const std::filesystem::path& path, std::string_view shown) {
  namespace fs = std::filesystem;
  std::error_code ec;
  switch (fs::status(path, ec).type()) {
    case fs::file_type::regular:
      break;
    case fs::file_type::directory:
      return fmt::format("{} is a folder, not a wav file", shown);
    case fs::file_type::fifo:
      return fmt::format("{} is a named pipe, not a wav file", shown);
    case fs::file_type::socket:
      return fmt::format("{} is a socket, not a wav file", shown);
    case fs::file_type::block:
    case fs::file_type::character:
      return fmt::format("{} is a device, not a wav file", shown);
    default:
      return fmt::format("no such wav file: {}", shown);
  }
  if (auto cut = audio::record::wav_shortfall(path))
    return fmt::format("{} is cut short: its header promises {:.1f} s of audio but the file holds {:.1f} s", shown,
                       cut->declared_seconds, cut->held_seconds);
  return std::nullopt;
}

std::expected<double, std::string> wav_seconds(const std::filesystem::path& path) {
  if (auto why = wav_refusal(path, path.filename().string())) return std::unexpected(std::move(*why));
  auto samples = audio::record::read_wav_16k_mono(path);
  if (!samples) return std::unexpected(std::move(samples.error()));
  return static_cast<double>(samples->size()) / 16000.0;
}

void put(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

void install_logger(std::string_view default_filter) {
  base::logging::init_stderr(default_filter);
}

std::optional<int> dispatch(const std::vector<std::string>& args, const Modes& modes, std::FILE* err) {
  // The meeting mode wins wherever its flag stands.
  if (first_naming(args, "--transcribe-meeting")) return modes.transcribe_meeting(args);
  if (args.empty()) return std::nullopt;
  if (args.front() == "--aec-prepass") return modes.aec_prepass(args);
  if (has(args, "--asr-capabilities")) return modes.capabilities();
  if (has(args, "--probe-calls")) return modes.probe_calls(has(args, "--raw-titles"));

  FileRequest request;
  request.timed = has(args, "--timed");
  request.cleanup = has(args, "--cleanup");
  if (request.timed && request.cleanup) {
    put(err, "--cleanup and --timed are mutually exclusive\n");
    return kExitUsage;
  }
  if (auto at = first_naming(args, "--soak")) {
    std::optional<std::string_view> text;
    if (args[*at] == "--soak") {
      if (*at + 1 < args.size()) text = args[*at + 1];
    } else {
      text = std::string_view(args[*at]).substr(std::string_view("--soak=").size());
    }
    request.soak = text ? parse_run_count(*text) : std::nullopt;
    if (!request.soak) {
      put(err, "--soak requires a positive run count\n");
      return kExitUsage;
    }
  }
  const auto file = first_naming(args, "--transcribe-file");
  if (!file) return std::nullopt;
  if (args[*file] == "--transcribe-file") {
    if (*file + 1 >= args.size()) {
      put(err, "--transcribe-file requires a path to a .wav file\n");
      return kExitUsage;
    }
    request.path = args[*file + 1];
  } else {
    request.path = args[*file].substr(std::string_view("--transcribe-file=").size());
  }
  return modes.transcribe_file(request);
}

std::optional<int> answer(const std::vector<std::string>& args, const Modes& modes, const Io& io) {
  if (asks_for_help(args)) {
    put(io.out, usage());
    return kExitOk;
  }
  if (has(args, "--version")) {
    put(io.out, fmt::format("{} {}\n", base::build_identity::kDisplayName, base::build_identity::kVersion));
    return kExitOk;
  }
  if (auto hint = bare_file(args)) {
    put(io.err, *hint);
    return kExitUsage;
  }
  if (auto why = unknown_argument(args)) return refuse(io, *why);
  if (auto code = dispatch(args, modes, io.err)) return code;
  // The application starts; an option it would ignore must still be whole.
  for (const auto& f : known_flags())
    if (f.takes == Takes::Value)
      if (auto value = flag_value(args, f.name); !value) return refuse(io, value.error());
  return std::nullopt;
}

std::optional<int> handle_args(const std::vector<std::string>& process_args) {
  const std::vector<std::string> args(process_args.begin() + (process_args.empty() ? 0 : 1), process_args.end());
  const Io io;
  Modes modes{
      [](const std::vector<std::string>& a) { return transcribe_meeting_cmd(a); },
      [io](const std::vector<std::string>& a) { return run_aec_prepass(a, io); },
      [io] { return run_capabilities(io); },
      [io](bool raw_titles) { return run_probe_calls(raw_titles, io); },
      [io](const FileRequest& r) { return r.soak ? run_soak(r, io) : run_transcribe(r, io); },
  };
  return answer(args, modes, io);
}

}  // namespace app::cli

#include "app/cli.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/cli_meeting.h"
#include "audio/wav.h"
#include "base/app_paths.h"
#include "base/logging.h"

namespace cli {
namespace {

bool blank(std::string_view text) { return app_paths::trim_unicode(text).empty(); }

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

}  // namespace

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
  if (!value || blank(*value)) return std::unexpected(fmt::format("{} requires a value", flag));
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

std::expected<double, std::string> wav_seconds(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return std::unexpected(fmt::format("no such wav file: {}", path.filename().string()));
  auto samples = record::read_wav_16k_mono(path);
  if (!samples) return std::unexpected(std::move(samples.error()));
  return static_cast<double>(samples->size()) / 16000.0;
}

void put(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

void install_logger(std::string_view default_filter) { logging::init_stderr(default_filter); }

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
  return dispatch(args, modes, io.err);
}

}  // namespace cli

#pragma once
// The hidden headless modes: one piece of the speech path run from the shell without
// the window shell, for developers and test harnesses. A mode runs to completion on
// the calling thread and its code ends the process; it never opens a window, never
// takes the instance lock and never joins a running instance. Results go to standard
// output; progress, refusals and errors to standard error.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace audio::vad {
class WarmVad;
}  // namespace audio::vad

namespace app::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// A file part of which did not decode: the text that did is printed, the rest is said.
inline constexpr int kExitPartial = 3;
// The headless meeting mode refused to touch the real data root.
inline constexpr int kExitRefused = 78;

// Where a mode writes and reads; the process's own streams unless a test says otherwise.
struct Io {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  std::FILE* in = stdin;
};

// Runs the mode the process arguments name and answers its exit code; nothing when the
// launch should go on to the application. `process_args` holds the program path first,
// as start-up reads it; the modes see the arguments after it.
std::optional<int> handle_args(const std::vector<std::string>& process_args);

// A flag's value: as the next argument, or after "{flag}=" in the same argument. No
// value when no argument names the flag; "{flag} requires a value" when the value is
// missing, blank, or (as the next argument) itself begins with "--". The first
// argument naming the flag decides; the value comes back untrimmed.
std::expected<std::optional<std::string>, std::string> flag_value(const std::vector<std::string>& args,
                                                                  std::string_view flag);

// A run count: an optional "+", then decimal digits, 1 to 4294967295.
std::optional<std::uint32_t> parse_run_count(std::string_view text);

// Why `path` cannot be taken as a whole WAV file, naming it as `shown`: "no such wav
// file: {shown}" when nothing is there, else a sentence for a folder, for a pipe, socket
// or device (judged without opening it, so a pipe never blocks the mode), or for a file
// that holds less audio than its header promises.
std::optional<std::string> wav_refusal(const std::filesystem::path& path, std::string_view shown);

// Length of a WAV file in seconds of 16 kHz audio; `wav_refusal`'s sentence, naming the
// last path component only, when the path is no whole WAV file.
std::expected<double, std::string> wav_seconds(const std::filesystem::path& path);

// The speech model a mode decodes with: the selected model when the settings name one
// that is downloaded, else the catalog's smallest, downloaded first when it is missing
// (announced, with progress, on `err`).
struct ModelChoice {
  std::string id;
  std::filesystem::path path;
};
std::expected<ModelChoice, std::string> ensure_model(std::FILE* err = stderr);

// The warm speech detector: the copy carried beside the program, else the data folder's;
// none (speech found by loudness) when neither is intact. Nothing is fetched.
std::shared_ptr<audio::vad::WarmVad> carried_speech_detector();

// What the dispatcher hands the file mode.
struct FileRequest {
  std::string path;
  bool timed = false;
  bool cleanup = false;
  std::optional<std::uint32_t> soak;  // run count
};

// Every flag the program knows: the modes, their options and the flags that start the
// application. An argument that begins with "--" and names none of them is refused.
// Adding a flag is one row of `kFlags` (cli.cpp).
enum class Takes {
  Nothing,   // a switch
  Value,     // a value, as the next argument or after "="; one that begins with "--" is no value
  Anything,  // the next argument, whatever it is, or the text after "="
  Paths,     // positional paths to the end of the line (only as the first argument)
};
enum class Section { Mode, Option, Launch };
struct Flag {
  std::string_view name;
  Takes takes;
  std::string_view value;  // how the help names the value
  Section section;
  std::string_view help;
};
const std::vector<Flag>& known_flags();

// The help text: every flag of `known_flags`, by section, and the key commands that hand
// a key to the running instance.
std::string usage();

// The modes the dispatcher chooses between; `handle_args` fills them with the real ones.
struct Modes {
  std::function<int(const std::vector<std::string>& args)> transcribe_meeting;
  std::function<int(const std::vector<std::string>& args)> aec_prepass;
  std::function<int()> capabilities;
  std::function<int(bool raw_titles)> probe_calls;
  std::function<int(const FileRequest& request)> transcribe_file;
};
// The dispatch rules over `args`; usage errors are written to `err`.
std::optional<int> dispatch(const std::vector<std::string>& args, const Modes& modes, std::FILE* err);

// What the command line answers before the application could start: "--help" (also
// "-h" and a first argument "help") and "--version" (on `io.out`, code 0), a file given
// as the first argument on its own (a hint to --transcribe-file on `io.err`, code 2), an
// unknown flag, a switch given a value or an option left without one (the refusal and
// the usage on `io.err`, code 2), else the dispatch rules. Nothing here reads or creates the data folder.
std::optional<int> answer(const std::vector<std::string>& args, const Modes& modes, const Io& io);

// The modes themselves, each answering its exit code.
int run_aec_prepass(const std::vector<std::string>& args, const Io& io);
int run_capabilities(const Io& io);
int run_transcribe(const FileRequest& request, const Io& io);
int run_soak(const FileRequest& request, const Io& io);
int run_probe_calls(bool raw_titles, const Io& io);

// The cleaned form of a transcript as the default settings would clean a dictation:
// one compact JSON object with the keys cleaned, level, mode, raw and stages.
std::string cleanup_report(const std::string& raw);

// Writes `text` to `f` at once (flushed): a mode's lines must not wait in a buffer.
void put(std::FILE* f, std::string_view text);

// Sets the logger up for a mode: standard error only, MURMEL_LOG or else `default_filter`.
void install_logger(std::string_view default_filter = "warn");

// Target of the modes' log records.
inline constexpr std::string_view kTarget = "murmel::cli";

}  // namespace app::cli

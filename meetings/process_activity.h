#pragma once
// Which processes use audio right now: who records, who plays. The sound server knows
// each client's streams (playback streams and record streams) and the process id the
// client gave; a stream that is corked is paused and does not count as running.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace meetings::syscapture {

struct ProcAudio {
  std::int32_t pid = 0;
  std::optional<std::int32_t> parent_pid;
  std::optional<std::string> bundle_id;  // the client's application name; none when empty
  std::optional<bool> running_input;
  std::optional<bool> running_output;
  bool operator==(const ProcAudio&) const = default;
};

// One JSON object, keys "pid", "parent_pid", "bundle_id", "running_input",
// "running_output" in that order, absent values as null.
std::string to_json_text(const ProcAudio& p);

// One stream as the server lists it.
struct AudioStreamEntry {
  std::optional<std::int32_t> pid;  // the client's process id, when it gave a readable one
  std::optional<std::string> app_name;
  bool output = false;  // a playback stream (else a record stream)
  bool corked = false;
};

// The parent of `pid` from `{proc_root}/{pid}/stat`; none when unreadable.
std::optional<std::int32_t> parent_pid_of(std::int32_t pid, const std::filesystem::path& proc_root = "/proc");

// One record per process, in order of its first stream; streams without a process id
// are left out. A process runs input (output) when one of its record (playback)
// streams is not corked.
std::vector<ProcAudio> proc_audio_from_streams(std::span<const AudioStreamEntry> streams,
                                               const std::filesystem::path& proc_root = "/proc");

// What the tap pump samples once a second.
struct OutputActivity {
  std::optional<std::int32_t> parent_pid;
  std::int32_t pid = 0;
  bool playing = false;
  bool operator==(const OutputActivity&) const = default;
};

// The records whose output state is known, as output activity.
std::vector<OutputActivity> output_activity_of(std::span<const ProcAudio> records);

namespace imp {
// Every playback and record stream of the sound server, or its error code.
std::expected<std::vector<AudioStreamEntry>, std::int32_t> audio_stream_list();
std::expected<std::vector<ProcAudio>, std::int32_t> process_audio_activity();
std::expected<std::vector<OutputActivity>, std::int32_t> process_output_activity();
}  // namespace imp

}  // namespace meetings::syscapture

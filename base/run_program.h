#pragma once
// Running a helper program from an argument list (never through a shell) and reading
// one of its output streams to the end.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::run_program {

enum class Stream { Output, Errors };

struct Finished {
  int code = 0;      // its exit status, -1 when a signal ended it
  std::string text;  // everything it wrote on the captured stream
};

// Runs argv[0] (a path) with the other elements as its arguments; standard input and
// the stream not captured are /dev/null. Waits for the program; an error text when it
// could not be started.
std::expected<Finished, std::string> captured(const std::vector<std::string>& argv, Stream stream);

// How long a program may run and how much it may write before it is stopped.
struct Bounds {
  std::chrono::milliseconds time;
  std::size_t bytes;
};
// As `captured`, but a program still running after `bounds.time`, or writing more than
// `bounds.bytes` on the captured stream, is killed, and the answer is an error text.
std::expected<Finished, std::string> captured(const std::vector<std::string>& argv, Stream stream, Bounds bounds);

// The executable file `tool` in the first directory of $PATH that has one ($PATH unset
// or empty: /usr/local/bin, /usr/bin, /bin); none when no directory does.
std::optional<std::filesystem::path> find_on_path(std::string_view tool);

}  // namespace base::run_program

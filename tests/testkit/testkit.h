#pragma once
// Helpers for tests of every module.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testkit {

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullptr, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

struct ProcessResult {
  int exit_code = -1;  // the status, or -1 when killed by a signal
  int signal = 0;      // the signal that ended it, or 0
  bool timed_out = false;  // it outlived its time and was killed
  std::string out;
  std::string err;
};

// Runs a program to completion with extra environment settings (a value of "\x01"
// removes the variable), capturing its output.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          double timeout_seconds = 60);

// Runs `body` in a forked copy of this process, which then ends with status 0, and
// captures its output; a child that outlives `timeout_seconds` is killed. For code that
// ends or crashes the process.
ProcessResult run_forked(const std::function<void()>& body, double timeout_seconds = 60);

// A child process that runs while the test goes on; its standard output and error
// are appended to files. Killed (SIGKILL) on destruction if still running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& output_dir);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  void send(int signal);
  // Waits for the process to end; the ProcessResult's out/err are the files' contents.
  // On time-out the child is killed and exit_code is -1.
  ProcessResult wait(double timeout_seconds = 30);
  std::string err() const;
  std::string out() const;  // what it has written so far

 private:
  int pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path out_path_, err_path_;
};

// How many times longer the programs under test take in this build: the sanitizers' checks
// slow the engine's arithmetic about tenfold. Waits for a whole decode scale by it.
constexpr double kBuildSlowdown =
#ifdef __SANITIZE_ADDRESS__
    10.0;
#else
    1.0;
#endif

// Polls `pred` every 10 ms until it is true or `timeout_seconds` pass.
bool eventually(const std::function<bool()>& pred, double timeout_seconds = 10);

// Path of a file under tests/fixtures in the source tree.
std::filesystem::path fixture(const std::string& name);

// Puts the voice-activity model where a launched program keeps its one-time download, so the
// program finds it verified on disk and never reaches for the network. Set-up fetches the model
// into third_party; without it this does nothing.
void seed_vad_model(const std::filesystem::path& data_root);

std::string read_text(const std::filesystem::path& p);
void write_text(const std::filesystem::path& p, const std::string& text);

}  // namespace testkit

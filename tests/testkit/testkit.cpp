#include "tests/testkit/testkit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/leak_suppressions.h"

namespace testkit {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "murmel-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* v = std::getenv(name)) {
    had_ = true;
    old_ = v;
  }
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

namespace {
// The child's side of a fork: applies the environment settings and runs the program.
[[noreturn]] void exec_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  // A test program that dies without its destructors (a crash, a time-out's kill) takes
  // its children with it instead of leaving them running.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Its own process group, so that the processes it starts (the web view's) can be
  // found and waited for when it ends: they go on writing into the test's folder.
  setpgid(0, 0);
  for (const auto& [k, v] : env) {
    if (v == "\x01")
      unsetenv(k.c_str());
    else
      setenv(k.c_str(), v.c_str(), 1);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// Whether a process of group `pgid` still runs (a zombie writes nothing more).
bool group_running(pid_t pgid) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // gone meanwhile
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// After its leader has ended: lets the rest of the group finish on its own for
// `grace_seconds`, then kills what is left and waits until nothing of it runs.
void end_group(pid_t pgid, double grace_seconds) {
  if (eventually([&] { return !group_running(pgid); }, grace_seconds)) return;
  kill(-pgid, SIGKILL);
  eventually([&] { return !group_running(pgid); }, 10);
}

}  // namespace

ProcessResult run_forked(const std::function<void()>& body, double timeout_seconds) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // What this program printed but has not written yet would be copied into the child
  // and come out again as the child's output.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // Unbuffered, so that a child stopped at its time limit still shows what it printed
    // (its test failures among it).
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    body();
    _exit(0);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  ProcessResult r;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      r.timed_out = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          double timeout_seconds) {
  return run_forked([&] { exec_child(argv, env); }, timeout_seconds);
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& output_dir) {
  static int counter = 0;
  int n = ++counter;
  out_path_ = output_dir / ("child-" + std::to_string(n) + ".out");
  err_path_ = output_dir / ("child-" + std::to_string(n) + ".err");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // Set on both sides of the fork, so that the group exists whichever runs first.
  if (pid_ > 0) setpgid(pid_, pid_);
  if (pid_ == 0) {
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    exec_child(argv, env);
  }
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    end_group(pid_, 0);
  }
}

void Child::send(int signal) {
  if (!reaped_) kill(pid_, signal);
}

ProcessResult Child::wait(double timeout_seconds) {
  ProcessResult r;
  int status = 0;
  bool done = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout_seconds);
  if (!done) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  reaped_ = true;
  end_group(pid_, done ? 10 : 0);
  if (done && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = read_text(out_path_);
  r.err = read_text(err_path_);
  return r;
}

std::string Child::err() const { return read_text(err_path_); }
std::string Child::out() const { return read_text(out_path_); }

bool eventually(const std::function<bool()>& pred, double timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(10000);
  }
}

std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(MURMEL_SOURCE_DIR) / "tests" / "fixtures" / name;
}

void seed_vad_model(const std::filesystem::path& data_root) {
  namespace fs = std::filesystem;
  const fs::path model = fs::path(MURMEL_SOURCE_DIR) / "third_party" / "onnxruntime" / "silero_vad_v4.onnx";
  if (!fs::is_regular_file(model)) return;
  const fs::path folder = data_root / "models";
  fs::create_directories(folder);
  fs::permissions(data_root, fs::perms::owner_all);
  fs::permissions(folder, fs::perms::owner_all);
  const fs::path target = folder / "silero_vad_v4.onnx";
  fs::copy_file(model, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

}  // namespace testkit

// Read by the leak checker of sanitizer builds, once for every test program.
extern "C" const char* __lsan_default_suppressions() {
  return base::sanitizers::kLeakSuppressions;
}

/*
 * Starts a program with fork and execve, sends its output to two temporary files and collects its
 * exit status by polling. The constructor prepares arguments and environment, the child redirects
 * its descriptors and execs, and Wait later reaps it and stores the result in status_. Signal and
 * the destructor check status_ under mu_ before they use the process id. Stdout and Stderr reread
 * the whole files, so they also work while the child is still writing.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, const Options& opts) {
  static int counter = 0;
  std::string base = (std::filesystem::temp_directory_path() /
                      ("tovra-child-" + std::to_string(getpid()) + "-" + std::to_string(++counter)))
                         .string();
  outPath_ = base + ".out";
  errPath_ = base + ".err";

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removals come before additions, so a name listed in both unsetEnv and env ends up set.
  for (const auto& k : opts.unsetEnv) env.erase(k);
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);

  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  // Everything the child needs is allocated before the fork: a fork of a test with threads running
  // may inherit an allocator lock another thread held, and the child would hang in malloc.
  std::vector<char*> argv, envp;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    // With stdoutFd given, the .out file is still created but gets nothing from descriptor 1, so
    // Stdout and WaitForStdout find no output.
    dup2(opts.stdoutFd >= 0 ? opts.stdoutFd : out, 1);
    dup2(err, 2);
    // Closed only after the redirection, which would otherwise fill these slots again.
    for (int fd : opts.closedStd) close(fd);
    // The directory changes before execve, so a relative program path is looked up from cwd.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    // The test runner may block signals; the child starts with a clean mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. _exit keeps the fork from flushing stdio buffers and running
    // exit handlers that belong to the parent.
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  std::lock_guard lock(mu_);
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  // The captured output goes away with the object, so callers must read it before then.
  unlink(outPath_.c_str());
  unlink(errPath_.c_str());
}

void ChildProcess::Signal(int sig) {
  std::lock_guard lock(mu_);  // a collected child's process id may already belong to another
  if (!status_ && pid_ > 0) kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (status_) return status_;
      int st = 0;
      // WNOHANG returns at once while the child runs, so mu_ is free between polls and Signal can
      // get in.
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        // A normal exit keeps its own code; death by SIGKILL (9) gives 128 + 9 = 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
    }
    // Checked after the poll, so a zero timeout still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ChildProcess::WaitForStdout(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Stdout().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A last look, for output that arrived during the final sleep.
  return Stdout().find(needle) != std::string::npos;
}

std::string ChildProcess::Stdout() const { return Slurp(outPath_); }
std::string ChildProcess::Stderr() const { return Slurp(errPath_); }

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const ChildProcess::Options& opts, std::chrono::milliseconds timeout) {
  ChildProcess child(program, args, opts);
  RunResult r;
  auto code = child.Wait(timeout);
  if (!code) {
    child.Signal(SIGKILL);
    code = child.Wait(std::chrono::seconds(5));
  }
  // A child killed at the timeout normally reports 137; -1 remains for one that the second wait
  // did not collect either.
  r.exitCode = code.value_or(-1);
  r.out = child.Stdout();
  r.err = child.Stderr();
  return r;
}

}  // namespace testsupport

#include "base/running_file.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "base/fs.h"
#include "base/path.h"

namespace base {
namespace {

constexpr size_t kCommBytes = 15;  // the kernel keeps at most this much of a command name

bool Zombie(const std::string& dir) {
  auto status = ReadFile(dir + "/status");
  return !status || status->find("State:\tZ") != std::string::npos;
}

}  // namespace

RunningFile::RunningFile(const std::string& path, const std::vector<std::string>& formerPaths) {
  std::vector<std::string> names{path};
  names.insert(names.end(), formerPaths.begin(), formerPaths.end());
  for (const std::string& name : names) {
    // The kernel shows the file by its resolved path; a launch may have used the lexical one.
    std::vector<std::string> forms{AbsolutePath(name)};
    if (auto dir = ResolveExisting(DirName(name))) forms.push_back(JoinPath({*dir, BaseName(name)}));
    for (const std::string& f : forms) {
      executables_.insert(f);
      executables_.insert(f + " (deleted)");
      if (name == path) scriptPaths_.insert(f);
    }
  }
  comm_ = BaseName(path).substr(0, kCommBytes);
}

bool RunningFile::RunBy(pid_t pid) const {
  const std::string dir = "/proc/" + std::to_string(pid);
  bool match = executables_.contains(ReadLinkOrEmpty(dir + "/exe"));
  if (!match) {
    // An interpreter runs a script: the kernel names the process after the script and passes the
    // script's path as an argument after the interpreter's own.
    auto comm = ReadFile(dir + "/comm");
    if (!comm || TrimSpace(*comm) != comm_) return false;
    auto cmdline = ReadFile(dir + "/cmdline");
    if (!cmdline) return false;
    std::string_view rest(*cmdline);
    bool first = true;
    while (!rest.empty() && !match) {
      size_t end = rest.find('\0');
      std::string_view arg = rest.substr(0, end);
      match = !first && scriptPaths_.contains(std::string(arg));
      first = false;
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  return match && !Zombie(dir);
}

std::vector<pid_t> RunningFile::Processes(Env& env) const {
  std::vector<pid_t> pids;
  auto all = env.Processes();
  if (!all) return pids;
  for (pid_t pid : *all) {
    if (RunBy(pid)) pids.push_back(pid);
  }
  return pids;
}

}  // namespace base

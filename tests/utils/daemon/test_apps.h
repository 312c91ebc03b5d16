// Small installed "applications" for the process tests: copies of /bin/sleep and /bin/sh scripts
// placed in a temporary workspace under short unique names, so that /proc/<pid>/comm carries the
// whole name and tests running side by side never see each other's processes.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace daemontest {

/// "tv<pid><tag>": at most 15 bytes for tags of up to 6 characters.
inline std::string UniqueName(const std::string& tag) { return "tv" + std::to_string(::getpid() % 10000000) + tag; }

inline std::string InstallSleep(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
  ::chmod(path.c_str(), 0755);
  return path;
}

inline std::string InstallScript(const std::string& path, const std::string& body, unsigned mode = 0755) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(path.c_str(), mode);
  return path;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// Polls `cond` every 5 ms until it holds or `timeout` passes.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

/// Process ids whose comm is exactly `name`, in /proc order. A child whose parent has the same name
/// is left out: a shell script's fork carries the script's name until it executes its command, and a
/// test that counts the script's instances must not see that moment as a second instance.
inline std::vector<pid_t> PidsNamed(const std::string& name) {
  std::vector<std::pair<pid_t, pid_t>> named;  // pid, parent
  DIR* dir = ::opendir("/proc");
  if (!dir) return {};
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string comm = ReadText("/proc/" + std::string(e->d_name) + "/comm");
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) comm.pop_back();
    if (comm != name) continue;
    // "pid (comm) state ppid ...": the comm may hold anything, so read after its last ')'.
    std::string stat = ReadText("/proc/" + std::string(e->d_name) + "/stat");
    pid_t parent = 0;
    if (size_t close = stat.rfind(')'); close != std::string::npos) {
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      rest >> state >> parent;
    }
    named.emplace_back(static_cast<pid_t>(pid), parent);
  }
  ::closedir(dir);
  std::vector<pid_t> pids;
  for (const auto& [pid, parent] : named) {
    bool forkOfNamed = std::ranges::any_of(named, [&](const auto& other) { return other.first == parent; });
    if (!forkOfNamed) pids.push_back(pid);
  }
  return pids;
}

/// Kills every leftover process of these names (the names are unique to this test process).
inline void KillAllNamed(const std::vector<std::string>& names) {
  for (const auto& n : names)
    for (pid_t p : PidsNamed(n)) ::kill(p, SIGKILL);
}

}  // namespace daemontest

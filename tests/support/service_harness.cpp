#include "support/service_harness.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace testsupport {
namespace {

// The cgroup v2 hierarchy: on its own at /sys/fs/cgroup, or beside v1 controllers at "unified".
std::string HierarchyRoot() {
  struct stat st {};
  for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    if (::stat((std::string(root) + "/cgroup.controllers").c_str(), &st) == 0) return root;
  }
  return "";
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

std::optional<std::string> ServiceHarness::Unavailable() {
  const std::string root = HierarchyRoot();
  if (root.empty()) return "no cgroup v2 hierarchy is mounted";
  const std::string probe = root + "/tovra-harness-probe-" + std::to_string(::getpid());
  if (::mkdir(probe.c_str(), 0755) != 0) return "cannot create a control group under " + root;
  struct stat st {};
  bool kill = ::stat((probe + "/cgroup.kill").c_str(), &st) == 0;
  ::rmdir(probe.c_str());
  if (!kill) return "the kernel has no cgroup.kill";
  return std::nullopt;
}

ServiceHarness::ServiceHarness(const std::string& program, const std::vector<std::string>& args,
                               const ChildProcess::Options& opts) {
  static int counter = 0;
  dir_ = HierarchyRoot() + "/tovra-harness-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  ::mkdir(dir_.c_str(), 0755);
  // The shell joins the group, then becomes the program: the program's process is the main one.
  std::vector<std::string> shArgs{"-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"", dir_, program};
  shArgs.insert(shArgs.end(), args.begin(), args.end());
  main_ = std::make_unique<ChildProcess>("/bin/sh", shArgs, opts);
  watcher_ = std::thread([this] {
    while (!stop_) {
      if (main_->Wait(std::chrono::milliseconds(20)).has_value()) {
        mainEnded_ = true;
        WriteText(dir_ + "/cgroup.kill", "1");
        return;
      }
    }
  });
}

ServiceHarness::~ServiceHarness() {
  stop_ = true;
  watcher_.join();
  WriteText(dir_ + "/cgroup.kill", "1");
  for (int i = 0; i < 200 && !Members().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  main_.reset();
  ::rmdir(dir_.c_str());
}

std::vector<pid_t> ServiceHarness::Members() const {
  std::vector<pid_t> pids;
  std::ifstream in(dir_ + "/cgroup.procs");
  for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

}  // namespace testsupport

// Runs a program the way service managers run a service: systemd (default KillMode=control-group)
// and Android init put it in a control group of its own and, once its main process has ended, kill
// whatever is left in that group. A test sees whether a program keeps its main process through
// whatever it does (a self-update) and what of its group survives.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace testsupport {

class ServiceHarness {
 public:
  /// Why no harness can be made here (no writable cgroup v2 hierarchy), or nullopt.
  static std::optional<std::string> Unavailable();

  ServiceHarness(const std::string& program, const std::vector<std::string>& args, const ChildProcess::Options& opts);
  /// Kills everything in the group and removes it.
  ~ServiceHarness();
  ServiceHarness(const ServiceHarness&) = delete;
  ServiceHarness& operator=(const ServiceHarness&) = delete;

  ChildProcess& main() { return *main_; }
  /// False once the main process has ended (the group was then killed).
  bool MainRunning() const { return !mainEnded_; }
  /// The processes in the group now.
  std::vector<pid_t> Members() const;

 private:
  std::string dir_;
  std::unique_ptr<ChildProcess> main_;
  std::atomic<bool> mainEnded_{false};
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

}  // namespace testsupport

// A workspace directory made for one test and installed as the Workspace of config::CurrentFlags();
// the whole configuration record is restored at destruction.
#pragma once

#include <string>

#include "config/flags.h"

namespace testsupport {

class ScopedWorkspace {
 public:
  /// Creates `path` (with parents) and makes it the current workspace.
  explicit ScopedWorkspace(std::string path);
  ~ScopedWorkspace();
  ScopedWorkspace(const ScopedWorkspace&) = delete;
  ScopedWorkspace& operator=(const ScopedWorkspace&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  config::TsFlag saved_;
};

}  // namespace testsupport

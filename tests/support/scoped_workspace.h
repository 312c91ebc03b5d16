// A workspace directory made for one test, with a configuration record whose Workspace it is; the
// components under test get the record at construction.
#pragma once

#include <string>

#include "config/flags.h"

namespace testsupport {

class ScopedWorkspace {
 public:
  /// Creates `path` (with parents) and makes it the Workspace of flags().
  explicit ScopedWorkspace(std::string path);
  ScopedWorkspace(const ScopedWorkspace&) = delete;
  ScopedWorkspace& operator=(const ScopedWorkspace&) = delete;

  const std::string& path() const { return path_; }
  /// The record to hand to the components; tests may change its other fields.
  config::TsFlag& flags() { return flags_; }

 private:
  std::string path_;
  config::TsFlag flags_;
};

}  // namespace testsupport

// Makes file permission bits count for the calling thread even when the tests run as root.
#pragma once

#include <cstdint>

namespace testsupport {

/// While alive, the calling thread lacks CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, so a directory
/// without write permission or a file without read permission stops it as it would stop any other
/// user. Capabilities are per thread on Linux: other threads are not affected. Restored at destruction.
class PermissionsEnforced {
 public:
  PermissionsEnforced();
  ~PermissionsEnforced();
  PermissionsEnforced(const PermissionsEnforced&) = delete;
  PermissionsEnforced& operator=(const PermissionsEnforced&) = delete;

 private:
  bool changed_ = false;
  uint32_t savedEffective_[2] = {0, 0};
};

}  // namespace testsupport

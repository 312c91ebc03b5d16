// Puts a fixed ARM Linux host record in the process-wide host cache, so that requests built from it
// (query parameters, the device token) are the same on every machine the tests run on.
#pragma once

#include <string>

#include "config/flags.h"
#include "utils/s_sys/sys.h"

namespace testsupport {

inline void SetArmLinuxHost(const std::string& kernelVersion = "5.10.110") {
  utils::s_sys::HostInfoStat host;
  host.os = "linux";
  host.kernelArch = "aarch64";
  host.kernelVersion = kernelVersion;
  config::HostCache().Set("host", host);
}

}  // namespace testsupport

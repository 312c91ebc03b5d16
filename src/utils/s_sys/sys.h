// Host facts: the host-information record, the process-wide map that holds it, and Android detection.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"

namespace utils::s_sys {

/// The host-information record; ToJson gives the field names the log and the fetch rely on.
struct HostInfoStat {
  std::string hostname;
  uint64_t uptime = 0;
  uint64_t bootTime = 0;
  uint64_t procs = 0;
  std::string os;
  std::string platform;
  std::string platformFamily;
  std::string platformVersion;
  std::string kernelVersion;
  std::string kernelArch;
  std::string virtualizationSystem;
  std::string virtualizationRole;
  std::string hostId;

  nlohmann::ordered_json ToJson() const;
};

/// Gathers the record from uname, /proc, /etc/os-release and the machine id. Fields that cannot
/// be known stay empty; the error is returned only when uname itself fails.
base::Result<HostInfoStat> CollectHostInfo();

/// A map of host facts; only the key "host" (a HostInfoStat) is used.
class Sys {
 public:
  /// Collects the record, sets its "os" to "android" or "linux" and stores it under "host".
  base::Result<HostInfoStat> HostInfo();
  /// The stored host record, if HostInfo has succeeded.
  std::optional<HostInfoStat> Host() const;
  void Set(const std::string& key, std::any value) { facts_[key] = std::move(value); }

 private:
  std::map<std::string, std::any> facts_;
};

Sys NewSys();

/// Any of the Android marker paths exists, or "getprop ro.build.version.release" succeeds.
// NOLINTNEXTLINE(readability-identifier-naming): a name the design gives
bool isAndroidSystem();

}  // namespace utils::s_sys

// Completes, validates and summarises the runtime configuration record once at start-up, and
// creates the directories the rest of the program writes into.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "config/flags.h"

namespace core {

class ConfigManager {
 public:
  /// Completes and reads `flags`, which must outlive the manager.
  explicit ConfigManager(config::TsFlag& flags) : flags_(flags) {}

  /// Fills defaults, detects identity values and validates, once; later calls return at once.
  base::Status Initialize();
  /// workspace, cache_path, channel_id, device_sn (masked) and timestamp (RFC 3339, local).
  std::map<std::string, std::string> GetConfigSummary() const;
  /// Creates the workspace, cache and "logs" directories (0755), in that order.
  base::Status EnsureDirectories() const;
  /// The workspace joined with "logs" and "tovra.log".
  std::string GetLogFilePath() const;

  bool initialized() const { return initialized_; }

  // Steps of Initialize, exposed for tests.
  void setDefaults();
  std::string tryGetDeviceSN();
  base::Status validate() const;

 private:
  config::TsFlag& flags_;
  bool initialized_ = false;
};

/// The default manifest server base URL compiled into this build.
std::string DefaultDomain();

}  // namespace core

// The runtime configuration record and the process-wide instances CurrentFlags and HostCache.
// Every field but DeviceID is written on the main thread during start-up and only read afterwards;
// DeviceID may be filled in later from the workspace "id" file while other tasks read it, so it is
// reached only through its guarded accessors.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "utils/s_sys/sys.h"

namespace config {

inline constexpr const char* kDefaultPort = "8596";
inline constexpr const char* kDefaultUrlPath = "/api/v1/download/url";

class TsFlag {
 public:
  TsFlag() = default;
  TsFlag(const TsFlag& other);
  TsFlag& operator=(const TsFlag& other);

  std::string CachePath;  // "cache_path"
  std::string Workspace;  // "workspace"
  std::string LogLevel;   // "log_level"
  std::string ChannelID;  // "channel_id"
  std::string DeviceSN;   // "device_sn"
  std::string Port;       // "port"
  std::string UrlPath;    // "url_path"
  std::string Domain;     // "domain"
  /// Directory of the trusted release keys; empty: none, entries need no signature.
  std::string TrustDir;  // "trust_dir"
  /// The local API's one listening address (numeric IPv4 or IPv6); empty: every address.
  std::string apiListen;
  /// Interval of the periodic synchronisation; zero: none after the first.
  std::chrono::nanoseconds syncEvery{0};
  /// Bound of the random delay before the first synchronisation; zero: none.
  std::chrono::nanoseconds startJitter{0};

  /// "device_id": read and written under a lock so no reader sees a torn value.
  std::string DeviceID() const;
  void SetDeviceID(std::string id);

 private:
  mutable base::Mutex deviceIDMu_;
  std::string deviceID_ GUARDED_BY(deviceIDMu_);
};

/// The one live configuration record of the process. Only the entry point reads it: it hands the
/// record to the application, which hands each component what it needs at construction.
TsFlag& CurrentFlags();
/// Replaces the record's content (start-up only, before any background task runs).
void SetCurrentFlags(const TsFlag& flags);

/// Legacy default directories of old equipment: on Android an empty cache path becomes "/zcache"
/// and an empty workspace "/data/QorDevice"; elsewhere "/opt" and "/usr/local/QorDevice". Values
/// that were given stay.
void ApplyLegacyDefaults(std::string& cachePath, std::string& workspace, bool android);

/// The process-wide host facts.
utils::s_sys::Sys& HostCache();

/// AB****GH for longer values, "****" for values of at most 4 bytes.
std::string Mask(const std::string& value);

/// Bound of the "id" file's size: a device id is a short text.
inline constexpr size_t kIDFileMaxBytes = 4096;
/// Reads the whole "id" file of `workspace` and trims white space; nullopt when it cannot be read.
/// Only a regular file of at most kIDFileMaxBytes is read, without ever blocking, and an id holding
/// control characters counts as unreadable; each such case (not a missing file) is logged at Warn.
std::optional<std::string> ReadIDFile(const std::string& workspace);

/// Fills a still empty DeviceID of `flags` from its workspace's "id" file; returns the value stored,
/// or nullopt when the file could not be read (DeviceID then stays as it was).
std::optional<std::string> FillDeviceIDFromFile(TsFlag& flags);

}  // namespace config

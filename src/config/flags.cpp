/*
 * Holds the configuration record and the host facts of the process, both created on first use, and
 * completes settings from defaults and the "id" file. Records are copied field by field, so that
 * each keeps its own mutex and the device id passes through the locking accessors. The other
 * fields have no lock, so the record must be replaced before other tasks read it.
 */
#include "config/flags.h"

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/path.h"
#include "utils/slog/logger.h"

namespace config {

// A field added to the class must be added here and in operator= too, or copies lose it.
TsFlag::TsFlag(const TsFlag& o)
    : CachePath(o.CachePath),
      Workspace(o.Workspace),
      LogLevel(o.LogLevel),
      ChannelID(o.ChannelID),
      DeviceSN(o.DeviceSN),
      Port(o.Port),
      UrlPath(o.UrlPath),
      Domain(o.Domain),
      TrustDir(o.TrustDir),
      apiListen(o.apiListen),
      syncEvery(o.syncEvery),
      startJitter(o.startJitter),
      deviceID_(o.DeviceID()) {}

TsFlag& TsFlag::operator=(const TsFlag& o) {
  if (this == &o) return *this;
  CachePath = o.CachePath;
  Workspace = o.Workspace;
  LogLevel = o.LogLevel;
  ChannelID = o.ChannelID;
  DeviceSN = o.DeviceSN;
  Port = o.Port;
  UrlPath = o.UrlPath;
  Domain = o.Domain;
  TrustDir = o.TrustDir;
  apiListen = o.apiListen;
  syncEvery = o.syncEvery;
  startJitter = o.startJitter;
  // DeviceID has released the other record's lock before this one's is taken, so the two are never
  // held together and cannot deadlock.
  SetDeviceID(o.DeviceID());
  return *this;
}

std::string TsFlag::DeviceID() const {
  base::MutexLock lock(deviceIDMu_);
  return deviceID_;
}

void TsFlag::SetDeviceID(std::string id) {
  base::MutexLock lock(deviceIDMu_);
  deviceID_ = std::move(id);
}

TsFlag& CurrentFlags() {
  static auto* flags = new TsFlag();  // lives until the process ends; tasks may outlive main
  return *flags;
}

void SetCurrentFlags(const TsFlag& flags) { CurrentFlags() = flags; }

void ApplyLegacyDefaults(std::string& cachePath, std::string& workspace, bool android) {
  if (cachePath.empty()) cachePath = android ? "/zcache" : "/opt";
  if (workspace.empty()) workspace = android ? "/data/QorDevice" : "/usr/local/QorDevice";
}

utils::s_sys::Sys& HostCache() {
  // Never deleted, so no destructor runs at exit while a task still uses it.
  static auto* cache = new utils::s_sys::Sys(utils::s_sys::NewSys());
  return *cache;
}

std::string Mask(const std::string& value) {
  // From five bytes on both ends show: "abcde" gives "ab****de", and the fixed stars do not tell
  // the length.
  if (value.size() <= 4) return "****";
  return value.substr(0, 2) + "****" + value.substr(value.size() - 2);
}

std::optional<std::string> ReadIDFile(const std::string& workspace) {
  const std::string path = workspace.empty() ? "id" : base::JoinPath({workspace, "id"});
  // Anything may stand at this name on a device: a FIFO must not hang start-up, a device or a huge
  // file must not fill memory, and an id that cannot travel in a query or a command line is no id.
  auto content = base::ReadStateFile(path, kIDFileMaxBytes);
  if (!content) {
    if (content.error().Errno() != ENOENT)
      utils::slog::Warn("设备ID文件不可用", "path", path, "error", content.error());
    return std::nullopt;
  }
  std::string id(base::TrimSpace(*content));
  // As unsigned char, the bytes of UTF-8 text are not negative and so pass the test.
  if (std::ranges::any_of(id, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    utils::slog::Warn("设备ID文件不可用", "path", path, "error", "设备ID含有控制字符");
    return std::nullopt;
  }
  // A blank file gives an empty id, which is a result and not nullopt.
  return id;
}

std::optional<std::string> FillDeviceIDFromFile(TsFlag& flags) {
  auto id = ReadIDFile(flags.Workspace);
  if (!id) return std::nullopt;
  flags.SetDeviceID(*id);
  return id;
}

}  // namespace config

#include "config/flags.h"

#include "base/fs.h"
#include "base/path.h"

namespace config {

TsFlag::TsFlag(const TsFlag& o)
    : CachePath(o.CachePath), Workspace(o.Workspace), LogLevel(o.LogLevel), ChannelID(o.ChannelID),
      DeviceSN(o.DeviceSN), Port(o.Port), UrlPath(o.UrlPath), Domain(o.Domain), deviceID_(o.DeviceID()) {}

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
  SetDeviceID(o.DeviceID());
  return *this;
}

std::string TsFlag::DeviceID() const {
  std::lock_guard lock(deviceIDMu_);
  return deviceID_;
}

void TsFlag::SetDeviceID(std::string id) {
  std::lock_guard lock(deviceIDMu_);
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

s_sys::Sys& HostCache() {
  static auto* cache = new s_sys::Sys(s_sys::NewSys());
  return *cache;
}

std::string Mask(const std::string& value) {
  if (value.size() <= 4) return "****";
  return value.substr(0, 2) + "****" + value.substr(value.size() - 2);
}

std::optional<std::string> ReadIDFile(const std::string& workspace) {
  auto content = base::ReadFile(workspace.empty() ? "id" : base::JoinPath({workspace, "id"}));
  if (!content) return std::nullopt;
  return std::string(base::TrimSpace(*content));
}

std::optional<std::string> FillDeviceIDFromFile() {
  auto id = ReadIDFile(CurrentFlags().Workspace);
  if (!id) return std::nullopt;
  CurrentFlags().SetDeviceID(*id);
  return id;
}

}  // namespace config

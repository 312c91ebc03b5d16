/*
 * Fills the empty fields of the shared configuration record, then checks the result, and derives
 * the log path and directories from it. Values already set are kept; defaults, device probes and
 * the stored ID only fill gaps. Initialize must run setDefaults before validate, because
 * validation rejects the empty serial number that the probes may still supply. The manager works
 * on a reference, so changes are seen by all who hold the record.
 */
#include "core/config_manager.h"

#include <algorithm>
#include <cctype>

#include "base/compiler_bugs.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/time.h"
#include "build_settings.h"
#include "config/flags.h"
#include "utils/slog/logger.h"

namespace core {
namespace {

struct SNProbe {
  const char* method;
  const char* command;
  std::vector<std::string> args;
};

// Tried in this order until one gives a usable answer, so the order decides which serial number
// wins when several commands work.
const std::vector<SNProbe>& SNProbes() {
  static const std::vector<SNProbe> probes{
      {"getprop", "getprop", {"ro.serialno"}},
      {"unifykeys", "sh", {"-c", "echo usid > /sys/class/unifykeys/name && cat /sys/class/unifykeys/read"}},
      {"getsn", "getsn", {}},
  };
  return probes;
}

// A command can succeed and still print a message instead of a number. "unknown" is matched
// exactly, "not found" in any case and position, so "Error: Not Found" is rejected.
bool ValidSN(const std::string& s) {
  if (s.empty() || s == "unknown") return false;
  std::string lower = s;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("not found") == std::string::npos;
}

}  // namespace

std::string DefaultDomain() { return std::string(build_settings::kDefaultDomain); }

base::Status ConfigManager::Initialize() {
  if (initialized_) return {};
  setDefaults();
  if (auto v = validate(); !v) return base::FailWrap("配置验证失败", v.error());
  // Set only after validation passed, so a failed call can be repeated and probes again if the
  // serial number is still empty.
  initialized_ = true;
  utils::slog::Debug("配置管理器初始化完成");
  return {};
}

void ConfigManager::setDefaults() {
  config::TsFlag& f = flags_;
  if (f.Port.empty()) f.Port = config::kDefaultPort;
  if (f.UrlPath.empty()) f.UrlPath = config::kDefaultUrlPath;
  if (f.Domain.empty()) f.Domain = DefaultDomain();
  if (f.LogLevel.empty()) f.LogLevel = "error";
  TOVRA_GCC_BUG_105329_BEGIN
  if (f.ChannelID.empty()) f.ChannelID = "0";
  TOVRA_GCC_BUG_105329_END
  if (f.DeviceSN.empty()) {
    std::string sn = tryGetDeviceSN();
    if (!sn.empty()) {
      f.DeviceSN = sn;
      utils::slog::Debug("自动获取到设备SN", "sn", config::Mask(sn));
    }
  }
  if (!f.DeviceID().empty()) return;
  auto id = config::ReadIDFile(f.Workspace);
  // A failed read is no error: the device ID stays empty, and validate does not check it.
  if (!id) return;
  f.SetDeviceID(*id);
  utils::slog::Debug("从文件读取到设备ID", "id", config::Mask(*id));
}

std::string ConfigManager::tryGetDeviceSN() {
  for (const SNProbe& p : SNProbes()) {
    utils::slog::Debug("尝试获取设备SN", "method", p.method, "command", p.command);
    auto out = base::CommandOutput(p.command, p.args);
    if (!out) {
      utils::slog::Debug("命令执行失败", "method", p.method, "error", out.error());
      continue;
    }
    std::string sn(base::TrimSpace(*out));
    if (ValidSN(sn)) {
      utils::slog::Info("成功获取设备SN", "method", p.method);
      return sn;
    }
    utils::slog::Debug("命令返回无效结果", "method", p.method, "output", sn);
  }
  utils::slog::Warn("所有获取设备SN的方法都失败了");
  return "";
}

base::Status ConfigManager::validate() const {
  const config::TsFlag& f = flags_;
  if (f.DeviceSN.empty()) {
    utils::slog::Warn("未能获取设备SN，请手动指定 -m 参数");
    return base::Fail("设备SN不能为空，请使用 -m 参数指定或确保系统支持自动获取");
  }
  static const std::vector<std::string> kLevels{"debug", "info", "warn", "error"};
  // The comparison is case-sensitive: "info" passes, "INFO" is refused.
  if (std::find(kLevels.begin(), kLevels.end(), f.LogLevel) == kLevels.end())
    return base::Fail("无效的日志级别: " + f.LogLevel + "，支持的级别: " + base::FormatList(kLevels));
  return {};
}

std::map<std::string, std::string> ConfigManager::GetConfigSummary() const {
  const config::TsFlag& f = flags_;
  return {
      {"workspace", f.Workspace},
      {"cache_path", f.CachePath},
      {"channel_id", f.ChannelID},
      {"device_sn", config::Mask(f.DeviceSN)},
      {"timestamp", base::FormatRFC3339(base::ToLocal(base::SystemClock().Now()))},
  };
}

base::Status ConfigManager::EnsureDirectories() const {
  const config::TsFlag& f = flags_;
  std::string logs = base::JoinPath({f.Workspace, "logs"});
  for (const std::string& dir : {f.Workspace, f.CachePath, logs}) {
    // An unset path is skipped rather than reported; the first directory that cannot be made ends
    // the loop.
    if (dir.empty()) continue;
    if (auto s = base::MakeDirs(dir, 0755); !s) return base::FailWrap("创建目录 " + dir + " 失败", s.error());
  }
  return {};
}

std::string ConfigManager::GetLogFilePath() const { return base::JoinPath({flags_.Workspace, "logs", "tovra.log"}); }

}  // namespace core

// Entry point: options, legacy default directories, the connectivity probe, the runtime
// configuration record, then the application through its three phases.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/cron.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/options.h"
#include "base/path.h"
#include "build_settings.h"
#include "config/flags.h"
#include "core/config_manager.h"
#include "core/core.h"
#include "core/handover.h"
#include "core/self_update_state.h"
#include "core/signals.h"
#include "core/update_manager.h"
#include "utils/rconf/entry_signature.h"
#include "utils/s_sys/network.h"
#include "utils/s_sys/sys.h"
#include "utils/slog/logger.h"
#include "utils/slog/setup.h"

namespace {

using core::AppConfig;

bool OldEquipmentSet() { return build_settings::kOldEquipment == "true" || build_settings::kOldEquipment == "1"; }

// NOLINTNEXTLINE(readability-identifier-naming): a name the design gives
bool isAndroidSystem() { return utils::s_sys::isAndroidSystem(); }

// NOLINTNEXTLINE(readability-identifier-naming): a name the design gives
void printVersion(const AppConfig& app) {
  std::printf("%s v%s\n", app.PluginDesc.c_str(), app.PluginVersion.c_str());
  std::printf("同步插件 进行业务的初始化\n");
}

// NOLINTNEXTLINE(readability-identifier-naming): a name the design gives
void printConfig(const AppConfig& app, const core::ConfigManager& cm, const std::vector<std::string>& keyIDs) {
  auto s = cm.GetConfigSummary();
  // The first synchronisation already runs in the background and may log to standard output: the
  // block goes out in one write so that no record lands between its lines.
  std::string block = "=== " + app.PluginDesc + " v" + app.PluginVersion + " 配置信息 ===\n";
  block += "工作目录     : " + s["workspace"] + "\n";
  block += "缓存目录     : " + s["cache_path"] + "\n";
  block += "渠道ID       : " + s["channel_id"] + "\n";
  block += "设备SN       : " + s["device_sn"] + "\n";
  block += "配置时间     : " + s["timestamp"] + "\n";
  block += "=====================================\n";
  // After the block, whose lines stay as they always were: the release keys this device trusts.
  std::string keys;
  for (const std::string& id : keyIDs) keys += (keys.empty() ? "" : ", ") + id;
  block += "信任密钥     : " + (keys.empty() ? std::string("无（不要求签名）") : keys) + "\n";
  std::fflush(stdout);
  (void)base::WriteAll(STDOUT_FILENO, block, "standard output");
}

// Threads are running from start-up on and none is joined at the end (the first synchronisation, a
// request still in flight, the log writer's helpers): a normal exit would run the library teardown
// and static destructors under them. Once the log file holds every record, the process ends at once.
[[noreturn]] void ExitWith(int status) {
  (void)utils::slog::FlushLogFile();
  std::fflush(nullptr);
  ::_exit(status);
}

// A standard descriptor the agent was started without is taken by the next file it opens: the log
// file would become descriptor 1 and get every record twice. The null device stands in for it.
void OpenMissingStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", O_RDWR);  // the lowest free number: this one
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

// A cap below the lowest average rate a download may keep would have every larger download
// abandoned as too slow: such a cap is refused rather than left to fail each download later.
base::Result<std::int64_t> ParseRateCap(const std::string& text) {
  std::int64_t cap = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), cap);
  if (ec != std::errc() || end != text.data() + text.size() || cap < 0) {
    return base::Fail("invalid value \"" + text + "\" for flag -max-rate: 须为非负整数 (字节/秒)");
  }
  const long floor = base::http::ClientLimits{}.downloadMinAverage;
  if (cap > 0 && cap < floor) {
    return base::Fail("-max-rate " + text + " 低于下载的最低平均速度 " + std::to_string(floor) +
                      " 字节/秒: 低于该速度的下载会被放弃, 上限须为 0 (不限) 或至少 " + std::to_string(floor));
  }
  return cap;
}

// A duration option: empty, "none" or "0" for none; else a positive duration ("90s", "1h").
base::Result<std::chrono::nanoseconds> DurationOption(const base::OptionSet& opts, const std::string& name) {
  const std::string& text = opts.Text(name);
  if (text.empty() || text == "none" || text == "0") return std::chrono::nanoseconds{0};
  auto d = base::ParseDuration(text);
  if (!d || d->count() <= 0)
    return base::Fail("invalid value \"" + text + "\" for flag -" + name + ": not a positive duration");
  return *d;
}

bool ValidListenAddress(std::string host) {
  if (host.empty()) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in6_addr buf{};
  return ::inet_pton(AF_INET, host.c_str(), &buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), &buf) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  OpenMissingStandardDescriptors();
  // Every connection runs on a thread of its own, and glibc would give busy threads arenas of their
  // own (up to eight per core) that keep their peak for good. Two arenas serve a device's load; a
  // fixed trim threshold hands freed top-of-heap memory back instead of raising the bar after
  // each burst, and a fixed mmap threshold keeps large buffers out of the arenas.
  // These settings are glibc's; other C libraries (Android's) keep their own policy.
#ifdef M_ARENA_MAX
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  // This image replaced an agent at the end of a self-update: a stop requested during the
  // replacement is pending and must end this image in order, not by the signal.
  const bool handedOver = std::getenv(core::kHandedOverEnv) != nullptr;
  if (handedOver) {
    ::unsetenv(core::kHandedOverEnv);
    core::SubscribeShutdownSignals();
  }
  // Before any other thread exists: they all inherit its blocked signals.
  core::StartSignalThread();
  base::http::GlobalInit();  // before any thread that fetches exists

  base::OptionSet opts(argc > 0 ? argv[0] : "tovra");
  opts.AddText("d", "", "缓存目录");
  opts.AddText("w", "", "工作目录");
  opts.AddText("log-level", "error", "日志级别 (debug|info|warn|error)");
  opts.AddText("s", std::string(build_settings::kDefaultChannelID), "渠道id");
  opts.AddText("m", "", "设备sn");
  opts.AddSwitch("v", false, "显示版本信息");
  opts.AddSwitch("config", false, "显示配置信息");
  opts.AddText("domain", std::string(build_settings::kDefaultDomain), "域名");
  opts.AddText("trust-dir", std::string(build_settings::kTrustDir), "信任的发布公钥目录 (<keyid>.pem)");
  opts.AddText("max-rate", std::to_string(build_settings::kMaxDownloadRate), "下载速度上限 (字节/秒, 0 为不限)");
  opts.AddText("api-listen", std::string(build_settings::kApiListen), "本地API监听地址（IP，空为所有地址）");
  opts.AddText("sync-every", std::string(build_settings::kSyncSchedule), "定期同步间隔（如 1h，空为不定期同步）");
  opts.AddText("start-jitter", std::string(build_settings::kStartJitter), "首次同步前随机延迟的上限（如 30s）");

  if (std::optional<int> end = opts.ParseProgramArguments(argc, argv, std::cerr)) return *end;
  if (auto cap = ParseRateCap(opts.Text("max-rate")); !cap) {
    std::cerr << cap.error().Text() << "\n";
    return 2;
  } else {
    base::http::SetDownloadRateCap(*cap);
  }

  // Checked before anything starts: a typo must not leave a fleet without its pacing.
  auto syncEvery = DurationOption(opts, "sync-every");
  auto startJitter = DurationOption(opts, "start-jitter");
  if (!syncEvery || !startJitter || !ValidListenAddress(opts.Text("api-listen"))) {
    std::cerr << (!syncEvery     ? syncEvery.error().Text()
                  : !startJitter ? startJitter.error().Text()
                                 : "invalid value \"" + opts.Text("api-listen") +
                                       "\" for flag -api-listen: not a numeric IP address")
              << "\n";
    return 2;
  }

  AppConfig appConfig;
  // A new version's trial run learns from its environment where to report; the variable goes at
  // once, before any thread exists, so that apps started later never see it.
  if (const char* marker = std::getenv(core::kTrialMarkerEnv)) {
    appConfig.TrialMarker = marker;
    core::SetTrialRun(true);
    ::unsetenv(core::kTrialMarkerEnv);
  }
  if (opts.Switch("v")) {
    printVersion(appConfig);
    return 0;
  }
  if (appConfig.TrialMarker.empty()) {
    std::string exe = base::ReadLinkOrEmpty("/proc/self/exe");
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Replacing the image here hands a stop requested meanwhile to the next image, as a self-update
    // does; one already taken ends this start in order (nothing has been started yet).
    auto runInstead = [&] {
      if (!core::BeginImageHandover()) {
        utils::slog::Info("收到退出信号，插件退出");
        ExitWith(0);
      }
      utils::slog::Error("替换进程映像失败", "error",
                         core::ReplaceProcessImage(exe, args, {std::string(core::kHandedOverEnv) + "=1"}));
      ExitWith(1);
    };
    if (!exe.ends_with(" (deleted)")) {
      // A trial of this executable left without its parent would keep the local API's port and
      // guard apps on a version that never passed.
      core::EndLeftoverTrials(base::DefaultEnv(), exe);
      // A new version that keeps dying before its commit period is over goes back to the previous
      // one at its third start. Showing the configuration is not a start.
      if (!opts.Switch("config") &&
          core::CountUncommittedStart(base::DefaultEnv(), exe, core::kSelfUpdateCommitPeriod,
                                      core::kSelfUpdateMaxStarts) == core::StartOutcome::kRolledBack) {
        runInstead();
      }
      // A self-update cut short by a power loss may have left a version that never passed its
      // trial in place: the version that ran before it goes back, and it runs in place of this image.
      if (core::RepairInterruptedSelfUpdate(base::DefaultEnv(), exe)) runInstead();
    }
  }

  std::string cachePath = opts.Text("d");
  std::string workspace = opts.Text("w");
  if (OldEquipmentSet()) config::ApplyLegacyDefaults(cachePath, workspace, isAndroidSystem());

  // Before anything is fetched: a key that cannot be used must stop the start, or the device would
  // run unprotected while its owner believes otherwise.
  std::string trustDir = opts.Text("trust-dir");
  if (!trustDir.empty()) trustDir = base::AbsolutePath(trustDir);
  auto trusted = utils::rconf::TrustedKeys::Load(trustDir);
  if (!trusted) {
    utils::slog::Error("加载信任密钥失败，插件退出", "trustDir", trustDir, "error", trusted.error());
    ExitWith(1);
  }

  if (!utils::s_sys::CheckNetworkConnectivity(std::chrono::seconds(5))) {
    utils::slog::Error("网络连接失败，插件退出");
    ExitWith(1);
  }

  config::TsFlag flags;
  flags.CachePath = cachePath;
  flags.Workspace = workspace;
  flags.LogLevel = opts.Text("log-level");
  flags.ChannelID = opts.Text("s");
  flags.DeviceSN = opts.Text("m");
  flags.Domain = opts.Text("domain");
  flags.TrustDir = trustDir;
  flags.apiListen = opts.Text("api-listen");
  flags.syncEvery = *syncEvery;
  flags.startJitter = *startJitter;
  config::SetCurrentFlags(flags);

  // After a self-update this process may already have children: the guarded apps its previous
  // image started. Nothing else would collect them when they end.
  core::ReapInheritedChildren(base::DefaultEnv());

  // The core is never destroyed: threads it started may still use it when the process ends.
  static core::CoreImpl* const app = core::NewCore(base::DefaultEnv(), config::CurrentFlags(), appConfig).release();

  if (auto s = app->Initialize(); !s) {
    utils::slog::Error("核心模块初始化失败", "error", s.error());
    ExitWith(1);
  }
  if (opts.Switch("config")) {
    printConfig(appConfig, app->GetConfigManager(), trusted->ids());
    ExitWith(0);
  }
  if (auto s = app->Start(); !s) {
    utils::slog::Error("核心模块启动失败", "error", s.error());
    ExitWith(1);
  }
  if (auto s = app->Stop(); !s) {
    utils::slog::Error("核心模块停止失败", "error", s.error());
    ExitWith(1);
  }
  ExitWith(0);
}

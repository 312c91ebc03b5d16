// The plugin's own manifest entry: recognising it, deciding what to do with it, and replacing the
// running executable with a verified new version.
//
// A prepared self-update runs on a task of its own after kSelfReplaceDelay: backup, swap, then the
// new version's trial run (see handover.h). The process never ends while the swap is in progress and
// never ends without an agent: a failed backup or swap leaves this process running the old version;
// a new version that cannot start or is not healthy in time is rolled back and the old executable
// runs again; a healthy one takes over this very process (same process id, children kept).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <system_error>

#include "base/atomic_file.h"
#include "base/fold.h"
#include "base/fs.h"
#include "base/path.h"
#include "config/flags.h"
#include "core/config_manager.h"
#include "core/handover.h"
#include "core/self_update_state.h"
#include "core/signals.h"
#include "core/update_manager.h"
#include "utils/daemon/launcher.h"
#include "utils/file/verifier.h"
#include "utils/slog/logger.h"
#include "utils/slog/setup.h"

namespace core {
namespace {

// The name without its extension (from the last "." to the end; a name without "." has none).
std::string_view WithoutExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::string LowerHex(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Flushes the content of an existing file to the device.
base::Status SyncFile(base::Env& env, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open " + path));
  auto st = env.Sync(fd, path);
  (void)env.Close(fd, path);
  return st;
}

}  // namespace

bool UpdateManager::isSelfUpdate(const std::string& appID) const {
  const std::string_view candidates[] = {pluginName_, "tovra", WithoutExtension(currentExeName_), currentExeName_};
  for (std::string_view name : candidates) {
    // An empty name (no executable path, or a name that is all extension) names nothing; an empty
    // app id is an invalid entry, not the plugin.
    if (!name.empty() && base::EqualFold(appID, name)) return true;
  }
  return false;
}

base::Status UpdateManager::processSelfUpdate(const base::Context& ctx, const utils::rconf::App& self) {
  if (!self.Status) {
    utils::slog::Warn("同步插件被标记为禁用，跳过自更新", "appId", self.AppID);
    selfUpdate_.Settle("disabled");
    return {};
  }
  auto differs = needUpdate(currentExePath_, self.ChecksumSha256);
  if (!differs) {
    base::Error err = base::Error::Wrap("检查自更新状态失败", differs.error());
    selfUpdate_.Note("check_failed", err.Text());
    return std::unexpected(std::move(err));
  }
  if (!*differs) {
    utils::slog::Info("同步插件无需更新", "currentVersion", pluginVersion_);
    releaseCheck_->NoteInstalled(currentExePath_, self);
    selfUpdate_.Settle("up_to_date");
    return {};
  }
  return performSelfUpdate(ctx, self);
}

base::Status UpdateManager::performSelfUpdate(const base::Context& ctx, const utils::rconf::App& self) {
  // Without the executable's path there is nothing to put the new version beside.
  if (currentExePath_.empty()) return base::Fail("无法确定当前可执行文件路径");
  if (IsTrialRun()) {
    utils::slog::Info("试运行中，跳过自更新", "appId", self.AppID);
    return {};
  }

  // One self-update per process: a run arriving while another one downloads, or during the seconds
  // before a prepared one ends the process, would download over the file about to be swapped in.
  if (!selfUpdate_.Claim()) {
    utils::slog::Info("自更新已在进行中，跳过本次自更新", "appId", self.AppID);
    return {};
  }
  // The budget and the refusals must hold across hand-overs: without a readable state neither can
  // be known, and guessing "empty" is exactly what lets a server loop the agent through updates.
  const std::string stateFile = selfStateFile();
  auto state = ReadSelfUpdateState(stateFile);
  if (!state) {
    base::Error err = base::Error::Wrap("读取自更新状态失败，拒绝自更新", state.error());
    selfUpdate_.Release("refused", err.Text());
    return std::unexpected(std::move(err));
  }
  const int64_t nowSec = UnixSeconds(env_.Now());
  const std::string checksum = LowerHex(self.ChecksumSha256);
  if (auto it = state->refused.find(checksum); it != state->refused.end() && nowSec < it->second) {
    selfUpdate_.Release("refused", "该版本曾在提交前回滚，24小时内不再更新");
    utils::slog::Info("该版本曾在提交前回滚，暂不更新", "appId", self.AppID, "checksum", checksum);
    return {};
  }
  // A clock set back leaves hand-overs "in the future": they still count while within the window.
  const int64_t window = selfUpdateWindow_.count();
  std::erase_if(state->handovers, [&](int64_t t) { return t <= nowSec - window || t >= nowSec + window; });
  if (static_cast<int>(state->handovers.size()) >= selfUpdateBudget_) {
    const int64_t earliest = *std::min_element(state->handovers.begin(), state->handovers.end());
    const base::SysTime until = base::SysTime(std::chrono::seconds(std::max(earliest, nowSec - window) + window));
    if (selfUpdate_.Wait(until)) {
      utils::slog::Info("自更新次数已达上限，暂缓自更新", "appId", self.AppID, "limit", selfUpdateBudget_,
                        "windowSeconds", window, "until", base::FormatRFC3339(base::ToLocal(until)));
    }
    return {};
  }
  selfUpdate_.BudgetAllows();

  if (RetryVerdict verdict = canRetryDownload(self); !verdict) {
    std::string text = "自更新在24小时内已重试 " + std::to_string(verdict.retryCount) + " 次，已达到最大重试限制";
    selfUpdate_.Release("refused", text);
    return base::Fail(std::move(text));
  }

  // The new executable is only ever written here after its SHA-256 matched the manifest's, so the
  // replacement task never starts anything unverified.
  const std::string tempPath = getTempUpdatePath();
  if (auto st = downloadAndUpdate(ctx, self, tempPath); !st) {
    recordDownloadAttempt(self, false);
    base::Error err = base::Error::Wrap("下载新版本失败", st.error());
    selfUpdate_.Release("download_failed", err.Text());
    return std::unexpected(std::move(err));
  }
  // The attempt is recorded once the new version has proved itself (or failed to): a release that
  // downloads fine but does not run must count against the retry limit like a failed download.

  // Counted before anything is swapped: a budget that a hand-over could outrun bounds nothing.
  state->handovers.push_back(nowSec);
  if (auto st = WriteSelfUpdateState(env_, stateFile, *state); !st) {
    (void)env_.Remove(tempPath);
    base::Error err = base::Error::Wrap("写入自更新状态失败", st.error());
    selfUpdate_.Release("replace_failed", err.Text());
    return std::unexpected(std::move(err));
  }
  // The new version inherits the serial: an older release must not follow it either.
  releaseCheck_->NoteInstalled(currentExePath_, self);

  if (auto st = executeSelfUpdate(tempPath, self); !st) {
    // No task: the executable stays as it is and this process keeps running it.
    selfUpdate_.Release("replace_failed", st.error().Text());
    return {};
  }
  utils::slog::Info("自更新准备完成，将在3秒后原地替换重启", "currentPath", currentExePath_, "tempPath", tempPath);
  return {};
}

base::Status UpdateManager::executeSelfUpdate(const std::string& tempPath, const utils::rconf::App& self) {
  return selfUpdate_.Prepare([this, tempPath, self] {
    std::this_thread::sleep_for(selfReplaceDelay_);
    replaceAndRestart(tempPath, self);
  });
}

void UpdateManager::SetBeforeHandover(std::function<void()> beforeHandover) {
  selfUpdate_.SetBeforeHandover(std::move(beforeHandover));
}

std::string UpdateManager::getTempUpdatePath() const {
  return base::JoinPath({base::DirName(currentExePath_), currentExeName_ + ".new"});
}

void UpdateManager::replaceAndRestart(const std::string& tempPath, const utils::rconf::App& self) {
  if (!selfUpdate_.BeginSwap(stopping_)) return;  // stopped before the swap began: nothing changes
  const std::string backupPath = currentExePath_ + ".backup";
  if (auto st = BackupExecutable(env_, currentExePath_, backupPath); !st) {
    utils::slog::Error("备份当前文件失败", "error", st.error());
    recordDownloadAttempt(self, false);
    FlushRetryRecords();  // no run ends after this task to write it
    selfUpdate_.Release("replace_failed", st.error().Text());
    return;
  }
  if (auto st = ReplaceExecutable(env_, tempPath, currentExePath_); !st) {
    utils::slog::Error("替换文件失败", "error", st.error());
    RestoreExecutable(env_, backupPath, currentExePath_);
    recordDownloadAttempt(self, false);
    FlushRetryRecords();  // no run ends after this task to write it
    selfUpdate_.Release("replace_failed", st.error().Text());
    return;
  }
  if (auto chmodded = env_.Chmod(currentExePath_, 0755); !chmodded) {
    utils::slog::Warn("设置可执行权限失败", "error", chmodded.error());
  }

  // From here on the process ends up as whatever executable lies at its path: the trial needs the
  // API's port, and the guard check must not start apps while two agents look at them.
  if (std::function<void()> beforeHandover = selfUpdate_.beforeHandover()) beforeHandover();
  selfUpdate_.BeginTrial();

  if (auto st = restartNewVersion(); !st) {
    utils::slog::Error("重启新版本失败", "error", st.error());
    RestoreExecutable(env_, backupPath, currentExePath_);
    // The process is handed over to the old executable (or stops) and starts idle again; until
    // then the result stands.
    selfUpdate_.EndTrial("rolled_back", st.error().Text());
    // Stopped from outside during the trial: the old executable is back and the stop goes on.
    if (stopping_) {
      selfUpdate_.EndTask();
      return;
    }
    recordDownloadAttempt(self, false);
    utils::slog::Error("新版本未能正常运行，已回滚到旧版本", "appId", self.AppID);
    handOver();
    selfUpdate_.EndTask();
    return;
  }
  recordDownloadAttempt(self, true);
  selfUpdate_.EndTrial("updated", {});
  // The previous version stays as the backup until the new one has run for the commit period: a
  // release that passes its trial and dies later is put back by its third start before then.
  PendingCommit pending{self.AppID, self.BinaryURL, LowerHex(self.ChecksumSha256), UnixSeconds(env_.Now()), 0, false};
  if (auto st = WritePendingCommit(env_, CommitFilePath(currentExePath_), pending); !st) {
    utils::slog::Warn("写入自更新提交记录失败，不保留备份", "error", st.error());
    (void)env_.Remove(backupPath);
  }
  (void)env_.SyncDir(base::DirName(currentExePath_));
  utils::slog::Info("自更新完成，新版本已启动");
  handOver();
  selfUpdate_.EndTask();
}

void UpdateManager::handOver() {
  FlushRetryRecords();  // the attempt just recorded must outlive this process image
  // A stop requested up to here is carried out by this image, on the executable now in place; one
  // that arrives from here on stays pending across the exec for the new image.
  if (stopping_ || !BeginImageHandover()) {
    utils::slog::Info("交接前收到停止请求，由当前进程有序停止");
    return;
  }
  (void)utils::slog::FlushLogFile();
  if (replaceImage_) {
    replaceImage_(currentExePath_, RestartArgs(flags_));
    EndImageHandover();
    return;
  }
  base::Error failed = ReplaceProcessImage(currentExePath_, RestartArgs(flags_), {std::string(kHandedOverEnv) + "=1"});
  // The executable at the path passed its trial (or is the old one put back): a service manager
  // that restarts the agent on failure starts it.
  utils::slog::Error("替换进程映像失败", "error", failed);
  exitProcess(1);
}

std::string UpdateManager::selfStateFile() const { return base::JoinPath({workspaceDir_, kSelfUpdateStateFileName}); }

void UpdateManager::CommitSelfUpdateIfDue() {
  if (currentExePath_.empty()) return;
  (void)CommitIfDue(env_, currentExePath_, kSelfUpdateCommitPeriod);
}

void UpdateManager::noteRolledBackRelease() {
  if (currentExePath_.empty()) return;
  const std::string commitFile = CommitFilePath(currentExePath_);
  auto read = ReadPendingCommit(commitFile);
  if (!read) return;
  const std::optional<PendingCommit> pending = std::move(*read);
  if (!pending || !pending->rolledBack) return;
  const PendingCommit& p = *pending;
  auto state = ReadSelfUpdateState(selfStateFile());
  if (!state) {
    // The record stays: the next start tries again rather than forget the refusal.
    utils::slog::Error("读取自更新状态失败", "error", state.error());
    return;
  }
  state->refused[p.checksum] = UnixSeconds(env_.Now() + kRolledBackRefusal);
  if (auto st = WriteSelfUpdateState(env_, selfStateFile(), *state); !st) {
    utils::slog::Error("写入自更新状态失败", "error", st.error());
    return;
  }
  utils::rconf::App app;
  app.AppID = p.appId;
  app.BinaryURL = p.url;
  recordDownloadAttempt(app, false);
  (void)env_.Remove(commitFile);
  utils::slog::Warn("已回滚的版本24小时内不再更新", "appId", p.appId, "checksum", p.checksum);
}

base::Status BackupExecutable(base::Env& env, const std::string& exe, const std::string& backupPath) {
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return base::Fail("当前文件不存在: " + exe);
  }
  if (env.Exists(backupPath)) {
    if (auto st = env.Remove(backupPath); !st)
      utils::slog::Warn("删除旧备份文件失败", "path", backupPath, "error", st.error());
  }
  // The backup appears under its name only once it is whole (it grows under backupPath + ".tmp"):
  // the next start puts a backup it finds back in place of the executable, and a copy cut short
  // must never be that.
  return CopyFileDurably(env, exe, backupPath);
}

base::Status CopyFileDurably(base::Env& env, const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::Error::FromErrno(errno, "open " + src));
  auto out =
      base::AtomicFile::Create(env, dst, {.tempPath = {}, .mode = 0666, .hashing = base::AtomicFile::Hashing::kNone});
  auto finish = [&](base::Status st) {
    ::close(in);  // only read: the descriptor is gone whatever close says
    return st;
  };
  if (!out) return finish(base::Fail(out.error()));

  char buf[32 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return finish(base::Fail(base::Error::FromErrno(errno, "read " + src)));
    }
    if (n == 0) break;
    if (auto st = out->Write(std::span<const char>(buf, static_cast<size_t>(n))); !st) return finish(st);
  }

  struct stat info {};
  if (::fstat(in, &info) != 0) {
    utils::slog::Warn("复制文件权限失败", "error", base::Error::FromErrno(errno, "stat " + src));
  } else if (auto st = out->Chmod(info.st_mode & 07777); !st) {
    utils::slog::Warn("复制文件权限失败", "error", st.error());
  }
  // The backup is what stands in for the executable while it is being swapped: it must survive a
  // power cut as much as the new file does.
  return finish(out->Commit());
}

base::Status ReplaceExecutable(base::Env& env, const std::string& tempPath, const std::string& exe) {
  if (!env.Exists(tempPath)) return base::Fail("临时文件不存在: " + tempPath);
  // The download flushed the file already; flushing again costs little and keeps this step sound
  // on its own: after a power cut the executable is either the old or the complete new one.
  if (auto st = SyncFile(env, tempPath); !st) return base::FailWrap("移动新文件失败", st.error());
  // One rename replaces the executable: removing it first would leave a moment in which a power
  // cut leaves the device without any agent at its path.
  if (auto st = env.Rename(tempPath, exe); !st) return base::FailWrap("移动新文件失败", st.error());
  const std::string dir = base::DirName(exe);
  if (auto st = env.SyncDir(dir); !st) utils::slog::Warn("同步目录失败", "dir", dir, "error", st.error());
  return {};
}

void RestoreExecutable(base::Env& env, const std::string& backupPath, const std::string& exe) {
  if (!env.Exists(backupPath)) return;
  if (auto st = env.Rename(backupPath, exe); !st) {
    utils::slog::Error("恢复备份失败", "error", st.error());
    return;
  }
  (void)env.SyncDir(base::DirName(exe));
  utils::slog::Info("已恢复备份文件");
}

base::Status UpdateManager::restartNewVersion() {
  TrialOptions trial;
  trial.exe = currentExePath_;
  trial.args = RestartArgs(flags_);
  trial.markerPath = currentExePath_ + ".trial";
  trial.healthURL = healthURL_.empty() ? "http://127.0.0.1:" + flags_.Port + "/health" : healthURL_;
  trial.timeout = selfTrialTimeout_;
  trial.cancel = &stopping_;
  utils::slog::Info("新版本试运行中", "path", currentExePath_);
  if (auto st = RunTrial(env_, trial); !st) return st;
  // The new version takes over this process: its process id is ours.
  utils::slog::Info("新版本已启动", "pid", ::getpid());
  return {};
}

std::vector<std::string> RestartArgs(const config::TsFlag& flags) {
  std::vector<std::string> args;
  auto add = [&](const char* name, const std::string& value) {
    if (!value.empty()) args.push_back(std::string("-") + name + "=" + value);
  };
  add("s", flags.ChannelID);
  add("m", flags.DeviceSN);
  // "error" is the option's default; leaving it out keeps the command line short.
  if (flags.LogLevel != "error") add("log-level", flags.LogLevel);
  add("d", flags.CachePath);
  add("w", flags.Workspace);
  // A device started with its own -domain must keep talking to that server after the restart; with
  // the built-in default the option stays off the command line, as the new version has it anyway.
  if (flags.Domain != DefaultDomain()) add("domain", flags.Domain);
  // Likewise a trust directory of its own: the new version must demand the same signatures.
  if (flags.TrustDir != build_settings::kTrustDir) add("trust-dir", flags.TrustDir);
  return args;
}

void UpdateManager::exitProcess(int status) {
  if (exitProcess_) {
    exitProcess_(status);
    return;
  }
  // Ends at once, without the orderly stop: the new version is already running.
  (void)utils::slog::FlushLogFile();
  ::_exit(status);
}

}  // namespace core

// Construction, the manifest walk, the per-entry decision, installation and removal.
#include "core/update_manager.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>

#include "base/fs.h"
#include "base/hex.h"
#include "base/path.h"
#include "base/running_file.h"
#include "config/flags.h"
#include "utils/file/downloader.h"
#include "utils/file/verifier.h"
#include "utils/slog/logger.h"

namespace core {
namespace {

// How many identical failures of one run are logged in full before the rest are only counted.
constexpr int kRepeatsShown = 3;

// A manifest of thousands of entries behind one broken server fails every entry the same way; the
// first few records tell the story and one summary carries the count.
class RepeatedFailures {
 public:
  bool Show(const std::string& error) { return ++counts_[error] <= kRepeatsShown; }
  void Summarise() const {
    for (const auto& [error, count] : counts_) {
      if (count > kRepeatsShown)
        utils::slog::Error("相同的应用更新失败已省略", "error", error, "省略数量", count - kRepeatsShown);
    }
  }

 private:
  std::map<std::string, int> counts_;
};

std::string ReadSelfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

base::Result<std::string> ResolveLinks(const std::string& path) {
  if (path.empty()) return base::Fail(base::Error::FromErrno(ENOENT, "realpath \"\""));
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return base::Fail(base::Error::FromErrno(errno, "realpath " + path));
  std::string out(resolved);
  ::free(resolved);
  return out;
}

}  // namespace

UpdateManager::UpdateManager(base::Env& env, config::TsFlag& flags, std::string pluginName, std::string pluginVersion,
                             const Options& options)
    : pluginName_(std::move(pluginName)),
      pluginVersion_(std::move(pluginVersion)),
      env_(env),
      flags_(flags),
      selfReplaceDelay_(options.selfReplaceDelay),
      selfTrialTimeout_(options.selfTrialTimeout.count() > 0 ? options.selfTrialTimeout : kSelfTrialTimeout),
      healthURL_(options.healthURL),
      replaceImage_(options.replaceImage),
      exitProcess_(options.exitProcess),
      selfUpdateBudget_(options.selfUpdateBudget),
      selfUpdateWindow_(options.selfUpdateWindow),
      retries_(env, base::JoinPath({flags.Workspace, kRetryRecordsFileName})),
      guards_(env, flags),
      selfUpdate_(env),
      appTrial_(options.appTrial.count() > 0 ? options.appTrial
                                             : std::chrono::seconds(build_settings::kAppTrialSeconds)),
      trials_(env, base::JoinPath({flags.Workspace, kAppTrialsFileName})) {
  std::string execPath = options.executablePath.empty() ? ReadSelfExe() : options.executablePath;
  auto real = ResolveLinks(execPath);
  if (real) {
    currentExePath_ = *real;
  } else {
    utils::slog::Warn("无法解析符号链接，使用原始路径", "path", execPath, "error", real.error());
    currentExePath_ = execPath;
  }
  currentExeName_ = base::BaseName(currentExePath_);
  utils::slog::Info("UpdateManager初始化", "execPath", execPath, "realPath", currentExePath_, "exeName",
                    currentExeName_, "pluginName", pluginName_);

  workspaceDir_ = flags_.Workspace;
  // The cache: where it is now, and its default place in the workspace (another start may use it).
  std::vector<std::string> own{base::JoinPath({workspaceDir_, "id"}),
                               base::JoinPath({workspaceDir_, "logs"}),
                               retries_.file(),
                               retries_.file() + ".tmp",
                               base::JoinPath({workspaceDir_, ".cache"}),
                               selfStateFile(),
                               selfStateFile() + ".tmp",
                               base::JoinPath({workspaceDir_, kInstalledSerialsFileName}),
                               base::JoinPath({workspaceDir_, kInstalledSerialsFileName}) + ".tmp",
                               trials_.file(),
                               trials_.file() + ".tmp"};
  if (!flags_.CachePath.empty()) own.push_back(flags_.CachePath);
  if (!currentExePath_.empty())
    own.insert(own.end(),
               {currentExePath_, getTempUpdatePath(), currentExePath_ + ".backup", currentExePath_ + ".commit"});
  for (const std::string& p : own) ownPaths_.push_back(base::AbsolutePath(p));
  releaseCheck_ = std::make_unique<ReleaseCheck>(env_, flags_.TrustDir, workspaceDir_);
  loadRetryRecords();
  noteRolledBackRelease();
  undoInterruptedTrials();
  guards_.daemon()->SetTrialObserver([this](const utils::daemon::TrialOutcome& o) { trials_.Post(o); });
  trials_.StartOutcomes([this](const utils::daemon::TrialOutcome& o) { trialOutcome(o); });
}

// The replacement tasks and the trial outcomes use every part: they end before any part goes away.
// The daemon manager may outlive this one (its reapers hold it): it must not reach back here.
UpdateManager::~UpdateManager() {
  guards_.daemon()->SetTrialObserver({});
  trials_.StopOutcomes(true);
  selfUpdate_.JoinTasks();
}

std::shared_ptr<UpdateManager> NewUpdateManager(base::Env& env, config::TsFlag& flags, std::string pluginName,
                                                std::string pluginVersion, const UpdateManager::Options& options) {
  return std::make_shared<UpdateManager>(env, flags, std::move(pluginName), std::move(pluginVersion), options);
}

base::Status UpdateManager::ProcessUpdate(const base::Context& ctx,
                                          std::shared_ptr<const utils::rconf::Config> config) {
  if (!config) config = std::make_shared<const utils::rconf::Config>();
  // Every attempt of the run, the self entry's included, reaches the file in one write at its end.
  struct Flush {
    UpdateManager* m;
    ~Flush() { m->FlushRetryRecords(); }
  } flush{this};
  std::optional<utils::rconf::App> self;
  std::optional<ReleaseRefusal> selfRefused;
  std::string selfGroup;
  RepeatedFailures repeats;
  utils::rconf::ForEachAppGroup(*config, [&](const std::string& group, const std::vector<utils::rconf::App>& apps) {
    utils::slog::Debug("开始更新应用组", "group", group, "count", apps.size());
    for (const utils::rconf::App& app : apps) {
      if (isSelfUpdate(app.AppID)) {
        self = app;
        self->IsSelfUpdate = true;
        selfRefused = releaseRefusal(group, app);
        selfGroup = group;
        utils::slog::Info("检测到同步插件自更新", "version", app.Version);
        continue;
      }
      UpdateResult result = updateApp(ctx, group, app);
      if (result.Error && repeats.Show(result.Error->Text()))
        utils::slog::Error("应用更新失败", "group", group, "error", *result.Error);
    }
  });
  repeats.Summarise();

  {
    base::MutexLock lock(mu_);
    updateDaemons(*config);
    lastManifest_.Set(std::move(config));
  }

  if (self && selfRefused) {
    // A failed entry like any other: failing the run would leave the other entries unregistered
    // and have the first synchronisation retried for something only a new manifest can change.
    utils::slog::Error("应用更新失败", "group", selfGroup, "error", selfRefused->error);
    selfUpdate_.Note("refused", selfRefused->error.Text());
    return {};
  }
  if (self) return processSelfUpdate(ctx, *self);
  return {};
}

std::shared_ptr<const utils::rconf::Config> UpdateManager::lastConfig() const { return lastManifest_.Get(); }

// ---- the retry table, under the names the other steps know it by ---------------------------------

void UpdateManager::loadRetryRecords() { retries_.Load(); }

RetryVerdict UpdateManager::canRetryDownload(const utils::rconf::App& app) { return retries_.CanRetry(app.AppID); }

void UpdateManager::recordDownloadAttempt(const utils::rconf::App& app, bool success) {
  retries_.Record(app.AppID, app.BinaryURL, app.IsThirdParty, success);
}

void UpdateManager::FlushRetryRecords() { retries_.Flush(); }

void UpdateManager::CleanupExpiredRetryRecords() { retries_.CleanupExpired(); }

RetryRecordTable UpdateManager::retryRecords() const { return retries_.records(); }

bool UpdateManager::retryLimitReached(const std::string& appID) const { return retries_.LimitReached(appID); }

std::string UpdateManager::getAppPathFromGroup(const std::string& group, const std::string& appID) const {
  if (group == "apps") return base::JoinPath({workspaceDir_, appID});
  return base::JoinPath({workspaceDir_, group, appID});
}

base::Result<std::string> UpdateManager::confinedAppPath(const std::string& group, const std::string& appID) const {
  std::string path = getAppPathFromGroup(group, appID);
  if (!base::IsStrictlyBelow(workspaceDir_, path)) {
    return base::Fail("应用安装路径 " + path + " 不在工作目录 " + workspaceDir_ + " 之下");
  }
  // The agent keeps its own files in the workspace too; an app id must never reach them.
  const std::string abs = base::AbsolutePath(path);
  for (const std::string& own : ownPaths_) {
    if (abs == own || base::IsStrictlyBelow(own, abs) || base::IsStrictlyBelow(abs, own)) {
      std::string text = "应用 " + appID;
      text.append(" 的路径 ").append(path).append(" 是同步插件自身的文件，拒绝处理");
      return base::Fail(std::move(text));
    }
  }
  // A link inside the workspace (a group directory pointing elsewhere) must not carry a write or a
  // removal out of it. The file's own name is never followed: installation renames over it.
  auto root = base::ResolveExisting(workspaceDir_);
  auto dir = base::ResolveExisting(base::DirName(path));
  if (!root || !dir || (*dir != *root && !base::IsStrictlyBelow(*root, *dir))) {
    return base::Fail("应用安装路径 " + path + " 经符号链接通向工作目录之外");
  }
  return path;
}

UpdateResult UpdateManager::updateApp(const base::Context& ctx, const std::string& group,
                                      const utils::rconf::App& app) {
  UpdateResult result;
  result.AppID = app.AppID;
  result.IsSelf = app.IsSelfUpdate;
  result.Timestamp = env_.Now();

  // An entry that would reach outside the workspace gets neither a download nor a removal.
  auto path = confinedAppPath(group, app.AppID);
  if (!path) {
    result.Error = path.error();
    return result;
  }
  // Runs may overlap (first synchronisation, update requests, guard check); whoever comes second
  // waits here and then usually finds the file already matching its checksum.
  auto guard = pathLocks_.Lock(*path);
  // Before anything touches the path: a refused entry leaves it exactly as it is.
  if (auto refused = releaseCheck_->Check(group, app, *path)) {
    result.Error = std::move(refused->error);
    return result;
  }
  // Under the path's lock no install of it runs: whatever a crash cut short is put right first. The
  // previous release of a trial in progress stays (so does any while the record cannot be read).
  auto trials = trials_.State();
  const bool trialPending = !trials || trials->trials.contains(group + "/" + app.AppID);
  utils::file::RepairInterrupted(env_, *path,
                                 trialPending ? utils::file::PreviousFile::kKeep : utils::file::PreviousFile::kRemove);
  result = decide(ctx, group, app, *path, std::move(result));
  if (result.Success && app.Status) releaseCheck_->NoteInstalled(*path, app);
  return result;
}

std::optional<ReleaseRefusal> UpdateManager::releaseRefusal(const std::string& group,
                                                            const utils::rconf::App& app) const {
  return releaseCheck_->Check(group, app,
                              isSelfUpdate(app.AppID) ? currentExePath_ : getAppPathFromGroup(group, app.AppID));
}

UpdateResult UpdateManager::decide(const base::Context& ctx, const std::string& group, const utils::rconf::App& app,
                                   const std::string& path, UpdateResult result) {
  // The rows below are tried in order and the first that applies decides. A check that must pass
  // before any download belongs right before performAppUpdate: it then sees only the entries that
  // would be downloaded, after the retry limit has had its say.
  auto fail = [&](base::Error e) {
    result.Error = std::move(e);
    return result;
  };

  // A FIFO, a device, a socket, a directory or a link where the app's file belongs was put there by
  // someone else: reading it could block or never end, and replacing or removing it could break
  // whatever it serves. It is reported and left as it is.
  if (auto at = utils::file::InspectInstallPath(path); at.special) {
    return fail(base::Error("应用 " + app.AppID + " 的安装路径 " + path + " 不是普通文件（" + at.kind +
                            "），不做下载、替换或删除"));
  }

  if (!app.Status) {
    if (auto st = removeFile(group, app.AppID, path); !st) return fail(base::Error::Wrap("移除应用失败", st.error()));
    result.Success = true;
    return result;
  }

  auto digest = base::DecodeHex(app.ChecksumSha256);
  if (!digest) return fail(base::Error::Wrap("解析哈希失败", digest.error()));

  if (!utils::file::NeedUpdate(path, *digest)) {
    utils::slog::Debug("应用无需更新", "group", group);
    result.Success = true;
    return result;
  }

  // A release of a guarded app that ended during its trial is not tried again for a day; another
  // release of it is.
  if (app.HasGuard) {
    auto refused = trials_.Refused(group + "/" + app.AppID, app.ChecksumSha256, env_.Now());
    if (!refused) return fail(refused.error());
    if (const std::optional<RefusedRelease>& release = *refused; release.has_value()) {
      utils::slog::Warn("跳过试运行失败的版本", "appId", app.AppID, "checksum", app.ChecksumSha256, "exit",
                        release->exit);
      return fail(base::Error("应用 " + app.AppID + " 的版本 " + app.ChecksumSha256 + " 试运行失败（" + release->exit +
                              "），24小时内不再安装"));
    }
  }

  if (RetryVerdict verdict = canRetryDownload(app); !verdict) {
    utils::slog::Warn("跳过下载，已达重试限制", "appId", app.AppID, "retryCount", verdict.retryCount, "isThirdParty",
                      verdict.isThirdParty);
    return fail(base::Error("应用 " + app.AppID + " 在24小时内已重试 " + std::to_string(verdict.retryCount) +
                            " 次，已达到最大重试限制"));
  }

  // A release on trial counts as a successful download only once it has held.
  const bool onTrial = app.HasGuard && !utils::file::NeedFirstDownload(path);
  auto st = performAppUpdate(ctx, group, app, path);
  if (!st || !onTrial) recordDownloadAttempt(app, st.has_value());
  if (!st) return fail(st.error());
  result.Success = true;
  return result;
}

base::Status UpdateManager::removeFile(const std::string& group, const std::string& appID, const std::string& path) {
  struct stat st {};
  // Status through links: a link whose target is gone counts as absent and is left alone.
  if (::stat(path.c_str(), &st) != 0) return {};
  if (auto removed = env_.Remove(path); !removed) {
    return base::FailWrap("删除应用文件 " + path + " 失败", removed.error());
  }
  utils::slog::Info("已删除应用文件", "appId", appID, "group", group, "path", path);
  return {};
}

base::Status UpdateManager::performAppUpdate(const base::Context&, const std::string& group,
                                             const utils::rconf::App& app, const std::string& path) {
  if (auto st = base::MakeDirs(base::DirName(path), 0755); !st) return base::FailWrap("创建目录失败", st.error());
  auto digest = base::DecodeHex(app.ChecksumSha256);
  if (!digest) return base::FailWrap("解析校验和失败", digest.error());

  // A new release of a guarded app replaces a known one on trial: the previous file is kept, and the
  // trial is recorded before the swap, so that whatever cuts the trial short, the next start finds
  // it and can undo it. A trial already in progress keeps its previous file (the release it proved
  // nothing about is simply replaced). A first install has nothing to go back to.
  const std::string id = group + "/" + app.AppID;
  const bool onTrial = app.HasGuard && !utils::file::NeedFirstDownload(path);
  std::optional<AppTrial> pending;
  auto after = utils::file::AfterSwap::kTerminateRunning;
  AppTrial trial{path,       app.ChecksumSha256, utils::file::PreviousPath(path),
                 env_.Now(), app.BinaryURL,      app.IsThirdParty};
  if (onTrial) {
    auto state = trials_.State();
    if (!state) return base::Fail(state.error());
    if (auto it = state->trials.find(id); it != state->trials.end()) pending = it->second;
    if (pending) trial.previous = pending->previous;
    if (auto st = trials_.Begin(id, trial); !st) return base::Fail(st.error());
    after = pending ? utils::file::AfterSwap::kLeaveRunning : utils::file::AfterSwap::kKeepPrevious;
  }
  auto got = utils::file::UpdateFrom(env_, app.BinaryURL, path, *digest, app.Size, PatchOffers(app), {}, after);
  if (!got && onTrial) {
    auto st = pending ? trials_.Begin(id, *pending) : trials_.Finish(id);
    if (!st) utils::slog::Warn("恢复守护应用试运行记录失败", "id", id, "error", st.error());
  }
  if (!got) return base::FailWrap("下载更新失败", got.error());
  installSources_.Note(path, app.ChecksumSha256, *got);
  utils::slog::Info("应用更新成功", "appId", app.AppID, "path", path, "source", SourceName(*got), "received_bytes",
                    got->bytes);
  if (onTrial) {
    std::optional<utils::VariableMap> variables;
    if (!app.VariableExec.empty()) variables = utils::VariableMap(app.VariableExec.begin(), app.VariableExec.end());
    guards_.daemon()->BeginTrial(id, {app.ChecksumSha256, app.StarExec, variables, appTrial_, trial.previous});
  }
  return {};
}

void UpdateManager::trialOutcome(const utils::daemon::TrialOutcome& outcome) {
  const std::string appID = utils::daemon::Manager::splitID(outcome.id).second;
  auto before = trials_.State();
  std::optional<AppTrial> trial;
  if (before) {
    if (auto it = before->trials.find(outcome.id); it != before->trials.end()) trial = it->second;
  }
  // The swap of a newer release may be under way: the previous file moves only under the path's lock.
  std::optional<base::KeyedMutex::Guard> guard;
  if (trial) guard.emplace(pathLocks_.Lock(trial->path));
  auto state = trials_.State();
  bool current = false;
  if (state && trial) {
    auto it = state->trials.find(outcome.id);
    current = it != state->trials.end() && it->second.checksum == outcome.checksum;
  }
  if (outcome.held) {
    if (!current) return;
    if (auto st = env_.Remove(trial->previous); !st && st.error().Errno() != ENOENT)
      utils::slog::Warn("删除上一版本文件失败", "path", trial->previous, "error", st.error());
    (void)env_.SyncDir(base::DirName(trial->path));
    if (auto st = trials_.Finish(outcome.id); !st)
      utils::slog::Warn("写入守护应用试运行记录失败", "id", outcome.id, "error", st.error());
    retries_.Record(appID, trial->url, trial->thirdParty, true);
    retries_.Flush();
    utils::slog::Info("守护应用新版本已保留", "id", outcome.id, "checksum", outcome.checksum);
    return;
  }

  if (current) {
    if (auto st = env_.Rename(trial->previous, trial->path); !st) {
      utils::slog::Error("恢复上一版本失败", "id", outcome.id, "error", st.error());
    } else {
      (void)env_.SyncDir(base::DirName(trial->path));
    }
  }
  utils::slog::Error("守护应用新版本试运行失败，已回滚到上一版本", "id", outcome.id, "appId", appID, "checksum",
                     outcome.checksum, "exit", outcome.exit);
  if (auto st = trials_.Refuse(outcome.id, {outcome.checksum, env_.Now(), outcome.exit}); !st)
    utils::slog::Error("写入守护应用试运行记录失败", "id", outcome.id, "error", st.error());
  if (current) {
    if (auto st = trials_.Finish(outcome.id); !st)
      utils::slog::Error("写入守护应用试运行记录失败", "id", outcome.id, "error", st.error());
  }
  // The release's download counts as a failed attempt: a device cannot fetch a broken release for ever.
  retries_.Record(appID, trial ? trial->url : "", trial ? trial->thirdParty : false, false);
  retries_.Flush();
  guard.reset();
  guards_.daemon()->TrialReverted(outcome.id, outcome.generation, outcome.checksum);
}

void UpdateManager::undoInterruptedTrials() {
  auto state = trials_.State();
  if (!state) {
    utils::slog::Error("读取守护应用试运行记录失败", "error", state.error());
    return;
  }
  // A trial that did not reach its end has not proven its release, and the previous file is the one
  // known to work: it is put back. The release is not refused (the program's own end is not its
  // fault); the next synchronisation installs it again, on a fresh trial.
  for (const auto& [id, trial] : state->trials) {
    if (!base::IsStrictlyBelow(workspaceDir_, trial.path) || !base::IsStrictlyBelow(workspaceDir_, trial.previous)) {
      (void)trials_.Finish(id);
      continue;
    }
    if (env_.Exists(trial.previous)) {
      const std::vector<pid_t> onTrial = base::RunningFile(trial.path).Processes(env_);
      if (auto st = env_.Rename(trial.previous, trial.path); !st) {
        utils::slog::Error("恢复上一版本失败", "id", id, "error", st.error());
        continue;
      }
      (void)env_.SyncDir(base::DirName(trial.path));
      for (pid_t pid : onTrial) (void)env_.Signal(pid, SIGTERM);
      utils::slog::Warn("守护应用试运行未完成，已恢复上一版本", "id", id, "checksum", trial.checksum);
    }
    if (auto st = trials_.Finish(id); !st)
      utils::slog::Error("写入守护应用试运行记录失败", "id", id, "error", st.error());
  }
}

base::Status UpdateManager::downloadAndUpdate(const base::Context&, const utils::rconf::App& app,
                                              const std::string& target) {
  auto digest = base::DecodeHex(app.ChecksumSha256);
  if (!digest) return base::FailWrap("解析校验和失败", digest.error());
  auto guard = pathLocks_.Lock(base::CleanPath(target));
  if (auto st = base::MakeDirs(base::DirName(target), 0755); !st) return base::FailWrap("创建目录失败", st.error());
  // The running executable is what a patch of the plugin's own entry was made from.
  auto got = utils::file::UpdateFrom(env_, app.BinaryURL, target, *digest, app.Size, PatchOffers(app), currentExePath_);
  if (!got) return base::FailWrap("下载更新失败", got.error());
  utils::slog::Info("文件下载更新成功", "appId", app.AppID, "url", app.BinaryURL, "target", target, "source",
                    SourceName(*got), "received_bytes", got->bytes);
  return {};
}

base::Result<bool> UpdateManager::needUpdate(const std::string& path, const std::string& checksum) const {
  auto digest = base::DecodeHex(checksum);
  if (!digest) return base::FailWrap("解析校验和失败", digest.error());
  return utils::file::NeedUpdate(path, *digest);
}

}  // namespace core

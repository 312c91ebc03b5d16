#include "support/fault_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "base/fs.h"
#include "base/path.h"

namespace testsupport {

const char* FaultEnv::Name(Op op) {
  switch (op) {
    case Op::kOpen: return "open";
    case Op::kWrite: return "write";
    case Op::kSync: return "sync";
    case Op::kClose: return "close";
    case Op::kSyncDir: return "sync dir";
    case Op::kRename: return "rename";
    case Op::kRemove: return "remove";
    case Op::kProcesses: return "processes";
    case Op::kSignal: return "signal";
    case Op::kSpawn: return "spawn";
  }
  return "?";
}

FaultEnv::FaultEnv() : EnvWrapper(base::DefaultEnv()) {}

void FaultEnv::FailNth(Op op, int nth, int err) {
  std::lock_guard lock(mu_);
  failNth_[op] = {calls_[op] + nth, err};
}

void FaultEnv::CutAt(int nth, int err) {
  std::lock_guard lock(mu_);
  cut_ = {total_ + nth, err};
}

int FaultEnv::Calls(std::optional<Op> op) const {
  std::lock_guard lock(mu_);
  if (!op) return total_;
  auto it = calls_.find(*op);
  return it == calls_.end() ? 0 : it->second;
}

std::optional<int> FaultEnv::Enter(Op op) {
  const int n = ++calls_[op];
  const bool fileCall = std::ranges::find(kFileOps, op) != std::end(kFileOps);
  const int t = fileCall ? ++total_ : total_;
  if (fileCall && cut_ && t >= cut_->first) return cut_->second;
  if (auto it = failNth_.find(op); it != failNth_.end() && it->second.first == n) return it->second.second;
  return std::nullopt;
}

namespace {

base::Error Injected(int err, const std::string& what) { return base::Error::FromErrno(err, what); }

}  // namespace

base::Result<int> FaultEnv::OpenForWrite(const std::string& path, int flags, mode_t mode) {
  std::lock_guard lock(mu_);
  if (auto err = Enter(Op::kOpen)) return base::Fail(Injected(*err, "open " + path));
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  auto fd = target().OpenForWrite(path, flags, mode);
  if (!fd) return fd;
  Tracked& t = files_[path];
  if (!existed) {
    t = Tracked{.created = true, .syncedSize = 0, .everSynced = false};
  } else if (!t.created) {
    // An old file: what it holds now counts as on the device (truncation included, when asked).
    t.syncedSize = (flags & O_TRUNC) ? 0 : st.st_size;
    t.everSynced = true;
  }
  fds_[*fd] = path;
  return fd;
}

base::Status FaultEnv::Write(int fd, std::span<const char> data, const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto err = Enter(Op::kWrite)) return base::Fail(Injected(*err, "write " + path));
  return target().Write(fd, data, path);
}

base::Status FaultEnv::Sync(int fd, const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto err = Enter(Op::kSync)) return base::Fail(Injected(*err, "sync " + path));
  auto st = target().Sync(fd, path);
  if (st) {
    if (auto it = fds_.find(fd); it != fds_.end()) {
      struct stat info {};
      if (::fstat(fd, &info) == 0) {
        Tracked& t = files_[it->second];
        t.syncedSize = info.st_size;
        t.everSynced = true;
      }
    }
  }
  return st;
}

base::Status FaultEnv::Close(int fd, const std::string& path) {
  std::lock_guard lock(mu_);
  fds_.erase(fd);
  // A failed close still frees the descriptor, as on Linux.
  if (auto err = Enter(Op::kClose)) {
    ::close(fd);
    return base::Fail(Injected(*err, "close " + path));
  }
  return target().Close(fd, path);
}

base::Status FaultEnv::SyncDir(const std::string& dir) {
  std::lock_guard lock(mu_);
  if (auto err = Enter(Op::kSyncDir)) return base::Fail(Injected(*err, "sync " + dir));
  auto st = target().SyncDir(dir);
  if (st) {
    std::erase_if(renames_, [&](const PendingRename& r) { return base::DirName(r.to) == dir; });
  }
  return st;
}

base::Status FaultEnv::Rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  if (auto err = Enter(Op::kRename)) return base::Fail(Injected(*err, "rename " + from + " " + to));
  std::optional<std::string> replaced;
  struct stat info {};
  if (auto old = base::ReadFile(to)) replaced = std::move(*old);
  mode_t mode = ::stat(to.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0644;
  auto st = target().Rename(from, to);
  if (!st) return st;
  renames_.push_back({from, to, std::move(replaced), mode});
  if (auto it = files_.find(from); it != files_.end()) {
    files_[to] = it->second;
    files_.erase(from);
  } else {
    files_.erase(to);
  }
  for (auto& [fd, path] : fds_) {
    if (path == from) path = to;
  }
  return st;
}

base::Status FaultEnv::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto err = Enter(Op::kRemove)) return base::Fail(Injected(*err, "remove " + path));
  auto st = target().Remove(path);
  if (st) files_.erase(path);
  return st;
}

void FaultEnv::DropUnsyncedData() {
  std::lock_guard lock(mu_);
  // Content first, under the names the files have now; then the renames, newest first.
  for (const auto& [path, t] : files_) {
    if (t.created && !t.everSynced) {
      ::unlink(path.c_str());
    } else {
      (void)::truncate(path.c_str(), t.syncedSize);
    }
  }
  for (auto it = renames_.rbegin(); it != renames_.rend(); ++it) {
    (void)::rename(it->to.c_str(), it->from.c_str());
    if (it->replaced) {
      int fd = ::open(it->to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, it->replacedMode);
      if (fd >= 0) {
        (void)base::WriteAll(fd, *it->replaced, it->to);
        ::close(fd);
      }
    }
  }
  files_.clear();
  renames_.clear();
  fds_.clear();
}

base::Result<std::vector<pid_t>> FaultEnv::Processes() {
  {
    std::lock_guard lock(mu_);
    if (auto err = Enter(Op::kProcesses)) return base::Fail(Injected(*err, "open /proc"));
  }
  return EnvWrapper::Processes();
}

base::Status FaultEnv::Signal(pid_t pid, int sig) {
  {
    std::lock_guard lock(mu_);
    if (auto err = Enter(Op::kSignal)) return base::Fail(Injected(*err, ""));
  }
  return EnvWrapper::Signal(pid, sig);
}

base::Result<pid_t> FaultEnv::Spawn(const base::SpawnRequest& request) {
  {
    std::lock_guard lock(mu_);
    if (auto err = Enter(Op::kSpawn)) return base::Fail(Injected(*err, ""));
  }
  return EnvWrapper::Spawn(request);
}

}  // namespace testsupport

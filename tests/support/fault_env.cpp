/*
 * Passes calls on to the real environment unless a planned fault hits, and records enough about
 * files and directory entries to play a power cut afterwards. Each overridden call first goes
 * through Enter, which counts it and may supply an errno to fail with. Successful opens, flushes,
 * renames and removals update files_, fds_ and pending_, from which DropUnsyncedData works out
 * what to truncate and undo. File calls hold mu_ throughout, so the records and the disk change
 * together.
 */
#include "support/fault_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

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
  // Stored as an absolute call number: after 3 writes, nth = 2 picks write 5. A second plan for
  // the same op replaces the first.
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

// Process calls get their own count but leave total_ alone, so they neither advance the cut nor
// fail by it. The cut is checked first and its errno wins over a FailNth planned for the same
// call.
std::optional<int> FaultEnv::Enter(Op op) {
  const int n = ++calls_[op];
  const bool fileCall = std::ranges::find(kFileOps, op) != std::end(kFileOps);
  const int t = fileCall ? ++total_ : total_;
  if (fileCall && cut_ && t >= cut_->first) return cut_->second;
  // An exact match, so the fault fires once and later calls of this op go through.
  if (auto it = failNth_.find(op); it != failNth_.end() && it->second.first == n) return it->second.second;
  return std::nullopt;
}

namespace {

base::Error Injected(int err, const std::string& what) { return base::Error::FromErrno(err, what); }

}  // namespace

std::optional<FaultEnv::Saved> FaultEnv::SaveEntry(const std::string& path) const {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  Saved saved{.content = {}, .mode = static_cast<mode_t>(info.st_mode & 07777), .linkTarget = std::nullopt};
  if (S_ISLNK(info.st_mode)) {
    // readlink adds no terminator and returns the length, to which the string is then cut.
    std::string target(static_cast<size_t>(info.st_size) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    saved.linkTarget = std::move(target);
    return saved;
  }
  // Directories and special files are not saved, so an undo cannot bring them back.
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  auto content = base::ReadFile(path);
  if (!content) return std::nullopt;
  saved.content = std::move(*content);
  // Data written since its last flush was never on the device.
  if (auto it = files_.find(path); it != files_.end() && std::cmp_less(it->second.syncedSize, saved.content.size())) {
    saved.content.resize(static_cast<size_t>(it->second.syncedSize));
  }
  return saved;
}

void FaultEnv::Restore(const std::string& path, const std::optional<Saved>& saved) {
  // Nothing stood here before, or it could not be saved: the path is left as it is.
  if (!saved) return;
  ::unlink(path.c_str());
  if (saved->linkTarget) {
    (void)::symlink(saved->linkTarget->c_str(), path.c_str());
    return;
  }
  // The old name was just unlinked, so O_EXCL makes sure that a new file is written, not one found
  // there.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)base::WriteAll(fd, saved->content, path);
  (void)::fchmod(fd, saved->mode);  // exactly the old bits, whatever the umask
  ::close(fd);
}

base::Result<int> FaultEnv::OpenForWrite(const std::string& path, int flags, mode_t mode) {
  std::lock_guard lock(mu_);
  if (auto err = Enter(Op::kOpen)) return base::Fail(Injected(*err, "open " + path));
  struct stat st {};
  // Must be asked before the open, which may itself create the name.
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  auto fd = target().OpenForWrite(path, flags, mode);
  if (!fd) return fd;
  if (!existed) {
    files_[path] = Tracked{.syncedSize = 0};
    pending_.push_back({.kind = EntryChange::Kind::kCreate,
                        .dir = base::DirName(path),
                        .path = path,
                        .from = {},
                        .saved = std::nullopt});
  } else if (auto it = files_.find(path); it != files_.end()) {
    // Reopened: the device holds no more than before, and nothing once truncated.
    if (flags & O_TRUNC) it->second.syncedSize = 0;
  } else {
    // An old file: what it holds now counts as on the device (truncation included, when asked).
    struct stat now {};
    const off_t size = ::fstat(*fd, &now) == 0 ? now.st_size : 0;
    files_[path] = Tracked{.syncedSize = (flags & O_TRUNC) ? 0 : size};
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
    // The name comes from fds_, not from the argument, because a rename may have moved the file
    // while it was open.
    if (auto it = fds_.find(fd); it != fds_.end()) {
      struct stat info {};
      // If 10 bytes are flushed and 5 more written, this stays 10 and a power cut drops the 5.
      if (::fstat(fd, &info) == 0) files_[it->second].syncedSize = info.st_size;
    }
  }
  return st;
}

base::Status FaultEnv::Close(int fd, const std::string& path) {
  std::lock_guard lock(mu_);
  // Forgotten whether or not the close fails, since the system may give the same number to the
  // next open.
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
    const std::string flushed = base::CleanPath(dir);
    std::erase_if(pending_, [&](const EntryChange& c) { return c.dir == flushed; });
  }
  return st;
}

base::Status FaultEnv::Rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  if (auto err = Enter(Op::kRename)) return base::Fail(Injected(*err, "rename " + from + " " + to));
  // Saved before the rename, after which the replaced file can no longer be read by name.
  std::optional<Saved> replaced = SaveEntry(to);
  auto st = target().Rename(from, to);
  if (!st) return st;
  pending_.push_back({.kind = EntryChange::Kind::kRename,
                      .dir = base::DirName(to),
                      .path = to,
                      .from = from,
                      .saved = std::move(replaced)});
  if (auto it = files_.find(from); it != files_.end()) {
    // The flushed length travels with the file: one renamed without a flush is still cut at its
    // new name.
    files_[to] = it->second;
    files_.erase(from);
  } else {
    // An untracked source counts as fully on the device. A record left from the replaced file
    // would wrongly truncate it.
    files_.erase(to);
  }
  // Descriptors still open on the file follow it, so that a later Sync updates the right record.
  for (auto& [fd, path] : fds_) {
    if (path == from) path = to;
  }
  return st;
}

base::Status FaultEnv::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto err = Enter(Op::kRemove)) return base::Fail(Injected(*err, "remove " + path));
  std::optional<Saved> removed = SaveEntry(path);
  auto st = target().Remove(path);
  if (!st) return st;
  pending_.push_back({.kind = EntryChange::Kind::kRemove,
                      .dir = base::DirName(path),
                      .path = path,
                      .from = {},
                      .saved = std::move(removed)});
  // The saved copy is already cut to its flushed length, so the record is no longer needed.
  files_.erase(path);
  return st;
}

void FaultEnv::DropUnsyncedData(Removals removals) {
  std::lock_guard lock(mu_);
  // Content first, under the names the files have now; then the entries, newest change first, so
  // that each undo finds the names as they were right after its change.
  for (const auto& [path, t] : files_) (void)::truncate(path.c_str(), t.syncedSize);
  // For a new file t renamed over a with no directory flush, pending_ holds create t, then rename
  // t to a. Backwards, a returns to t, the old a is restored, and then t is unlinked. In the other
  // order the unlink would find no t, and the rename would bring it back.
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    switch (it->kind) {
      case EntryChange::Kind::kCreate: ::unlink(it->path.c_str()); break;
      case EntryChange::Kind::kRename:
        (void)::rename(it->path.c_str(), it->from.c_str());
        // If the rename replaced nothing, this does nothing and the new name stays gone.
        Restore(it->path, it->saved);
        break;
      case EntryChange::Kind::kRemove:
        if (removals == Removals::kUndone) Restore(it->path, it->saved);
        break;
    }
  }
  // What is on disk now is the new starting point. Descriptors opened earlier are no longer
  // tracked, so a later Sync on them records nothing.
  files_.clear();
  pending_.clear();
  fds_.clear();
}

base::Result<std::vector<pid_t>> FaultEnv::Processes() {
  {
    // The lock covers only the counting, so a slow real call does not hold up other threads;
    // Signal and Spawn do the same.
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

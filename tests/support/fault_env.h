// The real environment with faults on demand, for proving that the file steps of installs, the
// retry file and the self-update never leave a partial or missing file.
//
// Every file call can be made to fail: the nth call of one kind (FailNth), or every call from the
// nth file call of any kind on (CutAt: the process is as good as dead from there, nothing more
// reaches the disk). DropUnsyncedData then plays a power cut on a file system that keeps no
// promise beyond what fsync(2) gives, as ext4 may do without a directory flush:
//   - a file written through this environment goes back to its length at its last flush (Sync):
//     a file opened with O_TRUNC, or created here, counts as empty until then;
//   - a change to a directory's entries made through this environment is undone, newest first,
//     unless the directory was flushed (SyncDir) after it:
//       - a file created here (OpenForWrite of a name that did not exist) disappears, however
//         often its content was flushed;
//       - a rename is undone: the file goes back to its old name and whatever the rename replaced
//         comes back, as it was on the device;
//       - a removed file (or symbolic link) comes back, as it was on the device; or, asked with
//         Removals::kKept, stays removed, as where the directory's blocks reach the device in any
//         order: that is what proves a removal waits for the flush of what replaces the file.
//     A rename counts as flushed with the directory of its new name (every rename here stays in
//     one directory). Directory names are compared cleaned (base::CleanPath), not resolved.
// Not modelled: directories made or removed, and anything done other than through this
// environment (such files count as on the device already).
//
// The process calls (listing, signalling, starting) can fail too (FailNth), so that the paths that
// report such failures can be driven; they are not file calls and never count towards CutAt.
//
// Thread safety: all calls may come from any thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"

namespace testsupport {

class FaultEnv final : public base::EnvWrapper {
 public:
  enum class Op { kOpen, kWrite, kSync, kClose, kSyncDir, kRename, kRemove, kProcesses, kSignal, kSpawn };
  static constexpr Op kFileOps[] = {Op::kOpen,    Op::kWrite,  Op::kSync,  Op::kClose,
                                    Op::kSyncDir, Op::kRename, Op::kRemove};
  static const char* Name(Op op);

  FaultEnv();

  /// The `nth` call (1-based) of `op` from now on fails with `err` and is not carried out.
  void FailNth(Op op, int nth, int err);
  /// The `nth` file call (1-based, any kind) from now on and every later one fail with `err`.
  void CutAt(int nth, int err);
  /// Calls of `op` (all file calls when nullopt) since construction, failed ones included.
  int Calls(std::optional<Op> op = std::nullopt) const;
  /// Whether a power cut undoes the removals that no directory flush followed.
  enum class Removals { kUndone, kKept };
  /// The power cut (see above). The tracking starts over afterwards.
  void DropUnsyncedData(Removals removals = Removals::kUndone);

  base::Result<int> OpenForWrite(const std::string& path, int flags, mode_t mode) override;
  base::Status Write(int fd, std::span<const char> data, const std::string& path) override;
  base::Status Sync(int fd, const std::string& path) override;
  base::Status Close(int fd, const std::string& path) override;
  base::Status SyncDir(const std::string& dir) override;
  base::Status Rename(const std::string& from, const std::string& to) override;
  base::Status Remove(const std::string& path) override;
  base::Result<std::vector<pid_t>> Processes() override;
  base::Status Signal(pid_t pid, int sig) override;
  base::Result<pid_t> Spawn(const base::SpawnRequest& request) override;

 private:
  // A file written through this environment, by its current name.
  struct Tracked {
    off_t syncedSize = 0;  // what the device holds of it: its length at the last fsync
  };
  // A file as the device holds it, to be put back at a power cut.
  struct Saved {
    std::string content;
    mode_t mode = 0644;
    std::optional<std::string> linkTarget;  // a symbolic link rather than a file
  };
  // A change to a directory's entries that no flush of that directory has followed yet.
  struct EntryChange {
    enum class Kind { kCreate, kRename, kRemove };
    Kind kind;
    std::string dir;             // the directory whose flush makes the change durable, cleaned
    std::string path;            // the created or removed name; a rename's new name
    std::string from;            // a rename's old name
    std::optional<Saved> saved;  // what a rename replaced or a removal removed, when there was a file
  };

  // What the device holds under `path` (entry not followed), as far as it can be put back.
  // REQUIRES: mu_ held.
  std::optional<Saved> SaveEntry(const std::string& path) const;
  // Puts a saved file back under `path`, replacing whatever stands there.
  static void Restore(const std::string& path, const std::optional<Saved>& saved);
  // Counts the call and says whether it must fail (with which errno). REQUIRES: mu_ held.
  std::optional<int> Enter(Op op);

  mutable std::mutex mu_;
  std::map<Op, int> calls_;                    // guarded by mu_
  int total_ = 0;                              // guarded by mu_
  std::map<Op, std::pair<int, int>> failNth_;  // guarded by mu_: op -> (call number, errno)
  std::optional<std::pair<int, int>> cut_;     // guarded by mu_: (call number, errno)
  std::map<std::string, Tracked> files_;       // guarded by mu_: by path
  std::map<int, std::string> fds_;             // guarded by mu_: open descriptor -> path
  std::vector<EntryChange> pending_;           // guarded by mu_: not yet flushed, oldest first
};

}  // namespace testsupport

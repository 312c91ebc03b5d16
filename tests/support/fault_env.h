// The real environment with faults on demand, for proving that the file steps of installs, the
// retry file and the self-update never leave a partial or missing file.
//
// Every file call can be made to fail: the nth call of one kind (FailNth), or every call from the
// nth file call of any kind on (CutAt: the process is as good as dead from there, nothing more
// reaches the disk). DropUnsyncedData then plays a power cut:
//   - a file opened for writing through this environment goes back to its length at its last
//     fsync (Sync), or disappears when it was created here and never synced;
//   - a rename not followed by a flush (SyncDir) of the target's directory is undone: the file goes
//     back to its old name and whatever the rename replaced comes back.
// Not modelled: a created or removed directory entry that was never flushed (new files survive,
// removed files stay removed), and writes through anything but this environment.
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
  static constexpr Op kFileOps[] = {Op::kOpen, Op::kWrite, Op::kSync, Op::kClose, Op::kSyncDir, Op::kRename, Op::kRemove};
  static const char* Name(Op op);

  FaultEnv();

  /// The `nth` call (1-based) of `op` from now on fails with `err` and is not carried out.
  void FailNth(Op op, int nth, int err);
  /// The `nth` file call (1-based, any kind) from now on and every later one fail with `err`.
  void CutAt(int nth, int err);
  /// Calls of `op` (all file calls when nullopt) since construction, failed ones included.
  int Calls(std::optional<Op> op = std::nullopt) const;
  /// The power cut (see above). The tracking starts over afterwards.
  void DropUnsyncedData();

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
  struct Tracked {
    bool created = false;       // did not exist before this environment opened it
    off_t syncedSize = 0;       // length at the last fsync (or at opening)
    bool everSynced = false;
  };
  struct PendingRename {
    std::string from, to;
    std::optional<std::string> replaced;  // the content `to` had before, when it existed
    mode_t replacedMode = 0644;
  };

  // Counts the call and says whether it must fail (with which errno). REQUIRES: mu_ held.
  std::optional<int> Enter(Op op);

  mutable std::mutex mu_;
  std::map<Op, int> calls_;                      // guarded by mu_
  int total_ = 0;                                // guarded by mu_
  std::map<Op, std::pair<int, int>> failNth_;    // guarded by mu_: op -> (call number, errno)
  std::optional<std::pair<int, int>> cut_;       // guarded by mu_: (call number, errno)
  std::map<std::string, Tracked> files_;         // guarded by mu_: by path
  std::map<int, std::string> fds_;               // guarded by mu_: open descriptor -> path
  std::vector<PendingRename> renames_;           // guarded by mu_: not yet flushed, oldest first
};

}  // namespace testsupport

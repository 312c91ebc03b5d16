// The release history of the development server: every binary it has served, kept under its
// checksum, and zstd patches from the kept earlier releases of an entry to its current one, made in
// the background when the current one first appears. A patch is listed only once it is complete.
//
// Layout of the history directory: <sha256> (a release), <from>-<to>.zst (a patch), and
// .releases-<hex of the served name> (that name's kept releases, oldest first).
#pragma once

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "utils/rconf/config.h"

namespace devserver {

inline constexpr std::string_view kPatchesPrefix = "/patches/";
inline constexpr int kDefaultHistoryKeep = 3;

class History {
 public:
  /// `keep`: releases kept per served name, the current one included (at least 2 for any patch).
  History(std::string dir, int keep);
  /// Waits for the patches being made.
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  /// Notes that `file` (served as `name`) is the current release with checksum `sha` (lowercase
  /// hex): the first time, it is kept and patches to it from the earlier kept releases are started.
  /// Returns the patches to it that are complete, as manifest elements under `baseUrl`.
  std::vector<utils::rconf::Patch> Current(const std::string& name, const std::string& file, const std::string& sha,
                                           const std::string& baseUrl);

  const std::string& dir() const { return dir_; }

 private:
  void make(const std::string& from, const std::string& to) EXCLUDES(mu_);

  const std::string dir_;
  const int keep_;
  base::Mutex mu_;
  std::set<std::string> making_ GUARDED_BY(mu_);  // patch file names in progress
  std::vector<std::thread> jobs_ GUARDED_BY(mu_);
};

}  // namespace devserver

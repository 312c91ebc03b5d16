// Digests of installed files kept between status requests: a file is read again only when its
// identity (inode, size, modification or change time) differs from the version that was hashed.
// Any write through the file system moves the change time, so a kept digest never outlives the
// content it describes; a write that forges every one of those is not something a status answer
// has to see through. The file system's clock is coarse (a tick of some milliseconds): a file
// changed within kRacyWindow before it was hashed may change again with the same times, so its
// digest is not kept.
//
// Thread safety: all methods may be called from several threads at once.
#pragma once

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/mutex.h"
#include "utils/file/verifier.h"

namespace utils::file {

class DigestCache {
 public:
  static constexpr std::chrono::seconds kRacyWindow{1};

  /// `env` opens the files that must be read; it must outlive the cache.
  explicit DigestCache(base::Env& env) : env_(env) {}

  /// The digest of `path` as Sha256Hash gives it: taken from the cache when the file that stands
  /// there now is the version hashed last time, else read and kept. A failure drops the entry.
  base::Result<Digest> Hash(const std::string& path);
  /// Drops every entry whose path is not in `keep` (files no longer in the manifest).
  void Retain(const std::set<std::string>& keep);

 private:
  struct Entry {
    FileStamp stamp;
    Digest digest;
  };
  base::Env& env_;
  base::Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace utils::file

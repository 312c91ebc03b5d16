#include "utils/file/digest_cache.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace utils::file {
namespace {

// Whether the file's last change lies far enough back that another change would show in its times.
// Compared with the kernel's own wall clock, the one that stamps files (not the agent's clock).
bool Settled(const FileStamp& stamp) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(DigestCache::kRacyWindow).count();
  const auto changed =
      std::max(stamp.ctimeSec * 1'000'000'000 + stamp.ctimeNsec, stamp.mtimeSec * 1'000'000'000 + stamp.mtimeNsec);
  return changed + window <= static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

base::Result<Digest> DigestCache::Hash(const std::string& path) {
  struct stat st {};
  // Not followed: the hash refuses a link, and a kept digest must not stand for one either.
  const bool looked = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (looked) {
    base::MutexLock lock(mu_);
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second.stamp == FileStamp::Of(st)) return it->second.digest;
  }
  // Hashed without the lock: a large file takes a while and other requests need not wait for it.
  FileStamp stamp;
  auto digest = Sha256Hash(env_, path, &stamp);
  base::MutexLock lock(mu_);
  if (!digest) {
    entries_.erase(path);
    return digest;
  }
  if (Settled(stamp)) {
    entries_[path] = Entry{.stamp = stamp, .digest = *digest};
  } else {
    entries_.erase(path);
  }
  return digest;
}

void DigestCache::Retain(const std::set<std::string>& keep) {
  base::MutexLock lock(mu_);
  std::erase_if(entries_, [&](const auto& e) { return !keep.contains(e.first); });
}

}  // namespace utils::file

#include "base/keyed_mutex.h"

namespace base {

KeyedMutex::Guard::~Guard() {
  if (owner_) owner_->Unlock(key_);
}

KeyedMutex::Guard KeyedMutex::Lock(const std::string& key) {
  std::mutex* keyMu = nullptr;
  {
    MutexLock lock(mu_);
    Entry& entry = entries_[key];
    ++entry.users;
    keyMu = &entry.mu;  // a map's element stays where it is until erased, and ours is not erased yet
  }
  keyMu->lock();
  return Guard(this, key);
}

void KeyedMutex::Unlock(const std::string& key) {
  MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;  // cannot happen: a held key has an entry
  it->second.mu.unlock();
  if (--it->second.users == 0) entries_.erase(it);
}

}  // namespace base

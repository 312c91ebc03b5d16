#include "base/keyed_mutex.h"

namespace base {

KeyedMutex::Guard::~Guard() {
  if (owner_) owner_->Unlock(key_);
}

KeyedMutex::Guard KeyedMutex::Lock(const std::string& key) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_shared<Entry>();
    ++slot->users;
    entry = slot;
  }
  entry->mu.lock();
  return Guard(this, key);
}

void KeyedMutex::Unlock(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;  // cannot happen: a held key has an entry
  it->second->mu.unlock();
  if (--it->second->users == 0) entries_.erase(it);
}

}  // namespace base

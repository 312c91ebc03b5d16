// Mutual exclusion per key (for example per file path): holders of different keys never wait for
// each other, holders of the same key take turns. Entries exist only while someone holds or waits
// for their key, so the table stays as small as the number of keys in use.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/mutex.h"

namespace base {

class KeyedMutex {
 public:
  /// Holds one key until destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(other.owner_), key_(std::move(other.key_)) { other.owner_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class KeyedMutex;
    Guard(KeyedMutex* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    KeyedMutex* owner_;
    std::string key_;
  };

  KeyedMutex() = default;
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  /// Blocks until `key` is free, then holds it.
  [[nodiscard]] Guard Lock(const std::string& key);

 private:
  struct Entry {
    // The key's own lock, held from Lock to the Guard's end: taken and released in different
    // calls, it is a plain mutex the analysis does not track.
    std::mutex mu;
    int users = 0;  // holders and waiters; the entry stays in the map while there are any
  };
  void Unlock(const std::string& key);

  Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace base

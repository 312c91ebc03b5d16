#include "core/last_manifest.h"

#include <mutex>

namespace core {

std::shared_ptr<const utils::rconf::Config> LastManifest::Get() const {
  base::ReaderMutexLock lock(mu_);
  return config_;
}

void LastManifest::Set(std::shared_ptr<const utils::rconf::Config> config) {
  // The previous manifest may be the last reference to a large tree: it is freed after the lock.
  base::WriterMutexLock lock(mu_);
  config_.swap(config);
}

}  // namespace core

// The manifest of the latest run: the guard check and the status report read it while runs replace
// it. Readers get the manifest itself, shared, never a copy: a manifest of thousands of entries is
// read every few minutes.
#pragma once

#include <memory>

#include "base/mutex.h"
#include "utils/rconf/config.h"

namespace core {

class LastManifest {
 public:
  /// nullptr before the first Set.
  std::shared_ptr<const utils::rconf::Config> Get() const;
  void Set(std::shared_ptr<const utils::rconf::Config> config);

 private:
  mutable base::SharedMutex mu_;
  std::shared_ptr<const utils::rconf::Config> config_ GUARDED_BY(mu_);
};

}  // namespace core

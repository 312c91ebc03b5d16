// What the local API's update route hands a fetched manifest to. A header of its own, so that the
// update manager implements it without depending on the HTTP server.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "utils/rconf/config.h"

namespace utils::api {

/// Applies a fetched manifest to the device. Implemented by the update manager.
class UpdateHandler {
 public:
  virtual ~UpdateHandler() = default;
  /// The manifest is shared, not copied: the handler may keep it as the latest one, and a large
  /// manifest then lives in memory once.
  virtual base::Status ProcessUpdate(const base::Context& ctx, std::shared_ptr<const utils::rconf::Config> cfg) = 0;
};

}  // namespace utils::api

// What GET "/status" answers with. The application knows the agent's state and supplies it; the API
// only routes the request, writes the answer and tells the provider how its own update runs ended.
#pragma once

#include <string>

#include "base/error.h"

namespace utils::api {

class StatusProvider {
 public:
  virtual ~StatusProvider() = default;
  /// The answer: one JSON object on one line, without a newline.
  virtual std::string StatusJSON() = 0;
  /// An update request's run (fetch and apply) ended with `outcome`. A fetch failure never reaches
  /// the update handler, so this is the only place the provider learns of it.
  virtual void SyncEnded(const base::Status& outcome) = 0;
};

}  // namespace utils::api

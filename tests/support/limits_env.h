// The real environment with HTTP limits the test chooses (a stalled or trickling server is met in
// a second instead of a minute).
#pragma once

#include "base/env.h"
#include "base/http_limits.h"

namespace testsupport {

class LimitsEnv final : public base::EnvWrapper {
 public:
  LimitsEnv() : EnvWrapper(base::DefaultEnv()) {}
  base::http::ClientLimits HttpLimits() const override { return limits; }

  /// Set before the transfers that read it start.
  base::http::ClientLimits limits;
};

}  // namespace testsupport

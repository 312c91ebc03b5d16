// The real environment whose waits return at once: each wait is handed to a callback first (to be
// recorded, or to change the world before the next attempt), so retry loops run without sleeping.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "base/env.h"

namespace testsupport {

class InstantSleeps final : public base::EnvWrapper {
 public:
  using OnSleep = std::function<void(std::chrono::nanoseconds)>;
  explicit InstantSleeps(OnSleep onSleep) : EnvWrapper(base::DefaultEnv()), onSleep_(std::move(onSleep)) {}

  // A cancelled context still ends the wait with false, as a real wait would.
  bool SleepFor(std::chrono::nanoseconds d, const base::Context* ctx) override {
    onSleep_(d);
    return !(ctx && ctx->Cancelled());
  }

 private:
  OnSleep onSleep_;
};

}  // namespace testsupport

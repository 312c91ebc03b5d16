// The lowest time the device's clock can truly show: the later of the agent's build time and the
// latest time a manifest server vouched for (its Date header, or the fetch time when it sent none).
// A device without a battery-backed clock boots in 1970 or at an old build date; below the floor the
// clock is known to be wrong, every TLS handshake may fail with "certificate not yet valid", and a
// synchronisation keeps trying instead of giving up.
//
// The floor is kept in a small state file in the workspace, replaced atomically whenever it rises.
// An unreadable file is reported and ignored (the build time still holds); it is never guessed from.
//
// Thread safety: all methods may be called from several threads at once.
#pragma once

#include <chrono>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

namespace core {

/// The state file's name in the workspace.
inline constexpr const char* kClockFloorFile = ".clock_floor";

class ClockFloor {
 public:
  /// Reads the state file `path` (missing: the build time alone). `env` writes it; both outlive this.
  ClockFloor(base::Env& env, std::string path, base::SysTime buildTime);

  base::SysTime floor() const;
  /// Whether `now` lies more than kTolerance below the floor: the clock has not been set yet. The
  /// tolerance keeps a server clock a little ahead of the device's from counting as an unset clock.
  bool Below(base::SysTime now) const { return now + kTolerance < floor(); }
  static constexpr std::chrono::minutes kTolerance{10};
  /// A time the server vouched for; the floor rises to it (and the file is replaced) when later.
  base::Status Observe(base::SysTime t);

  /// The state file's content for floor `t`, and back.
  static std::string Format(base::SysTime t);
  static base::Result<base::SysTime> Parse(const std::string& text);

 private:
  base::Env& env_;
  const std::string path_;
  mutable base::Mutex mu_;
  base::SysTime floor_ GUARDED_BY(mu_);
};

}  // namespace core

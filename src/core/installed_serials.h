// The serial of what is installed at each install path, so that a signed but older release is never
// installed over a newer one. Kept in the workspace file ".installed_serials.json" ({"path": serial}),
// written through the atomic file writer after each change.
//
// A file that exists but cannot be read is never taken for an empty record: every lookup fails with
// the reason (and the file is read again at the next lookup, so that fixing or removing it is
// enough).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/mutex.h"

namespace core {

inline constexpr const char* kInstalledSerialsFileName = ".installed_serials.json";

class InstalledSerials {
 public:
  /// `env` writes the file and must outlive the record.
  InstalledSerials(base::Env& env, std::string file);

  /// The serial recorded for `path`; 0 when none is.
  base::Result<std::int64_t> Recorded(const std::string& path);
  /// Records `serial` for `path` when it is higher than the recorded one, and writes the file.
  base::Status Record(const std::string& path, std::int64_t serial);

  const std::string& file() const { return file_; }

 private:
  /// Reads the file unless it was read already.
  base::Status loadLocked() REQUIRES(mu_);

  base::Env& env_;
  const std::string file_;
  base::Mutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::int64_t> map_ GUARDED_BY(mu_);
};

/// Reads the record file: a missing file is an empty record, anything but an object of
/// non-negative integers is an error naming the file.
base::Result<std::map<std::string, std::int64_t>> ReadInstalledSerials(const std::string& file);

}  // namespace core

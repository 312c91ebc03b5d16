// The check every manifest entry passes before anything is done for it when release keys are
// trusted: its signature must hold (utils/rconf/entry_signature.h) and its serial must not be lower
// than that of what is installed at its path. Without trusted keys every entry passes and no serial
// is recorded: the manifest server is trusted as it always was.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "core/installed_serials.h"
#include "utils/rconf/config.h"
#include "utils/rconf/entry_signature.h"

namespace core {

/// Why an entry is refused: the state /status shows ("refused_signature" or "refused_rollback") and
/// the error the run reports.
struct ReleaseRefusal {
  std::string state;
  base::Error error;
};

class ReleaseCheck {
 public:
  /// Loads the keys of `trustDir` (empty: none). A directory whose keys cannot be loaded refuses
  /// every entry with the reason: a device that was meant to be protected never goes unprotected.
  /// `workspace` holds the serial record.
  ReleaseCheck(base::Env& env, const std::string& trustDir, const std::string& workspace);

  /// Whether entries must be signed.
  bool required() const { return keysError_.has_value() || !keys_.empty(); }
  const std::vector<std::string>& keyIDs() const { return keyIDs_; }

  /// The refusal of the entry `app` of `group` whose install path is `installPath`, if any.
  std::optional<ReleaseRefusal> Check(const std::string& group, const utils::rconf::App& app,
                                      const std::string& installPath);
  /// Records the serial of the release now installed at `installPath` (only with trusted keys).
  /// A failure is logged: the installed file is there either way.
  void NoteInstalled(const std::string& installPath, const utils::rconf::App& app);

 private:
  utils::rconf::TrustedKeys keys_;
  std::optional<base::Error> keysError_;
  std::vector<std::string> keyIDs_;
  InstalledSerials serials_;
};

}  // namespace core

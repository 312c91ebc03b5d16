// One manifest entry taken through a whole run of the update manager, for tests of what becomes of
// a single entry: its outcome is what the run logs for it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/update_manager.h"
#include "support/log_capture.h"
#include "utils/rconf/config.h"

namespace testsupport {

/// A manifest with `apps` in group "apps" and every entry of `groups` as a group of its own.
utils::rconf::Config Manifest(std::vector<utils::rconf::App> apps,
                              const std::map<std::string, std::vector<utils::rconf::App>>& groups = {});

/// Runs a manifest that holds only `app`, in `group`, through `um`; `logs` must be capturing. The
/// error the run logged for the entry, or nullopt when the entry's step went through.
std::optional<std::string> RunEntry(core::UpdateManager& um, const std::string& group, const utils::rconf::App& app,
                                    const LogCapture& logs);

}  // namespace testsupport

#include "support/scoped_workspace.h"

#include <filesystem>

namespace testsupport {

ScopedWorkspace::ScopedWorkspace(std::string path) : path_(std::move(path)) {
  std::filesystem::create_directories(path_);
  flags_.Workspace = path_;
}

}  // namespace testsupport

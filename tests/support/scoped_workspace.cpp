#include "support/scoped_workspace.h"

#include <filesystem>

namespace testsupport {

ScopedWorkspace::ScopedWorkspace(std::string path) : path_(std::move(path)), saved_(config::CurrentFlags()) {
  std::filesystem::create_directories(path_);
  config::CurrentFlags().Workspace = path_;
}

ScopedWorkspace::~ScopedWorkspace() { config::SetCurrentFlags(saved_); }

}  // namespace testsupport

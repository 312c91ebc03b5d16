/*
 * Builds the App and hands its sole ownership to the facade.
 */
#include "core/core.h"

namespace core {

std::unique_ptr<CoreImpl> NewCore(base::Env& env, config::TsFlag& flags, AppConfig appConfig) {
  return std::make_unique<CoreImpl>(NewApp(env, flags, std::move(appConfig)));
}

}  // namespace core

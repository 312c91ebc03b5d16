#include "core/core.h"

namespace core {

std::unique_ptr<CoreImpl> NewCore(base::Env& env, AppConfig appConfig) {
  return std::make_unique<CoreImpl>(NewApp(env, std::move(appConfig)));
}

}  // namespace core

#include "core/core.h"

namespace core {

std::unique_ptr<CoreImpl> NewCore(AppConfig appConfig) {
  return std::make_unique<CoreImpl>(NewApp(std::move(appConfig)));
}

}  // namespace core

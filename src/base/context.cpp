#include "base/context.h"

#include <algorithm>

namespace base {

void Context::Cancel() {
  std::vector<std::weak_ptr<Context>> children;
  {
    MutexLock lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    children.swap(children_);
  }
  cv_.notify_all();
  // Outside our lock: a child takes only its own lock, so there is no order to get wrong.
  for (auto& weak : children) {
    if (auto child = weak.lock()) child->Cancel();
  }
}

bool Context::Cancelled() const {
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return true;
  MutexLock lock(mu_);
  return cancelled_;
}

void Context::Adopt(const std::shared_ptr<Context>& child) {
  {
    MutexLock lock(mu_);
    if (!cancelled_) {
      // Children released long ago would otherwise pile up under a long-lived parent.
      std::erase_if(children_, [](const std::weak_ptr<Context>& w) { return w.expired(); });
      children_.push_back(child);
      return;
    }
  }
  child->Cancel();
}

std::shared_ptr<Context> NewContext() { return std::make_shared<Context>(); }

std::shared_ptr<Context> Context::Derive(const std::shared_ptr<Context>& parent, std::optional<Deadline> deadline) {
  auto child = std::make_shared<Context>();
  if (parent) {
    const std::optional<Deadline>& inherited = parent->deadline_;
    if (inherited && (!deadline || *inherited < *deadline)) deadline = inherited;
  }
  child->deadline_ = deadline;
  if (parent) parent->Adopt(child);
  return child;
}

std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent) {
  return Context::Derive(parent, std::nullopt);
}

std::shared_ptr<Context> WithDeadline(const std::shared_ptr<Context>& parent, Context::Deadline deadline) {
  return Context::Derive(parent, deadline);
}

}  // namespace base

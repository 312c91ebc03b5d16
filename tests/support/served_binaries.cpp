#include "support/served_binaries.h"

namespace testsupport {

void ServedBinaries::Route(LoopbackServer& srv) {
  srv_ = &srv;
  srv.server().Get(R"(/bin/([^/?]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    ++fetches_[req.matches[1]];
    auto it = bodies_.find(req.matches[1]);
    if (it == bodies_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
}

std::string ServedBinaries::Serve(const std::string& name, const std::string& body) {
  std::lock_guard lock(mu_);
  bodies_[name] = body;
  return srv_->Url("/bin/" + name);
}

int ServedBinaries::Fetches(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = fetches_.find(name);
  return it == fetches_.end() ? 0 : it->second;
}

}  // namespace testsupport

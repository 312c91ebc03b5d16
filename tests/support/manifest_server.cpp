#include "support/manifest_server.h"

#include <memory>
#include <thread>

#include "support/checksum.h"

namespace testsupport {

using namespace std::chrono_literals;

ManifestServer::ManifestServer() {
  srv_.server().Get("/api/v1/download/url", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    deviceIDs_.push_back(req.get_param_value("deviceID"));
    res.set_content(R"({"code":200,"message":"ok","data":{"id":7,"url":)" + manifest_ + R"(},"success":true})",
                    "application/json");
  });
  srv_.server().Get(R"(/bin/([^/?]+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::string body;
    bool slow = false;
    {
      std::lock_guard lock(mu_);
      ++hits_[req.matches[1]];
      ++allHits_;
      auto it = binaries_.find(req.matches[1]);
      if (it == binaries_.end()) {
        res.status = 404;
        return;
      }
      body = it->second;
      slow = slow_.contains(req.matches[1]);
    }
    if (!slow) {
      res.set_content(body, "application/octet-stream");
      return;
    }
    // About 4 MiB/s: a transfer long enough to be cut at a random moment.
    auto shared = std::make_shared<std::string>(std::move(body));
    res.set_content_provider(shared->size(), "application/octet-stream",
                             [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(15ms);
                               return sink.write(shared->data() + offset, std::min<size_t>(length, 64 << 10));
                             });
  });
}

std::string ManifestServer::Serve(const std::string& name, const std::string& body, bool slow) {
  std::lock_guard lock(mu_);
  binaries_[name] = body;
  if (slow) {
    slow_.insert(name);
  } else {
    slow_.erase(name);
  }
  return srv_.Url("/bin/" + name);
}

void ManifestServer::SetManifest(const nlohmann::ordered_json& manifest) {
  std::lock_guard lock(mu_);
  manifest_ = manifest.dump();
}

int ManifestServer::Hits(const std::string& name) {
  std::lock_guard lock(mu_);
  return hits_[name];
}

int ManifestServer::AllHits() {
  std::lock_guard lock(mu_);
  return allHits_;
}

std::vector<std::string> ManifestServer::DeviceIDs() {
  std::lock_guard lock(mu_);
  return deviceIDs_;
}

void ManifestServer::ClearDeviceIDs() {
  std::lock_guard lock(mu_);
  deviceIDs_.clear();
}

nlohmann::ordered_json AppEntry(const std::string& id, bool enabled, const std::string& url, const std::string& body) {
  nlohmann::ordered_json e = {{"appId", id}, {"status", enabled}};
  if (!url.empty()) {
    e["binaryUrl"] = url;
    e["checksumSha256"] = Sha256Hex(body);
  }
  return e;
}

}  // namespace testsupport

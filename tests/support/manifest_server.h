// A loopback manifest server for tests that run the real agent: it answers the manifest request with
// the manifest a test sets, serves app files by name (fast, or slowly enough that a transfer can be
// cut at a chosen moment) and counts the requests for each.
#pragma once

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace testsupport {

class ManifestServer {
 public:
  ManifestServer();                   // registers the routes; Start() before use
  ~ManifestServer() { srv_.Stop(); }  // before the members its handlers use go
  bool Start() { return srv_.Start(); }

  /// Serves `body` at /bin/NAME, about 4 MiB/s when `slow`; returns its URL.
  std::string Serve(const std::string& name, const std::string& body, bool slow = false);
  void SetManifest(const nlohmann::ordered_json& manifest);
  /// Requests for /bin/NAME so far, whether it was served or not.
  int Hits(const std::string& name);
  /// Requests for any /bin/ file so far.
  int AllHits();
  /// The deviceID parameter of each manifest request so far.
  std::vector<std::string> DeviceIDs();
  void ClearDeviceIDs();

  std::string BaseUrl() const { return srv_.BaseUrl(); }
  LoopbackServer& server() { return srv_; }

 private:
  LoopbackServer srv_;
  std::mutex mu_;
  std::map<std::string, std::string> binaries_;  // guarded by mu_
  std::set<std::string> slow_;                   // guarded by mu_
  std::map<std::string, int> hits_;              // guarded by mu_
  int allHits_ = 0;                              // guarded by mu_
  std::string manifest_ = R"({"apps":[]})";      // guarded by mu_
  std::vector<std::string> deviceIDs_;           // guarded by mu_
};

/// An app entry of the manifest; with a URL, the checksum of `body`.
nlohmann::ordered_json AppEntry(const std::string& id, bool enabled, const std::string& url = "",
                                const std::string& body = "");

}  // namespace testsupport

// App files served by name at /bin/NAME of a loopback manifest server that a test runs the real agent
// against, with the requests for each counted. The manifest route stays the test's own.
//
//   testsupport::ServedBinaries binaries_;  // declared before the server: its handler uses it
//   testsupport::LoopbackServer srv_;
//   binaries_.Route(srv_); ASSERT_TRUE(srv_.Start()); url = binaries_.Serve("app1", "content");
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "support/http_server.h"

namespace testsupport {

class ServedBinaries {
 public:
  /// Registers GET /bin/NAME on `srv` (before it starts), which is then the server Serve names.
  /// A name nothing was served under answers 404.
  void Route(LoopbackServer& srv);
  /// Serves `body` at /bin/NAME from now on; returns its URL.
  std::string Serve(const std::string& name, const std::string& body);
  /// Requests for /bin/NAME so far, whether it was served or not.
  int Fetches(const std::string& name);

 private:
  LoopbackServer* srv_ = nullptr;
  std::mutex mu_;
  std::map<std::string, std::string> bodies_;  // guarded by mu_
  std::map<std::string, int> fetches_;         // guarded by mu_
};

}  // namespace testsupport

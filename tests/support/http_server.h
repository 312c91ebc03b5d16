// A real HTTP or HTTPS server on 127.0.0.1 inside the test process, on a port the system picks.
// Register handlers on server() before Start(); the accept loop runs on a thread of its own.
//
//   testsupport::LoopbackServer srv;
//   srv.server().Get("/m", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}",
//   "application/json"); }); ASSERT_TRUE(srv.Start()); Fetch(srv.Url("/m"));
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class LoopbackServer {
 public:
  /// Plain HTTP.
  LoopbackServer();
  /// HTTPS with the given PEM certificate (chain) and private key files.
  LoopbackServer(const std::string& certFile, const std::string& keyFile);
  ~LoopbackServer();  // Stop()
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return *server_; }

  /// Binds 127.0.0.1 on a free port and serves until Stop(). False when the server could not start
  /// (for HTTPS also when the certificate or key could not be loaded).
  bool Start();
  /// Wakes handlers blocked in WaitForStop, stops accepting and joins the loop. Idempotent.
  void Stop();

  int port() const { return port_; }
  /// "http://127.0.0.1:PORT" (or https).
  std::string BaseUrl() const;
  /// BaseUrl() followed by `pathAndQuery` ("/api/x?a=1").
  std::string Url(const std::string& pathAndQuery) const { return BaseUrl() + pathAndQuery; }

  /// For handlers that simulate a stalled peer: blocks until Stop() begins or `limit` passes.
  /// Returns true when woken by Stop().
  bool WaitForStop(std::chrono::milliseconds limit);

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace testsupport

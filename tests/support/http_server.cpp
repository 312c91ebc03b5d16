/*
 * Runs an httplib server on a separate thread between Start() and Stop(). Stop() raises a flag and
 * wakes handlers waiting in WaitForStop() before it stops the server, because the join cannot
 * finish while a handler is still blocked.
 */
#include "support/http_server.h"

namespace testsupport {

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}

LoopbackServer::LoopbackServer(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())), tls_(true) {}

LoopbackServer::~LoopbackServer() { Stop(); }

bool LoopbackServer::Start() {
  if (thread_.joinable() || !server_->is_valid()) return false;
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits up to 500 * 10 ms = 5 s for the accept loop to run.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return server_->is_running();
}

void LoopbackServer::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string LoopbackServer::BaseUrl() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

bool LoopbackServer::WaitForStop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wake-ups and a stop that began before the wait.
  return cv_.wait_for(lock, limit, [this] { return stopping_; });
}

}  // namespace testsupport

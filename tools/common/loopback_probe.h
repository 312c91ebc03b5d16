// Loopback stand-ins for the connectivity probe's targets: a tiny DNS responder over UDP that
// answers every A/AAAA question with fixed loopback addresses, and a TCP port that accepts and
// closes. Test builds and the demo point the agent's probe here, so nothing leaves the machine.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

class DnsResponder {
 public:
  struct Answers {
    std::vector<std::string> a{"127.0.0.1"};  // IPv4 answers, in this order
    std::vector<std::string> aaaa{};           // IPv6 answers
    bool silent = false;                       // receive but never answer
  };
  /// Binds UDP `host`:`port` (port 0: any free port). ok() tells whether binding worked.
  DnsResponder(const std::string& host, uint16_t port, Answers answers);
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  /// "host:port", the form c-ares takes.
  std::string address() const;
  int queries() const { return queries_.load(); }

 private:
  void Serve();
  std::string host_;
  Answers answers_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

class TcpAcceptor {
 public:
  /// Listens on `host`:`port` (port 0: any free port) and closes every accepted connection.
  TcpAcceptor(const std::string& host, uint16_t port);
  ~TcpAcceptor();
  TcpAcceptor(const TcpAcceptor&) = delete;
  TcpAcceptor& operator=(const TcpAcceptor&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void Serve();
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace loopback

// Loopback stand-ins for the connectivity probe's targets: a tiny DNS responder over UDP that
// answers every A/AAAA question with fixed loopback addresses, and a TCP port that accepts and
// closes. Test builds and the demo point the agent's probe here, so nothing leaves the machine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace loopback {

/// A socket bound to `host`:`port` (port 0: any free port) and the thread that serves it. The
/// owner declares it last, so that it stops and joins the thread before the state the thread uses
/// goes.
class ServedSocket {
 public:
  ServedSocket(const std::string& host, uint16_t port, int type);
  ~ServedSocket();
  ServedSocket(const ServedSocket&) = delete;
  ServedSocket& operator=(const ServedSocket&) = delete;

  /// Calls `handle` on the serving thread each time the socket becomes readable, until the owner
  /// goes. Does nothing when binding failed.
  void Serve(std::function<void(int fd)> handle);
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class DnsResponder {
 public:
  struct Answers {
    std::vector<std::string> a{"127.0.0.1"};  // IPv4 answers, in this order
    std::vector<std::string> aaaa{};          // IPv6 answers
    bool silent = false;                      // receive but never answer
  };
  /// Binds UDP `host`:`port` (port 0: any free port). ok() tells whether binding worked.
  DnsResponder(const std::string& host, uint16_t port, Answers answers);
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  bool ok() const { return socket_.ok(); }
  uint16_t port() const { return socket_.port(); }
  /// "host:port", the form c-ares takes.
  std::string address() const;
  int queries() const { return queries_.load(); }

 private:
  void answer(int fd);
  std::string host_;
  Answers answers_;
  std::atomic<int> queries_{0};
  ServedSocket socket_;
};

class TcpAcceptor {
 public:
  /// Listens on `host`:`port` (port 0: any free port) and closes every accepted connection.
  TcpAcceptor(const std::string& host, uint16_t port);
  TcpAcceptor(const TcpAcceptor&) = delete;
  TcpAcceptor& operator=(const TcpAcceptor&) = delete;

  bool ok() const { return socket_.ok(); }
  uint16_t port() const { return socket_.port(); }
  int accepted() const { return accepted_.load(); }

 private:
  std::atomic<int> accepted_{0};
  ServedSocket socket_;
};

}  // namespace loopback

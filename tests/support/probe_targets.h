// The loopback targets of the test build's connectivity probe: a DNS responder on UDP
// 127.0.0.1:15353 that answers every name with A 127.0.0.1 and AAAA ::1, and a TCP listener on
// 127.0.0.1:18080 (and [::1]:18080 when IPv6 is available) that accepts and closes connections.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace testsupport {

class ProbeTargets {
 public:
  static constexpr int kDnsPort = 15353;
  static constexpr int kTcpPort = 18080;

  /// Starts answering and accepting at once.
  ProbeTargets();
  /// Stops both.
  ~ProbeTargets();
  ProbeTargets(const ProbeTargets&) = delete;
  ProbeTargets& operator=(const ProbeTargets&) = delete;

  /// True when the DNS socket and the IPv4 listener are bound.
  bool ok() const { return ok_; }

 private:
  void serve();

  int dns_ = -1, tcp4_ = -1, tcp6_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

/// The path of the built agent binary.
std::string TovraBinary();

}  // namespace testsupport

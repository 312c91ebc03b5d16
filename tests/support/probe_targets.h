// The loopback targets that the test build's connectivity probe is compiled to use: a DNS responder
// on 127.0.0.1:15353 and a TCP port 127.0.0.1:18080. Tests that run the real agent hold one while
// the agent starts.
#pragma once

#include <memory>
#include <string>

#include "loopback_probe.h"

namespace testsupport {

class ProbeTargets {
 public:
  ProbeTargets();
  bool ok() const { return dns_.ok() && tcp_.ok(); }

 private:
  loopback::DnsResponder dns_;
  loopback::TcpAcceptor tcp_;
};

/// Path of the built agent.
std::string TovraBinary();

}  // namespace testsupport

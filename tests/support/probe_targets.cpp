#include "support/probe_targets.h"

#include <cstdlib>

#include "build_settings.h"

namespace testsupport {
namespace {
// The compiled-in resolver "ip:port" of this build (all three are the same in a loopback build).
std::string ResolverHost() {
  std::string r(build_settings::kProbeResolvers[0]);
  return r.substr(0, r.rfind(':'));
}
uint16_t ResolverPort() {
  std::string r(build_settings::kProbeResolvers[0]);
  return static_cast<uint16_t>(std::atoi(r.substr(r.rfind(':') + 1).c_str()));
}
}  // namespace

ProbeTargets::ProbeTargets()
    : dns_(ResolverHost(), ResolverPort(), loopback::DnsResponder::Answers{}),
      tcp_("127.0.0.1", static_cast<uint16_t>(std::atoi(std::string(build_settings::kProbePort).c_str()))) {}

std::string TovraBinary() { return TOVRA_BINARY; }

}  // namespace testsupport

// The start-up connectivity probe: resolve one well-known site through one chosen DNS resolver
// (over UDP, bypassing the system resolver) and open a TCP connection to one of its addresses.
#pragma once

#include <chrono>
#include <string>

namespace utils::s_sys {

/// Picks one of the built-in sites and resolvers at random and probes them. No logging.
bool CheckNetworkConnectivity(std::chrono::milliseconds timeout);

/// The probe against given targets: `resolver` is "ip:port" ("[v6]:port" for IPv6). The lookup has
/// `timeout` in all; each address then gets `timeout` to accept, in the order the resolver gave them.
bool ProbeSite(const std::string& site, const std::string& resolver, const std::string& port,
               std::chrono::milliseconds timeout);

/// "host:port", with the host in brackets when it is an IPv6 address.
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace utils::s_sys

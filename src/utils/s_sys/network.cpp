/*
 * Tests the network with one DNS lookup through a given resolver, followed by TCP connects.
 * ProbeSite calls Resolve, which drives a c-ares channel until OnAddrInfo has filled a Lookup or
 * the deadline passes, and then hands the addresses to Connect until one accepts. A connection is
 * closed as soon as it is made, with no data sent. CheckNetworkConnectivity supplies the targets,
 * reseeding its static generator from the clock on every call.
 */
#include "utils/s_sys/network.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "build_settings.h"

namespace utils::s_sys {
namespace {

static_assert(build_settings::kProbeSites.size() == 5, "the probe needs five sites");
static_assert(build_settings::kProbeResolvers.size() == 3, "the probe needs three resolvers");

struct Lookup {
  bool done = false;
  std::vector<std::string> addresses;
};

// Runs on success and failure alike, so done is set first: it ends the wait loop in Resolve even
// when no address came. The callback owns `result` and has to free it on each path.
void OnAddrInfo(void* arg, int status, int /*timeouts*/, struct ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  if (status != ARES_SUCCESS || !result) {
    if (result) ares_freeaddrinfo(result);
    return;
  }
  for (ares_addrinfo_node* n = result->nodes; n; n = n->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (n->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (n->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    lookup->addresses.emplace_back(buf);
  }
  ares_freeaddrinfo(result);
}

std::vector<std::string> Resolve(const std::string& site, const std::string& resolver,
                                 std::chrono::milliseconds timeout) {
  static std::once_flag once;
  // The library set-up is global, so it must run once for the process and not once per lookup.
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  ares_options opts{};
  int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS | ARES_OPT_LOOKUPS;
  opts.timeout = static_cast<int>(timeout.count());
  opts.tries = 1;
  // Only the chosen resolver over UDP: no hosts file, no search domains, no fallback to TCP.
  opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_IGNTC;
  // "b" selects DNS alone; an "f" would add the hosts file. The option field is a non-const char*,
  // hence the local array.
  char lookups[] = "b";
  opts.lookups = lookups;
  ares_channel channel = nullptr;
  if (ares_init_options(&channel, &opts, mask) != ARES_SUCCESS) return {};
  // Must outlive the channel: OnAddrInfo may write through this address as late as ares_destroy.
  Lookup lookup;
  if (ares_set_servers_ports_csv(channel, resolver.c_str()) == ARES_SUCCESS) {
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The callback can already run inside this call, for example when the query fails at once,
    // which is why the loop tests done before it waits.
    ares_getaddrinfo(channel, site.c_str(), nullptr, &hints, OnAddrInfo, &lookup);
    while (!lookup.done) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      fd_set readers, writers;
      FD_ZERO(&readers);
      FD_ZERO(&writers);
      int nfds = ares_fds(channel, &readers, &writers);
      // With no socket to watch there is no query in flight, and select would only sleep until the
      // deadline.
      if (nfds == 0) break;
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
      // select takes seconds and microseconds apart: 2.5 s left becomes {2, 500000}.
      timeval maxtv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      timeval tv{};
      // Yields the sooner of the time left and c-ares's own next timeout.
      timeval* tvp = ares_timeout(channel, &maxtv, &tv);
      select(nfds, &readers, &writers, nullptr, tvp);
      // Needed after a timed-out select too, since this is where c-ares expires queries.
      ares_process(channel, &readers, &writers);
    }
  }
  ares_destroy(channel);  // answers the pending query with ARES_EDESTRUCTION: nothing escapes
  return lookup.done ? lookup.addresses : std::vector<std::string>{};
}

bool Connect(const std::string& address, const std::string& port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  // With numeric input only, getaddrinfo just parses the address and never asks the system
  // resolver.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(address.c_str(), port.c_str(), &hints, &res) != 0 || !res) return false;
  bool ok = false;
  // Non-blocking, so that connect returns at once and poll sets the time limit instead of the
  // kernel's much longer one.
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int rc = connect(fd, res->ai_addr, res->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
        // Writable only means that the attempt has ended. A refused connection wakes poll as well,
        // and SO_ERROR tells the two apart.
        int err = 0;
        socklen_t len = sizeof err;
        ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    close(fd);
  }
  freeaddrinfo(res);
  return ok;
}

}  // namespace

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // "::1" and "53" give "[::1]:53". The host must come without brackets, or it gets a second pair.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

bool ProbeSite(const std::string& site, const std::string& resolver, const std::string& port,
               std::chrono::milliseconds timeout) {
  // A failed lookup gives an empty list and so false. The timeouts add up: with 2 s and three
  // silent addresses the call can take about 8 s.
  for (const std::string& address : Resolve(site, resolver, timeout)) {
    if (Connect(address, port, timeout)) return true;
  }
  return false;
}

bool CheckNetworkConnectivity(std::chrono::milliseconds timeout) {
  static std::mt19937_64 rng;
  rng.seed(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  // Both bounds are inclusive, hence size() - 1. The static_asserts above rule out empty lists,
  // for which this would wrap around.
  std::uniform_int_distribution<size_t> pickSite(0, build_settings::kProbeSites.size() - 1);
  std::uniform_int_distribution<size_t> pickResolver(0, build_settings::kProbeResolvers.size() - 1);
  std::string site = build_settings::kProbeSites[pickSite(rng)];
  std::string resolver = build_settings::kProbeResolvers[pickResolver(rng)];
  return ProbeSite(site, resolver, std::string(build_settings::kProbePort), timeout);
}

}  // namespace utils::s_sys

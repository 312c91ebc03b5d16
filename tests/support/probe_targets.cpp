#include "support/probe_targets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace testsupport {
namespace {

void ReuseOptions(int fd) {
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Several test processes may serve the same fixed ports at once; they all answer alike.
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
}

int BindV4(int type, int port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  ReuseOptions(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && listen(fd, 64) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

int BindV6Stream(int port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  ReuseOptions(fd);
  int one = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  a.sin6_addr = in6addr_loopback;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Builds the answer to one query: the question echoed, and one A (127.0.0.1) or AAAA (::1) record
// for any name; other types get an empty answer.
std::vector<unsigned char> Answer(const unsigned char* q, size_t n) {
  if (n < 12) return {};
  size_t pos = 12;
  while (pos < n && q[pos] != 0) {
    if ((q[pos] & 0xC0) != 0) return {};  // no compression in questions
    pos += 1 + q[pos];
  }
  if (pos + 5 > n) return {};
  pos += 1;  // the root label
  uint16_t qtype = static_cast<uint16_t>(q[pos] << 8 | q[pos + 1]);
  pos += 4;  // type and class
  std::vector<unsigned char> r(q, q + pos);
  r[2] = static_cast<unsigned char>(0x80 | (q[2] & 0x79));  // response, opcode and RD kept
  r[3] = 0x80;                                              // recursion available, no error
  r[4] = 0;
  r[5] = 1;  // one question
  r[8] = r[9] = r[10] = r[11] = 0;
  unsigned char addr4[4] = {127, 0, 0, 1};
  unsigned char addr6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const unsigned char* data = nullptr;
  size_t len = 0;
  if (qtype == 1) {
    data = addr4;
    len = 4;
  } else if (qtype == 28) {
    data = addr6;
    len = 16;
  }
  r[6] = 0;
  r[7] = data ? 1 : 0;
  if (data) {
    const unsigned char rr[] = {0xC0, 0x0C, static_cast<unsigned char>(qtype >> 8), static_cast<unsigned char>(qtype),
                                0, 1, 0, 0, 0, 60, 0, static_cast<unsigned char>(len)};
    r.insert(r.end(), rr, rr + sizeof rr);
    r.insert(r.end(), data, data + len);
  }
  return r;
}

}  // namespace

ProbeTargets::ProbeTargets() {
  dns_ = BindV4(SOCK_DGRAM, kDnsPort);
  tcp4_ = BindV4(SOCK_STREAM, kTcpPort);
  tcp6_ = BindV6Stream(kTcpPort);
  ok_ = dns_ >= 0 && tcp4_ >= 0;
  thread_ = std::thread([this] { serve(); });
}

ProbeTargets::~ProbeTargets() {
  stop_ = true;
  thread_.join();
  for (int fd : {dns_, tcp4_, tcp6_})
    if (fd >= 0) close(fd);
}

void ProbeTargets::serve() {
  while (!stop_) {
    std::vector<pollfd> fds;
    for (int fd : {dns_, tcp4_, tcp6_})
      if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
    if (fds.empty()) return;
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (const pollfd& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      if (p.fd == dns_) {
        unsigned char buf[1500];
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(dns_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0) continue;
        auto reply = Answer(buf, static_cast<size_t>(n));
        if (!reply.empty()) sendto(dns_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      } else {
        int c = accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) close(c);
      }
    }
  }
}

std::string TovraBinary() { return TOVRA_BINARY; }

}  // namespace testsupport

/*
 * Binds UDP and TCP sockets to a numeric address and serves them from a background thread, either
 * as a DNS server with fixed records or as a listener that counts connections and closes them.
 * Both classes pass a callback to a ServedSocket, whose thread waits until the descriptor is
 * readable and then runs it. Binding happens in the constructor, Serve starts the thread, and the
 * destructor stops and joins it before the descriptor is closed.
 */
#include "loopback_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace loopback {
namespace {

// Binds a socket of `type` to host:port; returns the fd (or -1) and the bound port.
int Bind(const std::string& host, uint16_t port, int type, uint16_t& bound) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family;
  if (host.find(':') != std::string::npos) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    if (inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) != 1) return -1;
    len = sizeof *s6;
    family = AF_INET6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &s4->sin_addr) != 1) return -1;
    len = sizeof *s4;
    family = AF_INET;
  }
  int fd = socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (type == SOCK_STREAM && listen(fd, 64) != 0)) {
    close(fd);
    return -1;
  }
  // Port 0 lets the kernel choose, so the real port is read back.
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  bound = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// The 100 ms limit bounds how long a set stop flag goes unnoticed; a timeout or an interrupted
// poll just goes round again.
bool WaitReadable(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) == 1) return true;
  }
  return false;
}

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

}  // namespace

ServedSocket::ServedSocket(const std::string& host, uint16_t port, int type) { fd_ = Bind(host, port, type, port_); }

ServedSocket::~ServedSocket() {
  stop_ = true;
  // Joined before the close, or the thread could poll a descriptor number already reused.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

// Call at most once: assigning over a running std::thread ends the program. After a failed bind it
// does nothing.
void ServedSocket::Serve(std::function<void(int fd)> handle) {
  if (fd_ < 0) return;
  thread_ = std::thread([this, handle = std::move(handle)] {
    while (WaitReadable(fd_, stop_)) handle(fd_);
  });
}

DnsResponder::DnsResponder(const std::string& host, uint16_t port, Answers answers)
    : host_(host), answers_(std::move(answers)), socket_(host, port, SOCK_DGRAM) {
  // answer may run from here until socket_ is destroyed, so the members it uses must outlive
  // socket_.
  socket_.Serve([this](int fd) { answer(fd); });
}

std::string DnsResponder::address() const {
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port());
  return host_ + ":" + std::to_string(port());
}

void DnsResponder::answer(int fd) {
  unsigned char buf[1500];
  sockaddr_storage from{};
  socklen_t fromLen = sizeof from;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n < 12) return;
  // Counted before the silent check, so unanswered queries show up too.
  ++queries_;
  if (answers_.silent) return;
  // The question: labels up to the zero byte, then type and class.
  size_t pos = 12;
  while (pos < static_cast<size_t>(n) && buf[pos] != 0) pos += buf[pos] + 1;
  // The zero byte, type and class take 5 bytes. For the name a.b, pos goes 12, 14, 16 and qEnd is
  // 21.
  if (pos + 5 > static_cast<size_t>(n)) return;
  size_t qEnd = pos + 5;
  uint16_t qtype = static_cast<uint16_t>(buf[pos + 1] << 8 | buf[pos + 2]);
  // Other types and unparsable addresses add nothing here, so a reply may hold zero answers.
  std::vector<std::string> rdatas;
  if (qtype == 1) {
    for (const auto& a : answers_.a) {
      in_addr addr{};
      if (inet_pton(AF_INET, a.c_str(), &addr) == 1) rdatas.emplace_back(reinterpret_cast<char*>(&addr), 4);
    }
  } else if (qtype == 28) {
    for (const auto& a : answers_.aaaa) {
      in6_addr addr{};
      if (inet_pton(AF_INET6, a.c_str(), &addr) == 1) rdatas.emplace_back(reinterpret_cast<char*>(&addr), 16);
    }
  }
  std::string reply(reinterpret_cast<char*>(buf), 2);  // same id
  Put16(reply, 0x8180);                                // response, recursion desired and available
  Put16(reply, 1);
  Put16(reply, static_cast<uint16_t>(rdatas.size()));
  Put16(reply, 0);
  Put16(reply, 0);
  reply.append(reinterpret_cast<char*>(buf + 12), qEnd - 12);
  for (const auto& rd : rdatas) {
    // The top two bits mark a pointer and the rest is offset 12, where the question's name starts.
    Put16(reply, 0xC00C);  // name: pointer to the question
    Put16(reply, qtype);
    Put16(reply, 1);
    Put16(reply, 0);
    Put16(reply, 60);  // TTL
    Put16(reply, static_cast<uint16_t>(rd.size()));
    reply += rd;
  }
  sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
}

TcpAcceptor::TcpAcceptor(const std::string& host, uint16_t port) : socket_(host, port, SOCK_STREAM) {
  socket_.Serve([this](int fd) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      ++accepted_;
      // Closed at once: a client sees its connection succeed and then end.
      close(c);
    }
  });
}

}  // namespace loopback

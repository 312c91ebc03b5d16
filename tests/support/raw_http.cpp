#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

int Connect(const std::string& host, int port) {
  sockaddr_storage ss{};
  socklen_t len;
  int family;
  if (host.find(':') != std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) return -1;
    len = sizeof a;
    family = AF_INET6;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return -1;
    len = sizeof a;
    family = AF_INET;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads into `out` until EOF/reset (true) or until `until` passes or `enough` says stop (false).
template <typename Enough>
bool ReadInto(int fd, std::string& out, Clock::time_point until, Enough enough) {
  char buf[16384];
  while (!enough(out)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
  return false;
}

// Length of the first whole answer in `data` (headers and Content-Length body), 0 when incomplete.
size_t AnswerLength(const std::string& data) {
  auto end = data.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  auto a = ParseAnswer(data.substr(0, end + 4));
  size_t body = 0;
  if (a && a->headers.contains("content-length")) body = std::stoul(a->headers["content-length"]);
  return data.size() >= end + 4 + body ? end + 4 + body : 0;
}

}  // namespace

std::optional<HttpAnswer> ParseAnswer(const std::string& data) {
  auto end = data.find("\r\n\r\n");
  if (end == std::string::npos || !data.starts_with("HTTP/1.")) return std::nullopt;
  HttpAnswer a;
  a.status = std::atoi(data.substr(9, 3).c_str());
  size_t pos = data.find("\r\n") + 2;
  while (pos < end) {
    size_t eol = data.find("\r\n", pos);
    std::string line = data.substr(pos, eol - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      a.headers[name] = value;
    }
    pos = eol + 2;
  }
  a.body = data.substr(end + 4);
  if (a.headers.contains("content-length")) a.body = a.body.substr(0, std::stoul(a.headers["content-length"]));
  return a;
}

RawReply RawExchange(const std::string& host, int port, const std::string& request, std::chrono::milliseconds limit) {
  RawConnection c(host, port);
  RawReply r;
  if (!c.ok()) return r;
  auto start = Clock::now();
  c.Send(request);
  r = c.ReadUntilClosed(limit);
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return r;
}

HttpAnswer Request(const std::string& host, int port, const std::string& method, const std::string& target,
                   std::chrono::milliseconds limit) {
  std::string hostHeader = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  auto r = RawExchange(host, port,
                       method + " " + target + " HTTP/1.1\r\nHost: " + hostHeader + ":" + std::to_string(port) +
                           "\r\nConnection: close\r\n\r\n",
                       limit);
  // A HEAD answer announces a length but carries no body.
  auto a = ParseAnswer(r.data);
  if (a && method == "HEAD") {
    auto end = r.data.find("\r\n\r\n");
    a->body = r.data.substr(end + 4);
  }
  return a.value_or(HttpAnswer{});
}

RawConnection::RawConnection(const std::string& host, int port) : fd_(Connect(host, port)) {}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(const std::string& bytes) { return fd_ >= 0 && SendAll(fd_, bytes); }

RawReply RawConnection::ReadUntilClosed(std::chrono::milliseconds limit) {
  RawReply r;
  r.connected = fd_ >= 0;
  if (fd_ < 0) return r;
  auto start = Clock::now();
  r.data = std::move(pending_);
  pending_.clear();
  r.peerClosed = ReadInto(fd_, r.data, start + limit, [](const std::string&) { return false; });
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return r;
}

std::optional<HttpAnswer> RawConnection::ReadAnswer(std::chrono::milliseconds limit) {
  if (fd_ < 0) return std::nullopt;
  ReadInto(fd_, pending_, Clock::now() + limit, [](const std::string& d) { return AnswerLength(d) > 0; });
  size_t n = AnswerLength(pending_);
  if (n == 0) return std::nullopt;
  auto a = ParseAnswer(pending_.substr(0, n));
  pending_.erase(0, n);
  return a;
}

}  // namespace testsupport

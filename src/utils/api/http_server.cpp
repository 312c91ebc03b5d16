#include "utils/api/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/hex.h"
#include "base/process.h"
#include "utils/slog/logger.h"

namespace utils::api {
namespace {

using Clock = std::chrono::steady_clock;

namespace http = boost::beast::http;

std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

// The methods a request may have; any other is refused with 400.
bool KnownMethod(std::string_view method) {
  static const std::set<std::string_view> kKnown{"GET",     "HEAD",  "POST",  "PUT", "DELETE",
                                                 "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return kKnown.contains(method);
}

// The longest request line, and the longest header line, a request may have (414 and 400 beyond).
constexpr size_t kMaxLineBytes = 8192;

// Milliseconds left until `deadline`, rounded up so a poll never wakes just before it; 0 once passed.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, 60'000));
}

// Waits until `fd` reports one of `events` (or a hang-up or error, which the next read or write
// turns into EOF or a failure). False when the deadline passes first.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int left = MillisLeft(deadline);
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, left);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// "127.0.0.1" for IPv4 clients even though they arrive on the IPv6 socket as ::ffff:127.0.0.1.
void AddressText(const sockaddr_storage& ss, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    port = ntohs(a.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    }
    port = ntohs(a.sin6_port);
  }
  ip = buf;
}

}  // namespace

// One connection: the bytes received and not yet parsed, and the time limits of the request being
// served rather than of each system call, so a client that trickles bytes still meets them.
class ConnStream {
 public:
  /// `onFirstByte` runs when the first byte of a request arrives.
  ConnStream(int fd, const ServerLimits& limits, std::function<void()> onFirstByte)
      : fd_(fd), limits_(limits), onFirstByte_(std::move(onFirstByte)) {}

  /// Starts the clock for the next request: its head and body must arrive within the read limit, its
  /// head also within the head limit from its first byte (which may already be here, sent behind
  /// the last request).
  void StartRequest() {
    readDeadline_ = Clock::now() + limits_.readTimeout;
    writeDeadline_.reset();
    inHead_ = true;
    headBytes_ = pending_.size();
    waiting_ = true;
    if (!pending_.empty()) FirstByte();
  }
  /// The request's headers are in: the answer must be written within the write limit from now.
  void HeadRead() {
    inHead_ = false;
    writeDeadline_ = Clock::now() + limits_.writeTimeout;
  }

  /// Received and not yet parsed; the parser takes from its front.
  std::string& Pending() { return pending_; }

  /// Receives more of the request into Pending(). False when the client has closed, the time is
  /// up, the connection broke, or the head has outgrown its bound: the request is lost either way.
  bool Fill() {
    if (inHead_ && headBytes_ >= limits_.maxHeaderBytes) return false;
    char buf[4096];
    for (;;) {
      if (!WaitFor(fd_, POLLIN, readDeadline())) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return false;
      }
      pending_.append(buf, static_cast<size_t>(n));
      if (inHead_) headBytes_ += static_cast<size_t>(n);
      if (waiting_) FirstByte();
      return true;
    }
  }

  /// Writes all of `data` within the write limit.
  bool WriteAll(std::string_view data) {
    auto deadline = writeDeadline();
    size_t done = 0;
    while (done < data.size()) {
      if (!WaitFor(fd_, POLLOUT, deadline)) return false;
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void RemoteAddress(std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) AddressText(ss, ip, port);
  }
  void LocalAddress(std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) AddressText(ss, ip, port);
  }

 private:
  void FirstByte() {
    waiting_ = false;
    headDeadline_ = std::min(readDeadline_, Clock::now() + limits_.headTimeout);
    onFirstByte_();
  }
  Clock::time_point readDeadline() const { return inHead_ && !waiting_ ? headDeadline_ : readDeadline_; }

  // Answers written before the headers were complete (400, 414) get the limit from their start.
  Clock::time_point writeDeadline() {
    if (!writeDeadline_) writeDeadline_ = Clock::now() + limits_.writeTimeout;
    return *writeDeadline_;
  }

  const int fd_;
  const ServerLimits& limits_;
  const std::function<void()> onFirstByte_;
  std::string pending_;
  bool waiting_ = true;  // no byte of the current request yet
  Clock::time_point readDeadline_ = Clock::now();
  Clock::time_point headDeadline_ = Clock::now();  // once the head's first byte is in
  std::optional<Clock::time_point> writeDeadline_;
  bool inHead_ = true;
  size_t headBytes_ = 0;
};

namespace {

// What is wrong with a head still coming in (`head` holds all of it so far): a request line over the
// bound (414), a header line over the bound or no request line at all (400); 0 when nothing is.
int RefusalOfHead(std::string_view head) {
  size_t end = head.find('\n');
  if (end == 0 || (end == 1 && head[0] == '\r')) return 400;  // a blank line where the request line belongs
  if ((end == std::string_view::npos ? head.size() : end) > kMaxLineBytes) return 414;
  while (end != std::string_view::npos) {
    size_t next = head.find('\n', end + 1);
    size_t len = (next == std::string_view::npos ? head.size() : next) - end - 1;
    if (len > kMaxLineBytes) return 400;
    end = next;
  }
  return 0;
}

// The request path as handlers see it: the target up to its query, percent escapes decoded.
std::string DecodePath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string path;
  path.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    int hi = -1, lo = -1;
    if (target[i] == '%' && i + 2 < target.size()) {
      hi = base::HexDigitValue(target[i + 1]);
      lo = base::HexDigitValue(target[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      path += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      path += target[i];
    }
  }
  return path;
}

// The status line and headers of an answer with a body of `bodySize` bytes. Headers come in
// the order of their names, ignoring letter case, as the request and answer types keep them.
std::string AnswerHead(int status, httplib::Headers headers, size_t bodySize, bool close, const ServerLimits& limits) {
  headers.erase("Content-Length");
  headers.emplace("Content-Length", std::to_string(bodySize));
  headers.erase("Connection");
  headers.erase("Keep-Alive");
  if (close) {
    headers.emplace("Connection", "close");
  } else {
    auto idle = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits.readTimeout).count());
    headers.emplace("Keep-Alive", "timeout=" + std::to_string(idle) + ", max=" + std::to_string(limits.maxRequestsPerConnection));
  }
  std::string reason(View(http::obsolete_reason(static_cast<http::status>(status))));
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  return head + "\r\n";
}

std::optional<uint16_t> ParsePort(const std::string& text) {
  unsigned value = 0;
  if (text.empty() || text.size() > 5) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// A listening socket on the wildcard address of `family`; for IPv6 it also takes IPv4 clients.
base::Result<int> OpenListener(int family, uint16_t port, const std::string& addr) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::FailWrap("listen tcp " + addr, base::Error::FromErrno(errno, "socket"));
  int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // rebinding while old connections linger
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    len = sizeof a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return base::FailWrap("listen tcp " + addr, base::Error::FromErrno(e, "bind"));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return base::FailWrap("listen tcp " + addr, base::Error::FromErrno(e, "listen"));
  }
  return fd;
}

// Accept failures that say nothing about the listening socket itself: a client gone before it was
// taken, or a shortage of descriptors or memory that passes. Serving goes on after a pause.
bool TemporaryAcceptError(int e) {
  switch (e) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EPERM: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

base::Error ServerClosedError() { return base::Error("http: Server closed").OfKind(kServerClosed); }

HttpServer::HttpServer(ServerLimits limits) : limits_(limits) {}

HttpServer::~HttpServer() {
  Close();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return active_ == 0; });
}

void HttpServer::Route(const std::string& path, RouteHandler handler) { routes_[path] = std::move(handler); }

base::Status HttpServer::Listen(const std::string& port) {
  const std::string addr = ":" + port;
  if (closed()) return base::Fail(ServerClosedError());
  if (listenFd_ >= 0) return base::Fail("listen tcp " + addr + ": already listening");
  auto number = ParsePort(port);
  if (!number) return base::Fail("listen tcp " + addr + ": invalid port");

  auto fd = OpenListener(AF_INET6, *number, addr);
  if (!fd && (fd.error().Errno() == EAFNOSUPPORT || fd.error().Errno() == EADDRNOTAVAIL)) {
    fd = OpenListener(AF_INET, *number, addr);  // a kernel without IPv6
  }
  if (!fd) return std::unexpected(fd.error());

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(*fd);
    return base::FailWrap("listen tcp " + addr, base::Error::FromErrno(e, "pipe"));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::string ip;
  int bound = 0;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) AddressText(ss, ip, bound);
  listenFd_ = *fd;
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];
  port_ = bound;
  return {};
}

void HttpServer::Serve(std::function<void(const base::Error&)> ended) {
  if (listenFd_ < 0 || acceptThread_.joinable()) return;
  ended_ = std::move(ended);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void HttpServer::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Shut down rather than close: the connection threads own their descriptors and close them,
    // so a number is never reused while someone still acts on it.
    for (const auto& [fd, conn] : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (wakeWrite_ >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wakeWrite_, &c, 1);
  }
  if (acceptThread_.joinable()) acceptThread_.join();  // the loop sees the wake-up at once
  for (int* fd : {&listenFd_, &wakeRead_, &wakeWrite_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool HttpServer::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t HttpServer::openConnections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

bool HttpServer::waitForSlot() {
  // A connection is idle for a moment between its accept (or its last answer) and its thread's
  // first read; only one idle for longer than that may go, so a client is never closed before it
  // has had the chance to speak. A head in progress gets a moment too: a real client's head comes
  // in one piece or a few close together.
  constexpr auto kMinIdle = std::chrono::milliseconds(500);
  constexpr auto kMinHead = std::chrono::milliseconds(100);
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return false;
    if (active_ < limits_.maxConnections) return true;
    if (evicting_ > 0) {
      cv_.wait(lock);  // the evicted connection's thread is on its way out
      continue;
    }
    // A real client sends its request right after connecting and sends it whole, so what sits idle
    // longest is a kept-alive client done for now or one that never speaks, and what has been
    // sending its head longest is one that trickles it. Idle ones go first.
    const auto now = Clock::now();
    auto victim = conns_.end();
    std::optional<Clock::time_point> nextChance;  // when a connection becomes eligible
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      const Conn& c = it->second;
      if (c.evicted || c.phase == Phase::kBusy) continue;
      const auto eligibleAt = c.since + (c.phase == Phase::kIdle ? kMinIdle : kMinHead);
      if (eligibleAt > now) {
        if (!nextChance || eligibleAt < *nextChance) nextChance = eligibleAt;
        continue;
      }
      if (victim == conns_.end()) {
        victim = it;
        continue;
      }
      const Conn& v = victim->second;
      const bool better = c.phase != v.phase ? c.phase == Phase::kIdle : c.since < v.since;
      if (better) victim = it;
    }
    if (victim != conns_.end()) {
      victim->second.evicted = true;
      ++evicting_;
      ::shutdown(victim->first, SHUT_RDWR);
    } else if (nextChance) {
      cv_.wait_until(lock, *nextChance);
    } else {
      cv_.wait(lock);  // every connection is handling a request: wait for one to end or go idle
    }
  }
}

void HttpServer::setPhase(int fd, Phase phase) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  it->second.phase = phase;
  it->second.since = Clock::now();
  // The accept loop may be waiting for a connection that can make room.
  if (phase != Phase::kBusy && active_ >= limits_.maxConnections) cv_.notify_all();
}

bool HttpServer::sleepUnlessClosed(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, delay, [this] { return closed_; });
}

void HttpServer::acceptLoop() {
  std::optional<base::Error> failure;
  std::chrono::milliseconds backoff{0};
  while (!failure && !closed()) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) failure = base::Error::FromErrno(errno, "poll");
      continue;
    }
    if (fds[1].revents != 0) continue;  // Close
    if (fds[0].revents & POLLNVAL) {
      failure = base::Error::FromErrno(EBADF, "accept tcp :" + std::to_string(port_));
      continue;
    }
    // A client is waiting: only now is it worth making room for it.
    if (!waitForSlot()) break;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EPROTO) continue;
      auto err = base::Error::Wrap("accept tcp :" + std::to_string(port_), base::Error::FromErrno(e, "accept4"));
      if (!TemporaryAcceptError(e)) {
        failure = err;
        continue;
      }
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      utils::slog::Debug("HTTP服务器接受连接失败，稍后重试", "error", err, "delay", backoff);
      sleepUnlessClosed(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    startConnection(fd);
  }
  // The listening socket goes with the loop, as it would if serving broke down on its own.
  ::close(listenFd_);
  listenFd_ = -1;
  if (ended_) ended_(closed() ? ServerClosedError() : *failure);
}

namespace {
struct ConnTask {
  std::function<void()> run;
};
void* RunConnTask(void* p) {
  std::unique_ptr<ConnTask> task(static_cast<ConnTask*>(p));
  task->run();
  return nullptr;
}
}  // namespace

void HttpServer::startConnection(int fd) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      ::close(fd);
      return;
    }
    conns_[fd] = Conn{.phase = Phase::kIdle, .since = Clock::now(), .evicted = false};
    ++active_;
  }
  auto task = std::make_unique<ConnTask>(ConnTask{[this, fd] { serveConnection(fd); }});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, limits_.threadStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, RunConnTask, task.get());
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    task.release();  // the thread owns it now
    return;
  }
  utils::slog::Debug("HTTP服务器无法为连接创建线程", "error", base::Error::FromErrno(rc, "pthread_create"));
  finishConnection(fd);
}

HttpServer::After HttpServer::serveRequest(ConnStream& strm, int fd, bool last) {
  strm.StartRequest();
  std::string& in = strm.Pending();
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits_.maxHeaderBytes, UINT32_MAX)));
  parser.body_limit(limits_.maxBodyBytes);
  parser.eager(true);
  // Answers a request that cannot be served; the position in the client's stream is unknown after it.
  auto refuse = [&](int status) {
    strm.WriteAll(AnswerHead(status, {}, 0, true, limits_));
    return After::kClose;
  };
  bool headDone = false;
  std::string head;   // the head so far, for its line bounds: the parser may have taken its front already
  size_t copied = 0;  // bytes at the front of `in` that are in `head`
  for (;;) {
    if (!in.empty()) {
      if (!headDone) {
        head.append(in, copied);
        copied = in.size();
        if (int status = RefusalOfHead(head)) return refuse(status);
      }
      boost::system::error_code ec;
      const size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
      in.erase(0, used);
      copied -= std::min(copied, used);
      if (!headDone && parser.is_header_done()) {
        headDone = true;
        strm.HeadRead();
        setPhase(fd, Phase::kBusy);
        const auto& request = parser.get();
        if (!KnownMethod(View(request.method_string())) || (request.version() != 10 && request.version() != 11)) {
          return refuse(400);
        }
        // A client that waits for leave to send its body (curl does for larger bodies) gets it at once.
        auto expect = request.find(http::field::expect);
        if ((!ec || ec == http::error::need_more) && !parser.is_done() && expect != request.end() &&
            boost::beast::iequals(expect->value(), "100-continue")) {
          strm.WriteAll("HTTP/1.1 100 Continue\r\n\r\n");
        }
      }
      if (ec == http::error::body_limit) return refuse(413);
      if (ec == http::error::header_limit) return After::kPeerGone;  // as if its bytes had never fitted
      if (ec && ec != http::error::need_more) return refuse(400);
      if (parser.is_done()) break;
    }
    if (!strm.Fill()) return After::kPeerGone;
  }

  auto& message = parser.get();
  httplib::Request req;
  req.method = std::string(View(message.method_string()));
  req.target = std::string(View(message.target()));
  req.path = DecodePath(View(message.target()));
  req.version = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : message) req.headers.emplace(std::string(View(field.name_string())), std::string(View(field.value())));
  req.body = std::move(message.body());
  strm.RemoteAddress(req.remote_addr, req.remote_port);
  strm.LocalAddress(req.local_addr, req.local_port);

  httplib::Response res;
  if (auto route = routes_.find(req.path); route == routes_.end()) {
    res.status = 404;
  } else {
    try {
      route->second(req, res);
    } catch (...) {
      // A handler that throws answers 500; the connection and the server go on.
      res = httplib::Response();
      res.status = 500;
    }
  }
  if (res.status == -1) res.status = 200;
  const bool close = last || !message.keep_alive() || closed();
  std::string answer = AnswerHead(res.status, res.headers, res.body.size(), close, limits_);
  if (req.method != "HEAD") answer += res.body;
  if (!strm.WriteAll(answer)) return After::kPeerGone;
  return close ? After::kClose : After::kNext;
}

void HttpServer::serveConnection(int fd) {
  ConnStream strm(fd, limits_, [this, fd] { setPhase(fd, Phase::kHead); });
  After after = After::kNext;
  try {
    for (size_t served = 1; after == After::kNext; ++served) {
      if (served > 1) setPhase(fd, Phase::kIdle);
      after = serveRequest(strm, fd, served >= limits_.maxRequestsPerConnection || closed());
    }
  } catch (...) {
    // Nothing here throws but allocation; a failure ends this connection, never the process.
    after = After::kPeerGone;
  }
  if (after == After::kClose && !closed()) {
    // Closing a socket with unread input makes the kernel send a reset, which can destroy the
    // answer just written before the client reads it. Half-close, then drain briefly.
    ::shutdown(fd, SHUT_WR);
    auto until = Clock::now() + std::chrono::milliseconds(500);
    char sink[4096];
    size_t drained = 0;
    while (drained < (size_t{64} << 10) && WaitFor(fd, POLLIN, until)) {
      ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
      if (n > 0) drained += static_cast<size_t>(n);
    }
  }
  finishConnection(fd);
}

void HttpServer::finishConnection(int fd) {
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(fd);
    if (it != conns_.end()) {
      if (it->second.evicted) --evicting_;
      conns_.erase(it);
    }
  }
  ::close(fd);
  bool last = false;
  {
    std::lock_guard lock(mu_);
    last = --active_ == 0;
    // Notified under the lock: the destructor may free this object the moment it sees active_ == 0.
    cv_.notify_all();
  }
  // A burst of connections is over: what their threads allocated goes back to the system, so the
  // agent returns to its idle size instead of keeping its peak for good.
  if (last) base::ReleaseFreeMemory();
}

}  // namespace utils::api

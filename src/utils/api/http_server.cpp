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
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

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
  static const std::set<std::string_view> kKnown{"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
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

// One connection: the bytes received and not yet parsed, what the request holds against the shared
// memory budget, and the time limits of the request being served rather than of each system call,
// so a client that trickles bytes still meets them.
class ConnStream {
 public:
  ConnStream(int fd, const ServerLimits& limits, MemoryBudget& budget) : fd_(fd), limits_(limits), budget_(budget) {}
  ~ConnStream() { budget_.Give(charged_); }
  ConnStream(const ConnStream&) = delete;
  ConnStream& operator=(const ConnStream&) = delete;

  /// Starts the clock for the next request, whose wait began at `waitingSince`: its head and body must
  /// arrive within the read limit from then, and within the head limit from its first byte (which
  /// may already be here, sent behind the last request).
  void StartRequest(Clock::time_point waitingSince) {
    readDeadline_ = waitingSince + limits_.readTimeout;
    writeDeadline_.reset();
    inHead_ = true;
    headBytes_ = pending_.size();
    waiting_ = true;
    overBudget_ = false;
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
  /// up, the connection broke, the head has outgrown its bound or the memory budget cannot take the
  /// bytes (OverBudget): the request is lost either way.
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
      const size_t size = pending_.size() + static_cast<size_t>(n);
      if (size > pending_.capacity()) {
        // The buffer's growth is charged before it happens, so the budget is never passed.
        const size_t capacity = std::max(size, 2 * pending_.capacity());
        if (!Charge(capacity + held_)) {
          overBudget_ = true;
          return false;
        }
        pending_.reserve(capacity);
        Charge(pending_.capacity() + held_, /*force=*/true);
      }
      pending_.append(buf, static_cast<size_t>(n));
      if (inHead_) headBytes_ += static_cast<size_t>(n);
      if (waiting_) FirstByte();
      return true;
    }
  }
  /// Whether the last Fill failed because the memory budget was spent.
  bool OverBudget() const { return overBudget_; }

  /// Charges the budget for what the request holds besides Pending(): its parsed head and body, or
  /// what they may grow to next. False, changing nothing, when the budget cannot take it.
  bool Hold(size_t bytes) {
    if (!Charge(pending_.capacity() + bytes)) return false;
    held_ = bytes;
    return true;
  }
  /// The request is over: a buffer grown by a large one shrinks back before the next.
  void EndRequest() {
    held_ = 0;
    if (pending_.capacity() > kKeptBufferBytes) pending_.shrink_to_fit();
    Charge(pending_.capacity(), /*force=*/true);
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

 private:
  static constexpr size_t kKeptBufferBytes = size_t{16} << 10;

  void FirstByte() {
    waiting_ = false;
    headDeadline_ = std::min(readDeadline_, Clock::now() + limits_.headTimeout);
  }
  // Once a request has begun, all of it, body included, must come within the head limit: a slot
  // is not held for a body that is announced and never sent.
  Clock::time_point readDeadline() const { return waiting_ ? readDeadline_ : headDeadline_; }

  // Answers written before the headers were complete (400, 414) get the limit from their start.
  Clock::time_point writeDeadline() {
    if (!writeDeadline_) writeDeadline_ = Clock::now() + limits_.writeTimeout;
    return *writeDeadline_;
  }

  // Brings this connection's charge to `bytes`; `force` for memory already taken, which must be
  // counted whatever is left.
  bool Charge(size_t bytes, bool force = false) {
    if (bytes > charged_) {
      if (force) {
        budget_.Add(bytes - charged_);
      } else if (!budget_.Take(bytes - charged_)) {
        return false;
      }
    } else {
      budget_.Give(charged_ - bytes);
    }
    charged_ = bytes;
    return true;
  }

  const int fd_;
  const ServerLimits& limits_;
  MemoryBudget& budget_;
  std::string pending_;
  size_t charged_ = 0;  // what this connection holds against the budget
  size_t held_ = 0;     // of which its parsed head and body (Hold)
  bool overBudget_ = false;
  bool waiting_ = true;  // no byte of the current request yet
  Clock::time_point readDeadline_ = Clock::now();
  Clock::time_point headDeadline_ = Clock::now();  // once the request's first byte is in
  std::optional<Clock::time_point> writeDeadline_;
  bool inHead_ = true;
  size_t headBytes_ = 0;
};

namespace {

// The bounds on each line of a request head as its bytes arrive, without keeping them: a request
// line over the bound (414), a header line over the bound or no request line at all (400).
class HeadLines {
 public:
  /// The refusal that the next bytes of the head earn; 0 while there is none.
  int Feed(std::string_view bytes) {
    for (;;) {
      const size_t eol = bytes.find('\n');
      const size_t len = eol == std::string_view::npos ? bytes.size() : eol;
      if (len > 0) lastByte_ = bytes[len - 1];
      line_ += len;
      if (line_ > kMaxLineBytes) return first_ ? 414 : 400;
      if (eol == std::string_view::npos) return 0;
      ++count_;
      // A blank line where the request line belongs.
      if (first_ && (line_ == 0 || (line_ == 1 && lastByte_ == '\r'))) return 400;
      first_ = false;
      line_ = 0;
      bytes.remove_prefix(eol + 1);
    }
  }
  /// Lines ended so far.
  size_t count() const { return count_; }

 private:
  size_t count_ = 0;
  bool first_ = true;  // in the request line
  size_t line_ = 0;    // bytes of the current line so far
  char lastByte_ = 0;
};

// The longest line of `bytes`, the last one counted even unfinished.
size_t LongestLine(std::string_view bytes) {
  size_t longest = 0;
  for (;;) {
    const size_t eol = bytes.find('\n');
    if (eol == std::string_view::npos) return std::max(longest, bytes.size());
    longest = std::max(longest, eol);
    bytes.remove_prefix(eol + 1);
  }
}

// Whether the request's transfer codings are ones we can read: none at all, or a list whose last
// is chunked, as the parser also took it. With any other last coding the body's end is unknown,
// and a reader taking the request as bodiless would read its body as the next request.
template <typename Request>
bool TransferCodingsReadable(const Request& request, bool parserChunked) {
  std::optional<std::string_view> last;
  for (const auto& field : request) {
    if (field.name() != http::field::transfer_encoding) continue;
    std::string_view value = View(field.value());
    last = std::string_view();
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view coding = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) last = coding;
    }
  }
  if (!last) return true;
  return parserChunked && boost::beast::iequals(boost::beast::string_view(last->data(), last->size()), "chunked");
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
std::string AnswerHead(int status, HttpHeaders headers, size_t bodySize, bool close, const ServerLimits& limits) {
  headers.erase("Content-Length");
  headers.emplace("Content-Length", std::to_string(bodySize));
  headers.erase("Connection");
  headers.erase("Keep-Alive");
  if (close) {
    headers.emplace("Connection", "close");
  } else {
    auto idle = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits.readTimeout).count());
    headers.emplace("Keep-Alive",
                    "timeout=" + std::to_string(idle) + ", max=" + std::to_string(limits.maxRequestsPerConnection));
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
// Where to listen: every address of a family, or one address. A numeric host only: the agent
// starts before any name service can be relied on, and a name could stand for several addresses.
struct ListenAddress {
  int family = AF_INET6;
  bool any = true;
  in_addr v4{};
  in6_addr v6{};
};

std::optional<ListenAddress> ParseListenHost(const std::string& host) {
  ListenAddress a;
  a.any = false;
  std::string bare =
      host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  if (::inet_pton(AF_INET, bare.c_str(), &a.v4) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, bare.c_str(), &a.v6) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

base::Result<int> OpenListener(const ListenAddress& where, uint16_t port, const std::string& addr) {
  const int family = where.family;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::FailWrap("listen tcp " + addr, base::Error::FromErrno(errno, "socket"));
  int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // rebinding while old connections linger
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    // Both families on the wildcard; one given IPv6 address is that address alone.
    if (where.any) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_addr = where.any ? in6addr_any : where.v6;
    a.sin6_port = htons(port);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = where.any ? htonl(INADDR_ANY) : where.v4.s_addr;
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
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
    case ETIMEDOUT: return true;
    default: return false;
  }
}

// Whether bytes, or the end of the stream, wait to be read on `fd` right now.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// What a connection without a thread has: bytes of a request (1), nothing yet (0), or its end or
// an error (-1).
int Peek(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return 1;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return -1;
}

// A request in progress may be cut to make room only after this long: a real client's request
// comes in one piece or a few close together.
constexpr auto kMinReceiving = std::chrono::milliseconds(100);
// Clients taken from the listening socket before the waiting connections are looked at again.
constexpr int kAcceptBatch = 64;
// What a parsed header field costs beyond its bytes, in the parser and again in the handler's copy.
constexpr size_t kFieldBytes = 128;

}  // namespace

bool MemoryBudget::Take(size_t n) {
  size_t used = used_.load();
  do {
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

void MemoryBudget::Give(size_t n) { used_.fetch_sub(n); }

void MemoryBudget::Add(size_t n) { used_.fetch_add(n); }

base::Error ServerClosedError() { return base::Error("http: Server closed").OfKind(kServerClosed); }

HttpServer::HttpServer(ServerLimits limits) : limits_(limits), budget_(limits.memoryBudgetBytes) {}

HttpServer::~HttpServer() {
  Close();
  base::MutexLock lock(mu_);
  lock.Wait(cv_, [this]() REQUIRES(mu_) { return active_ == 0; });
}

void HttpServer::Route(const std::string& path, RouteHandler handler) { routes_[path] = std::move(handler); }

base::Status HttpServer::Listen(const std::string& port, const std::string& host) {
  const std::string addr =
      (host.find(':') != std::string::npos && !host.starts_with('[') ? "[" + host + "]" : host) + ":" + port;
  if (closed()) return base::Fail(ServerClosedError());
  if (listenFd_ >= 0) return base::Fail("listen tcp " + addr + ": already listening");
  auto number = ParsePort(port);
  if (!number) return base::Fail("listen tcp " + addr + ": invalid port");
  ListenAddress where;
  if (!host.empty()) {
    auto parsed = ParseListenHost(host);
    if (!parsed) return base::Fail("listen tcp " + addr + ": not a numeric IP address");
    where = *parsed;
  }

  auto fd = OpenListener(where, *number, addr);
  if (!fd && where.any && (fd.error().Errno() == EAFNOSUPPORT || fd.error().Errno() == EADDRNOTAVAIL)) {
    where.family = AF_INET;
    fd = OpenListener(where, *number, addr);  // a kernel without IPv6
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
  if (listenFd_ < 0 || loopThread_.joinable()) return;
  ended_ = std::move(ended);
  loopThread_ = std::thread([this] { eventLoop(); });
}

void HttpServer::Close() {
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Shut down rather than close: connection threads own their descriptors and close them, and
    // the event loop closes the waiting ones, so a number is never reused while someone still acts
    // on it.
    for (const auto& [fd, conn] : conns_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (wakeWrite_ >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wakeWrite_, &c, 1);
  }
  if (loopThread_.joinable()) loopThread_.join();  // the loop sees the wake-up at once
  for (int* fd : {&listenFd_, &wakeRead_, &wakeWrite_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool HttpServer::closed() const {
  base::MutexLock lock(mu_);
  return closed_;
}

size_t HttpServer::openConnections() const {
  base::MutexLock lock(mu_);
  return conns_.size();
}

void HttpServer::wakeLocked() {
  // Once closed, Close owns the pipe and may have closed it.
  if (closed_ || wakeWrite_ < 0) return;
  char c = 1;
  [[maybe_unused]] auto n = ::write(wakeWrite_, &c, 1);  // a full pipe wakes the loop anyway
}

void HttpServer::dropWaitingLocked(int fd) {
  ::close(fd);
  conns_.erase(fd);
}

std::optional<HttpServer::Clock::time_point> HttpServer::roomAtLocked(Clock::time_point now) const {
  if (conns_.size() < limits_.maxConnections) return now;
  if (evicting_ > 0) return std::nullopt;  // the evicted connection's thread is on its way out
  std::optional<Clock::time_point> at;
  for (const auto& [fd, c] : conns_) {
    if (c.phase == Phase::kWaiting) return now;
    if (c.phase == Phase::kReceiving && !c.evicted) {
      const auto eligible = std::max(now, c.since + kMinReceiving);
      if (!at || eligible < *at) at = eligible;
    }
  }
  return at;
}

bool HttpServer::makeRoomLocked(Clock::time_point now, std::vector<int>& ready) {
  if (conns_.size() < limits_.maxConnections) return true;
  if (evicting_ > 0) return false;
  // What has waited longest is a kept-alive client done for now or one that never speaks: it goes
  // first, at once, as it costs its client nothing but a new connection. One that has just spoken
  // is not waiting any more.
  for (;;) {
    auto victim = conns_.end();
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (it->second.phase == Phase::kWaiting && (victim == conns_.end() || it->second.since < victim->second.since))
        victim = it;
    }
    if (victim == conns_.end()) break;
    if (Peek(victim->first) == 1) {
      victim->second.phase = Phase::kReceiving;
      victim->second.since = now;
      ready.push_back(victim->first);
      continue;
    }
    dropWaitingLocked(victim->first);
    return true;
  }
  // Then the one that has been receiving its request longest: it trickles it.
  auto victim = conns_.end();
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    const Conn& c = it->second;
    if (c.phase != Phase::kReceiving || c.evicted || c.since + kMinReceiving > now) continue;
    if (victim == conns_.end() || c.since < victim->second.since) victim = it;
  }
  if (victim != conns_.end() && std::find(ready.begin(), ready.end(), victim->first) == ready.end()) {
    victim->second.evicted = true;
    ++evicting_;
    ::shutdown(victim->first, SHUT_RDWR);
  }
  return false;
}

void HttpServer::setPhase(int fd, Phase phase) {
  base::MutexLock lock(mu_);
  auto it = conns_.find(fd);
  if (it == conns_.end()) return;
  it->second.phase = phase;
  it->second.since = Clock::now();
  // The event loop may be waiting for a connection that can make room.
  if (phase == Phase::kReceiving && conns_.size() >= limits_.maxConnections) wakeLocked();
}

void HttpServer::eventLoop() {
  std::optional<base::Error> failure;
  std::chrono::milliseconds backoff{0};
  Clock::time_point acceptAfter{};  // accepting pauses after a shortage of descriptors or memory
  std::vector<pollfd> fds;
  std::vector<int> ready;  // connections whose request has begun, to be given a thread
  while (!failure) {
    int timeout = -1;
    bool trim = false;
    {
      base::MutexLock lock(mu_);
      if (closed_) break;
      const auto now = Clock::now();
      fds.clear();
      fds.push_back({wakeRead_, POLLIN, 0});
      fds.push_back({-1, POLLIN, 0});  // the listening socket, while a new client can be taken
      std::optional<Clock::time_point> wakeAt;
      auto sooner = [&wakeAt](Clock::time_point t) {
        if (!wakeAt || t < *wakeAt) wakeAt = t;
      };
      for (auto it = conns_.begin(); it != conns_.end();) {
        const int fd = it->first;
        const Conn& c = it->second;
        ++it;
        if (c.phase != Phase::kWaiting) continue;
        // A waiting connection has the read limit for its next request.
        if (const auto deadline = c.since + limits_.readTimeout; deadline > now) {
          sooner(deadline);
          fds.push_back({fd, POLLIN, 0});
        } else {
          dropWaitingLocked(fd);
          trim = conns_.empty();
        }
      }
      if (now < acceptAfter) {
        sooner(acceptAfter);
      } else if (auto room = roomAtLocked(now); room && *room <= now) {
        fds[1].fd = listenFd_;
      } else if (room) {
        sooner(*room);
      }
      if (wakeAt) timeout = std::max(1, MillisLeft(*wakeAt));
    }
    // The last connection has gone: what its threads allocated goes back to the system, so the
    // agent returns to its idle size instead of keeping its peak for good.
    if (trim) base::ReleaseFreeMemory();
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno != EINTR) failure = base::Error::FromErrno(errno, "poll");
      continue;
    }
    if (fds[0].revents != 0) {
      char sink[256];
      while (::read(wakeRead_, sink, sizeof sink) > 0) {
      }
    }
    {
      base::MutexLock lock(mu_);
      if (closed_) break;
      const auto now = Clock::now();
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto it = conns_.find(fds[i].fd);
        if (it == conns_.end() || it->second.phase != Phase::kWaiting) continue;
        switch (Peek(fds[i].fd)) {
          case 1:
            it->second.phase = Phase::kReceiving;
            it->second.since = now;
            ready.push_back(fds[i].fd);
            break;
          case -1:
            dropWaitingLocked(fds[i].fd);  // the client left without a word
            break;
          default: break;
        }
      }
    }
    if (fds[1].fd >= 0 && (fds[1].revents & POLLNVAL)) {
      failure = base::Error::FromErrno(EBADF, "accept tcp :" + std::to_string(port_));
    } else if (fds[1].fd >= 0 && fds[1].revents != 0) {
      // Clients are taken as fast as they come: a waiting one costs a descriptor only, and each
      // makes room for itself.
      for (int i = 0; i < kAcceptBatch; ++i) {
        // Room is made only for a client that is there.
        if (i > 0 && !Readable(listenFd_)) break;
        {
          base::MutexLock lock(mu_);
          if (closed_ || !makeRoomLocked(Clock::now(), ready)) break;
        }
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          int e = errno;
          if (e == EAGAIN || e == EWOULDBLOCK) break;
          if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
          auto err = base::Error::Wrap("accept tcp :" + std::to_string(port_), base::Error::FromErrno(e, "accept4"));
          if (!TemporaryAcceptError(e)) {
            failure = err;
            break;
          }
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(backoff * 2, std::chrono::milliseconds(1000));
          utils::slog::Debug("HTTP服务器接受连接失败，稍后重试", "error", err, "delay", backoff);
          acceptAfter = Clock::now() + backoff;
          break;
        }
        backoff = std::chrono::milliseconds(0);
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        base::MutexLock lock(mu_);
        if (closed_) {
          ::close(fd);
          break;
        }
        const auto now = Clock::now();
        conns_[fd] = Conn{.phase = Phase::kWaiting, .since = now, .waitingSince = now};
      }
    }
    for (int fd : ready) startThread(fd);
    ready.clear();
  }
  {
    // Connections with a thread end on it; the waiting ones have nobody else.
    base::MutexLock lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      const int fd = it->first;
      const bool waiting = it->second.phase == Phase::kWaiting;
      ++it;
      if (waiting) dropWaitingLocked(fd);
    }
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

void HttpServer::startThread(int fd) {
  {
    base::MutexLock lock(mu_);
    if (closed_) {
      dropWaitingLocked(fd);  // no thread yet: the loop's to close
      return;
    }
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

HttpServer::After HttpServer::serveRequest(ConnStream& strm, int fd, bool last, Clock::time_point waitingSince) {
  strm.StartRequest(waitingSince);
  std::string& in = strm.Pending();
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits_.maxHeaderBytes, UINT32_MAX)));
  parser.body_limit(limits_.maxBodyBytes);
  // The parser stops after the head, so that the body it announces is charged before it is taken.
  parser.eager(false);
  // Answers a request that cannot be served; the position in the client's stream is unknown after it.
  auto refuse = [&](int status) {
    strm.WriteAll(AnswerHead(status, {}, 0, true, limits_));
    return After::kClose;
  };
  HeadLines lines;
  size_t scanned = 0;    // bytes at the front of `in` that `lines` has seen
  size_t headBytes = 0;  // bytes of the head the parser has taken
  size_t announced = 0;  // the body's length as the head gives it
  for (;;) {
    while (!in.empty() && !parser.is_done()) {
      const bool headWasDone = parser.is_header_done();
      if (!headWasDone) {
        if (int status = lines.Feed(std::string_view(in).substr(scanned))) return refuse(status);
        scanned = in.size();
        // Parsing the head makes it twice more: in the parser, and in the handler's copy.
        if (!strm.Hold(2 * (headBytes + in.size()) + lines.count() * kFieldBytes)) return refuse(503);
      } else {
        // What this step may add to the body is charged before it is taken.
        const auto& body = parser.get().body();
        const size_t grown = body.size() + in.size();
        size_t most = grown > body.capacity() ? std::max(grown, 2 * body.capacity()) : body.capacity();
        most = std::max(most, announced);  // the parser takes room for all of it at once
        if (!strm.Hold(2 * headBytes + lines.count() * kFieldBytes + most)) return refuse(503);
      }
      boost::system::error_code ec;
      const size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
      in.erase(0, used);
      scanned -= std::min(scanned, used);
      if (!headWasDone) headBytes += used;
      if (ec == http::error::body_limit) return refuse(413);
      if (ec == http::error::header_limit) return After::kPeerGone;  // as if its bytes had never fitted
      if (ec && ec != http::error::need_more) return refuse(400);
      if (!headWasDone && parser.is_header_done()) {
        strm.HeadRead();
        const auto& request = parser.get();
        if (!KnownMethod(View(request.method_string())) || (request.version() != 10 && request.version() != 11)) {
          return refuse(400);
        }
        if (!TransferCodingsReadable(request, parser.chunked())) return refuse(400);
        // A body of announced length is taken whole: it is charged at once.
        announced = parser.content_length().value_or(0);
        if (!strm.Hold(2 * headBytes + lines.count() * kFieldBytes + announced)) return refuse(503);
        parser.eager(true);
        // A client that waits for leave to send its body (curl does for larger bodies) gets it at once.
        auto expect = request.find(http::field::expect);
        if (!parser.is_done() && expect != request.end() && boost::beast::iequals(expect->value(), "100-continue")) {
          strm.WriteAll("HTTP/1.1 100 Continue\r\n\r\n");
        }
        continue;
      }
      if (ec == http::error::need_more || used == 0) break;
    }
    if (parser.is_done()) break;
    if (parser.is_header_done()) {
      // What the parser leaves unread past the head is a chunk-size line (with its extensions) or the
      // trailer: each line has the bound of a header line, and all of it with the body the body's.
      if (parser.get().body().size() + in.size() > limits_.maxBodyBytes) return refuse(413);
      if (LongestLine(in) > kMaxLineBytes) return refuse(400);
    }
    if (!strm.Fill()) return strm.OverBudget() ? refuse(503) : After::kPeerGone;
  }
  setPhase(fd, Phase::kBusy);

  auto& message = parser.get();
  HttpRequest req;
  req.method = std::string(View(message.method_string()));
  req.target = std::string(View(message.target()));
  req.path = DecodePath(View(message.target()));
  for (const auto& field : message)
    req.headers.emplace(std::string(View(field.name_string())), std::string(View(field.value())));
  req.body = std::move(message.body());
  strm.RemoteAddress(req.remoteAddr, req.remotePort);

  HttpResponse res;
  if (auto route = routes_.find(req.path); route == routes_.end()) {
    res.status = 404;
  } else {
    try {
      route->second(req, res);
    } catch (...) {
      // A handler that throws answers 500; the connection and the server go on.
      res = HttpResponse();
      res.status = 500;
    }
  }
  if (res.status == HttpResponse::kStatusUnset) res.status = 200;
  const bool close = last || !message.keep_alive() || closed();
  std::string answer = AnswerHead(res.status, res.headers, res.body.size(), close, limits_);
  if (req.method != "HEAD") answer += res.body;
  if (!strm.WriteAll(answer)) return After::kPeerGone;
  return close ? After::kClose : After::kNext;
}

void HttpServer::serveConnection(int fd) {
  size_t served = 0;
  Clock::time_point waitingSince;
  {
    base::MutexLock lock(mu_);
    const Conn& c = conns_.at(fd);
    served = c.served;
    waitingSince = c.waitingSince;
  }
  After after = After::kNext;
  bool handedBack = false;
  {
    ConnStream strm(fd, limits_, budget_);
    try {
      for (;;) {
        ++served;
        after = serveRequest(strm, fd, served >= limits_.maxRequestsPerConnection || closed(), waitingSince);
        strm.EndRequest();
        if (after != After::kNext) break;
        if (strm.Pending().empty() && !Readable(fd)) {
          // Waiting for the next request costs no thread.
          handedBack = handBack(fd, served);
          break;
        }
        waitingSince = Clock::now();  // the next request is here already
        setPhase(fd, Phase::kReceiving);
      }
    } catch (...) {
      // Nothing here throws but allocation; a failure ends this connection, never the process.
      after = After::kPeerGone;
    }
  }
  if (handedBack) {
    threadEnded();
    return;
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

bool HttpServer::handBack(int fd, size_t served) {
  base::MutexLock lock(mu_);
  if (closed_) return false;
  Conn& c = conns_.at(fd);
  c.phase = Phase::kWaiting;
  c.since = c.waitingSince = Clock::now();
  c.served = served;
  wakeLocked();
  return true;
}

void HttpServer::finishConnection(int fd) {
  {
    base::MutexLock lock(mu_);
    auto it = conns_.find(fd);
    if (it != conns_.end()) {
      if (it->second.evicted) --evicting_;
      conns_.erase(it);
    }
    wakeLocked();  // there is room now
  }
  ::close(fd);
  threadEnded();
}

void HttpServer::threadEnded() {
  bool trim = false;
  {
    base::MutexLock lock(mu_);
    trim = --active_ == 0 && conns_.empty();
    // Notified under the lock: the destructor may free this object the moment it sees active_ == 0.
    cv_.notify_all();
  }
  // A burst of connections is over: what their threads allocated goes back to the system, so the
  // agent returns to its idle size instead of keeping its peak for good.
  if (trim) base::ReleaseFreeMemory();
}

}  // namespace utils::api

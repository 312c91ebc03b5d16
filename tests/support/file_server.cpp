/*
 * Three servers run here, each with its own thread and a port the kernel picks. FileServer lets
 * httplib handle the protocol and looks replies up in a map under a mutex, so tests may add
 * replies while it runs. The other two accept raw connections one at a time, polling the listening
 * socket together with an eventfd that their destructors write to. BreakingFileServer plans each
 * answer under its mutex, sends it with the mutex released, and locks again to record the result.
 * In all three the port is known before the thread starts, so Url() works as soon as the
 * constructor returns.
 */
#include "support/file_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace testsupport {

const char* const kNotFoundPage =
    "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
    "<body><h1>Not Found</h1><p>The requested URL was not found on this server.</p></body></html>\n";

FileServer::FileServer() : server_(std::make_unique<httplib::Server>()) {
  // The pattern takes in paths that were not set up too, so those requests are counted and get the
  // page from this handler.
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    // Sharing ownership keeps the reply alive after the lock is released, even if Serve() replaces
    // the map entry during the transfer.
    std::shared_ptr<Reply> reply;
    {
      std::lock_guard lock(mu_);
      ++hits_[req.path];
      if (auto it = replies_.find(req.path); it != replies_.end()) reply = it->second;
    }
    if (!reply) {
      std::lock_guard lock(mu_);
      bodyBytes_[req.path] += std::string_view(kNotFoundPage).size();
      res.status = 404;
      res.set_content(kNotFoundPage, "text/html; charset=utf-8");
      return;
    }
    res.status = reply->status;
    for (const auto& [k, v] : reply->headers) res.set_header(k, v);
    if (!reply->midway) {
      {
        std::lock_guard lock(mu_);
        bodyBytes_[req.path] += reply->body.size();
      }
      res.set_content(reply->body, reply->contentType);
      return;
    }
    // httplib calls the provider repeatedly for one response, so the flag lives on the heap beside
    // it. Each request has its own flag, so midway runs at most once per request.
    auto called = std::make_shared<bool>(false);
    res.set_content_provider(
        reply->body.size(), reply->contentType,
        [this, path = req.path, reply, called](size_t offset, size_t length, httplib::DataSink& sink) {
          // The check happens only where a piece begins. With midwayAfter 20000 and pieces of
          // 16384 bytes, the offsets are 0, 16384 and 32768, so midway runs before the third
          // piece, after 32768 bytes.
          if (!*called && offset >= reply->midwayAfter) {
            *called = true;
            reply->midway();
          }
          // Small pieces make httplib come back for more, which gives midway a point inside the
          // transfer at which to run.
          size_t n = std::min<size_t>(length, 16 * 1024);
          {
            std::lock_guard lock(mu_);
            bodyBytes_[path] += n;
          }
          // A false result from the sink is passed on and ends the transfer.
          return sink.write(reply->body.data() + offset, n);
        });
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("FileServer: cannot bind 127.0.0.1");
  // listen_after_bind() blocks until the server stops, so it needs a thread of its own.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits up to 500 * 2 ms = 1 s for the accept loop; when the time runs out, construction still
  // succeeds.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FileServer::~FileServer() {
  // stop() makes listen_after_bind() return; without it the join would wait forever.
  server_->stop();
  thread_.join();
}

int FileServer::Hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

size_t FileServer::BodyBytes(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = bodyBytes_.find(path);
  return it == bodyBytes_.end() ? 0 : it->second;
}

void FileServer::Serve(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  // A new object replaces the old one instead of changing it, so a response already under way
  // keeps its body and headers.
  replies_[path] = std::make_shared<Reply>(std::move(reply));
}

void FileServer::Serve(const std::string& path, std::string body) {
  Reply r;
  r.body = std::move(body);
  Serve(path, std::move(r));
}

void FileServer::ServeGzip(const std::string& path, const std::string& plain) {
  Reply r;
  // The stored body is the compressed one, so BodyBytes() counts compressed bytes for this path.
  r.body = Gzip(plain);
  r.headers["Content-Encoding"] = "gzip";
  Serve(path, std::move(r));
}

void FileServer::Redirect(const std::string& from, const std::string& to) {
  Reply r;
  r.status = 302;
  r.headers["Location"] = Url(to);
  Serve(from, std::move(r));
}

std::string FileServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// ---- RawReplyServer ------------------------------------------------------------------------------

RawReplyServer::RawReplyServer(std::string reply, Then then) : reply_(std::move(reply)), then_(then) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0 here, which asks the kernel for a free port; getsockname then overwrites
  // addr with the port chosen.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 8) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("RawReplyServer: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Must exist before the thread starts, because Loop() polls it from its first round.
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Loop(); });
}

RawReplyServer::~RawReplyServer() {
  // An eventfd takes exactly 8 bytes; a nonzero count makes it readable and wakes the poll in
  // Loop().
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  // The descriptors are closed only after the join, since the loop thread uses them and appends to
  // held_.
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(listenFd_);
  ::close(stopFd_);
}

std::string RawReplyServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawReplyServer::Loop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before accepting, so shutdown wins over connections that are still waiting.
    if (fds[1].revents) return;
    int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Read the request head (a GET has no body), bounded by time so a quiet client cannot hang us.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{conn, POLLIN, 0};
      // The 5 seconds apply to each wait, not to the whole head. On time-out, error or end of
      // stream the reply is sent all the same.
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    size_t off = 0;
    while (off < reply_.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test process. send() may take only part of the data, hence the offset.
      ssize_t n = ::send(conn, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    // Closing would tell the client that the stream has ended; a held descriptor leaves it waiting
    // in silence.
    if (then_ == Then::kClose) ::close(conn);
    else held_.push_back(conn);
  }
}

// ---- BreakingFileServer --------------------------------------------------------------------------

namespace {

// The caller owns the returned descriptor and must close it.
int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// The value of header `name` in a request head, or "" (names compared without case).
std::string HeadValue(const std::string& head, const std::string& name) {
  size_t pos = 0;
  // Matching starts after a line break, so the request line is skipped and "Range" does not match
  // inside "If-Range". In "GET /f HTTP/1.1\r\nRange: bytes=5-\r\n" the name is found at 17 and the
  // value starts at 24, past the colon and the space.
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (head.size() >= pos + name.size() + 1 && ::strncasecmp(head.data() + pos, name.data(), name.size()) == 0 &&
        head[pos + name.size()] == ':') {
      size_t start = head.find_first_not_of(' ', pos + name.size() + 1);
      size_t end = head.find("\r\n", pos);
      return start < end ? head.substr(start, end - start) : "";
    }
  }
  return "";
}

// Repeats until all n bytes are accepted. On false, part of the data may already have gone out.
bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    data += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

BreakingFileServer::BreakingFileServer(Content content) : content_(std::move(content)) {
  listenFd_ = ListenLoopback(&port_);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Loop(); });
}

BreakingFileServer::~BreakingFileServer() {
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

// The setters may be called while the loop runs; an answer already being sent keeps the plan it
// made earlier.
void BreakingFileServer::BreakEvery(size_t n) {
  std::lock_guard lock(mu_);
  breakEvery_ = n;
}
void BreakingFileServer::BreakAt(std::vector<size_t> offsets) {
  std::lock_guard lock(mu_);
  breakAt_ = std::move(offsets);
}
void BreakingFileServer::HonourRanges(bool on) {
  std::lock_guard lock(mu_);
  ranges_ = on;
}
void BreakingFileServer::ChangeAfterBreak(Content next) {
  std::lock_guard lock(mu_);
  next_ = std::move(next);
}
void BreakingFileServer::CorruptContinuations() {
  std::lock_guard lock(mu_);
  corrupt_ = true;
}
std::string BreakingFileServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}
size_t BreakingFileServer::BytesSent() const {
  std::lock_guard lock(mu_);
  return sent_;
}
int BreakingFileServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}
int BreakingFileServer::Continuations() const {
  std::lock_guard lock(mu_);
  return continuations_;
}

void BreakingFileServer::Loop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // The answer is finished before the next accept, so answers never overlap and further clients
    // wait in the listen queue.
    Answer(conn, head);
    ::close(conn);
  }
}

void BreakingFileServer::Answer(int conn, const std::string& head) {
  std::unique_lock lock(mu_);
  ++requests_;
  const Content content = content_;  // a copy: the file may change at the break
  // The ETag takes precedence: when there is one, an If-Range carrying the date does not match.
  const std::string validator = content.etag.empty() ? content.lastModified : content.etag;
  size_t from = 0;
  const std::string range = HeadValue(head, "Range");
  const std::string ifRange = HeadValue(head, "If-Range");
  bool partial = false;
  // Only the open form "bytes=N-" is continued. For a 1000-byte body, "bytes=400-" gives from =
  // 400, Content-Length 600 and Content-Range 400-999/1000. A closed range, an If-Range that does
  // not match, or N at or past the end gets the whole file with 200.
  if (ranges_ && range.starts_with("bytes=") && range.ends_with("-") && (ifRange.empty() || ifRange == validator)) {
    from = std::stoull(range.substr(6));
    partial = from < content.body.size();
  }
  if (!partial) from = 0;
  if (partial) ++continuations_;
  std::string reply = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  reply += "Content-Type: application/octet-stream\r\nConnection: close\r\n";
  // Promises everything up to the end of the file even when a break is planned, so the client can
  // tell that the answer was cut short.
  reply += "Content-Length: " + std::to_string(content.body.size() - from) + "\r\n";
  if (partial) {
    reply += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(content.body.size() - 1) + "/" +
             std::to_string(content.body.size()) + "\r\n";
  }
  if (!content.etag.empty()) reply += "ETag: " + content.etag + "\r\n";
  if (!content.lastModified.empty()) reply += "Last-Modified: " + content.lastModified + "\r\n";
  reply += "Accept-Ranges: bytes\r\n\r\n";
  // Where this answer breaks off: the first break offset ahead of it, or after breakEvery_ bytes.
  size_t end = content.body.size();
  bool breaks = false;
  // Takes the first match in list order, not the smallest. With offsets {300, 700}, an answer from
  // 0 ends at 300 and one from 300 ends at 700, because an offset must lie strictly past the
  // start.
  if (auto it = std::ranges::find_if(breakAt_, [&](size_t o) { return o > from && o < end; }); it != breakAt_.end()) {
    end = *it;
    breakAt_.erase(it);
    breaks = true;
  }
  // The earlier of the two limits wins, and reaching the end exactly is no break. With 1000 bytes
  // and breakEvery_ 400, answers cover 0-399, 400-799 and then 800-999 without a break.
  if (breakEvery_ > 0 && from + breakEvery_ < end) {
    end = from + breakEvery_;
    breaks = true;
  }
  const bool corrupt = partial && corrupt_;
  // Sending can block on a slow client; holding the mutex meanwhile would block the setters and
  // counters as well.
  lock.unlock();

  size_t sent = 0;
  if (SendAll(conn, reply.data(), reply.size())) sent += reply.size();
  std::string chunk;
  for (size_t off = from; off < end;) {
    size_t n = std::min<size_t>(end - off, 64 * 1024);
    // Works on a copy of the piece, since the inversion below changes it in place and content is
    // const.
    chunk.assign(content.body, off, n);
    if (corrupt)
      for (char& c : chunk) c = static_cast<char>(~c);
    if (!SendAll(conn, chunk.data(), n)) break;
    sent += n;
    off += n;
  }
  // The total is updated before Loop() closes the connection, so a client that has seen the close
  // finds its bytes counted.
  lock.lock();
  sent_ += sent;
  // Swapped before the next connection is accepted, so the continuation request already meets the
  // new file. The reset makes the change happen once.
  if (breaks && next_) {
    content_ = std::move(*next_);
    next_.reset();
  }
}

// The port has to be read before the close, while the socket still holds the address the kernel
// gave it.
int UnusedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string Gzip(const std::string& plain) {
  z_stream zs{};
  // Window bits 15 plus 16 ask zlib for a gzip header and trailer instead of its own format.
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound() is an upper limit on the output, so a single deflate() call with Z_FINISH has
  // room to complete.
  std::string out(deflateBound(&zs, plain.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Thrown after deflateEnd(), so zlib's state is released on failure too.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace testsupport

#include "support/file_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <httplib.h>
#include <stdexcept>

namespace testsupport {

const char* const kNotFoundPage =
    "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
    "<body><h1>Not Found</h1><p>The requested URL was not found on this server.</p></body></html>\n";

FileServer::FileServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<Reply> reply;
    {
      std::lock_guard lock(mu_);
      ++hits_[req.path];
      if (auto it = replies_.find(req.path); it != replies_.end()) reply = it->second;
    }
    if (!reply) {
      res.status = 404;
      res.set_content(kNotFoundPage, "text/html; charset=utf-8");
      return;
    }
    res.status = reply->status;
    for (const auto& [k, v] : reply->headers) res.set_header(k, v);
    if (!reply->midway) {
      res.set_content(reply->body, reply->contentType);
      return;
    }
    auto called = std::make_shared<bool>(false);
    res.set_content_provider(reply->body.size(), reply->contentType,
                             [reply, called](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (!*called && offset >= reply->midwayAfter) {
                                 *called = true;
                                 reply->midway();
                               }
                               size_t n = std::min<size_t>(length, 16 * 1024);
                               return sink.write(reply->body.data() + offset, n);
                             });
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("FileServer: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FileServer::~FileServer() {
  server_->stop();
  thread_.join();
}

int FileServer::Hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void FileServer::Serve(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[path] = std::make_shared<Reply>(std::move(reply));
}

void FileServer::Serve(const std::string& path, std::string body) {
  Reply r;
  r.body = std::move(body);
  Serve(path, std::move(r));
}

void FileServer::ServeGzip(const std::string& path, const std::string& plain) {
  Reply r;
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
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 8) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("RawReplyServer: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Loop(); });
}

RawReplyServer::~RawReplyServer() {
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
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
    if (fds[1].revents) return;
    int conn = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Read the request head (a GET has no body), bounded by time so a quiet client cannot hang us.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    size_t off = 0;
    while (off < reply_.size()) {
      ssize_t n = ::send(conn, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (then_ == Then::kClose) ::close(conn);
    else held_.push_back(conn);
  }
}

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
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&zs, plain.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

}  // namespace testsupport

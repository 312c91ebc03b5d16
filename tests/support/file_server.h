// Loopback servers for download tests: an HTTP server with fixed replies, and a bare TCP server that
// sends the beginning of a reply and then breaks off (closes) or falls silent (holds the connection).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace testsupport {

/// The HTML page FileServer answers with status 404.
extern const char* const kNotFoundPage;

/// An HTTP/1.1 server on 127.0.0.1 with a free port, started by the constructor. Paths that were not
/// set up answer 404 with a small HTML page.
class FileServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/octet-stream";
    std::map<std::string, std::string> headers;
    /// Called once, on the server's thread, after at least `midwayAfter` bytes of the body went out
    /// and before the rest follows: lets a test look at the client's files during the transfer.
    std::function<void()> midway;
    size_t midwayAfter = 0;
  };

  FileServer();
  ~FileServer();
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  void Serve(const std::string& path, Reply reply);
  void Serve(const std::string& path, std::string body);
  /// Serves `plain` gzip-compressed, with "Content-Encoding: gzip".
  void ServeGzip(const std::string& path, const std::string& plain);
  /// Answers `from` with a 302 to `to` (a path on this server).
  void Redirect(const std::string& from, const std::string& to);

  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  /// How many requests for `path` arrived so far (answered or not).
  int Hits(const std::string& path) const;
  /// Body bytes handed out for `path` so far (the 404 page of a path not set up included).
  size_t BodyBytes(const std::string& path) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Reply>> replies_;  // guarded by mu_
  std::map<std::string, int> hits_;                        // guarded by mu_
  std::map<std::string, size_t> bodyBytes_;                // guarded by mu_
};

/// A TCP server on 127.0.0.1 that reads each request's head, sends `reply` (typically a status line,
/// headers promising more body than follows, and part of the body), and then closes the connection
/// (`Then::kClose`) or keeps it open without sending anything more until destruction (`Then::kHold`).
class RawReplyServer {
 public:
  enum class Then { kClose, kHold };
  RawReplyServer(std::string reply, Then then);
  ~RawReplyServer();
  RawReplyServer(const RawReplyServer&) = delete;
  RawReplyServer& operator=(const RawReplyServer&) = delete;

  std::string Url(const std::string& path) const;

 private:
  void Loop();

  std::string reply_;
  Then then_;
  int listenFd_ = -1;
  int stopFd_ = -1;  // eventfd that wakes the loop at destruction
  int port_ = 0;
  std::vector<int> held_;  // connections kept open; touched by the loop thread only
  std::thread thread_;
};

/// A TCP server on 127.0.0.1 that serves one file at every path, continues it on `Range: bytes=N-`
/// (honouring If-Range) and breaks connections off where a test says, to exercise downloads over a
/// link that keeps breaking. Connections are served one after the other and closed after each answer.
class BreakingFileServer {
 public:
  struct Content {
    std::string body;
    std::string etag;          // sent as ETag when not empty
    std::string lastModified;  // sent as Last-Modified when not empty
  };
  explicit BreakingFileServer(Content content);
  ~BreakingFileServer();
  BreakingFileServer(const BreakingFileServer&) = delete;
  BreakingFileServer& operator=(const BreakingFileServer&) = delete;

  /// Every answer breaks off after `n` body bytes (0: never).
  void BreakEvery(size_t n);
  /// Answers break off when they reach these offsets of the file, each offset once.
  void BreakAt(std::vector<size_t> offsets);
  /// False: range requests get the whole file with 200, as from a server without range support.
  void HonourRanges(bool on);
  /// The file becomes `next` right after the next break.
  void ChangeAfterBreak(Content next);
  /// Continuations (206 answers) carry wrong bytes: each byte sent is inverted.
  void CorruptContinuations();

  std::string Url(const std::string& path) const;
  /// Everything sent so far, heads included.
  size_t BytesSent() const;
  int Requests() const;
  /// Answers that were 206 continuations.
  int Continuations() const;

 private:
  void Loop();
  void Answer(int conn, const std::string& head);

  mutable std::mutex mu_;
  Content content_;              // guarded by mu_
  std::optional<Content> next_;  // guarded by mu_
  std::vector<size_t> breakAt_;  // guarded by mu_
  size_t breakEvery_ = 0;        // guarded by mu_
  bool ranges_ = true;           // guarded by mu_
  bool corrupt_ = false;         // guarded by mu_
  size_t sent_ = 0;              // guarded by mu_
  int requests_ = 0;             // guarded by mu_
  int continuations_ = 0;        // guarded by mu_
  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

/// A port on 127.0.0.1 where nothing listens (bound briefly and released).
int UnusedLoopbackPort();

/// A gzip stream of `plain`.
std::string Gzip(const std::string& plain);

}  // namespace testsupport

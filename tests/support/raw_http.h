// A deliberately plain HTTP client on raw sockets, for tests that must control every byte sent
// (odd methods, garbage, trickled headers) and see exactly what comes back, including nothing.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace testsupport {

/// What one exchange brought back.
struct RawReply {
  bool connected = false;
  std::string data;         // every byte received
  bool peerClosed = false;  // the server ended the connection (EOF or reset) before the time limit
  std::chrono::milliseconds elapsed{0};
};

/// Connects to `host` (an IPv4 or IPv6 literal) and `port`, sends `request`, then reads until the
/// server closes the connection or `limit` passes.
RawReply RawExchange(const std::string& host, int port, const std::string& request,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

/// A parsed answer.
struct HttpAnswer {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};
/// Parses the first answer in `data`; std::nullopt when there is none.
std::optional<HttpAnswer> ParseAnswer(const std::string& data);

/// `method` `target` HTTP/1.1 with "Connection: close", then the parsed answer (status 0 when none).
HttpAnswer Request(const std::string& host, int port, const std::string& method, const std::string& target,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

/// An open connection for tests that send in steps.
class RawConnection {
 public:
  RawConnection(const std::string& host, int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  /// False once the peer has gone (the send failed).
  bool Send(const std::string& bytes);
  /// Reads what arrives until the peer closes or `limit` passes.
  RawReply ReadUntilClosed(std::chrono::milliseconds limit);
  /// Reads until one whole answer (headers and Content-Length body) is in, or `limit` passes.
  std::optional<HttpAnswer> ReadAnswer(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace testsupport

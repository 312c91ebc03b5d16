// The HTTP server under the local API. This class owns the listening socket (one socket for every
// IPv4 and IPv6 address of the port), the accept loop, one thread per connection, the time limits
// and size bounds a hostile or broken client runs into, and closing everything at once. Boost.Beast's
// parser reads each request from the bytes the connection receives (header syntax, Content-Length
// and chunked bodies, the head and body bounds); what it leaves to us is ours here: the method and
// version check, the request- and header-line bounds, routing by exact path, and the answer's head.
// Handlers see cpp-httplib's Request and Response, plain values here.
//
// Why not cpp-httplib's server: its public interface never shows a connection's socket (accepted
// sockets go into its task queue as opaque jobs), so nothing can close a connection at Close or to
// make room, see the first byte of a request, or put a limit on a whole request rather than on each
// read; its thread pool has a fixed size, so one long update request per worker would starve
// /health. Only its protected members could serve a connection we own.
//
// Why not libmicrohttpd (0.9.75), although it gives a thread per connection and a dual-stack socket:
// it answers malformed requests itself, differently, and has no hook to change those answers. A
// head larger than its per-connection memory pool gets 431 (and as the pool also holds the parsed
// headers, it is no exact bound on the head), an unknown HTTP version gets 505, a request line
// without spaces is closed without an answer, and blank lines before a request line are skipped,
// so a client sending only those waits for the head limit instead of getting 400 at once. Its own
// time limit counts from the last byte received and no hook sees a request's first byte, so the
// whole-request and head limits would still need a watchdog of ours acting on its sockets.
//
// Thread safety: Route before Listen; Listen, Serve and Close from the owning thread. Connection
// threads and the accept loop only touch the state guarded by mu_.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace utils::api {

/// Bounds of the HTTP server. The defaults are the API's; tests shorten them.
struct ServerLimits {
  /// Reading one request, headers and body, counted from the moment the server starts waiting for
  /// it; on a kept-alive connection this is also how long an idle connection stays open.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(30);
  /// From the end of a request's headers to the end of its answer. A handler that runs longer still
  /// runs to its end, but its answer is not delivered.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
  /// Receiving a request head, from its first byte to the blank line that ends it (and never past
  /// the read limit). A real client sends its head at once; one that trickles it is cut off early.
  std::chrono::milliseconds headTimeout = std::chrono::seconds(5);
  /// Request line and headers together; a larger head ends the connection.
  size_t maxHeaderBytes = size_t{1} << 20;
  /// Request body kept in memory; a larger body is refused with 413.
  size_t maxBodyBytes = size_t{64} << 10;
  /// Connections served at once, each on a thread of its own. At the bound, a waiting client gets the
  /// place of the connection that has waited longest for its next request without sending a byte
  /// of it or, when there is none, of the one that has been sending its request head longest; only
  /// connections whose head is complete (a request being handled) are never cut. A flood of silent
  /// or trickling clients can thus neither exhaust threads or memory nor keep a real request out
  /// for long.
  size_t maxConnections = 128;
  /// Requests answered on one connection before it is closed.
  size_t maxRequestsPerConnection = 100;
  /// Stack of each connection thread: enough for a whole update run, small enough that the
  /// maximum number of threads fits a 32-bit address space with room to spare.
  size_t threadStackBytes = size_t{2} << 20;
};

/// The kind of the error with which serving ends after Close.
inline constexpr base::ErrorKind kServerClosed{"server_closed"};
/// "http: Server closed", of kind kServerClosed.
base::Error ServerClosedError();

class ConnStream;

class HttpServer final {
 public:
  using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit HttpServer(ServerLimits limits = {});
  /// Closes the server and waits for the connection threads still running (handlers included).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Sends every request for exactly `path` (percent escapes decoded, without the query) to
  /// `handler`, whatever its method. Other paths get 404 with an empty body.
  void Route(const std::string& path, RouteHandler handler);

  /// Opens the listening socket on every IPv4 and IPv6 address of `port` (decimal; "0" lets the
  /// system choose). Errors carry the errno of the failing call:
  /// "listen tcp :8596: bind: Address already in use". May be repeated after a failure.
  base::Status Listen(const std::string& port);

  /// Starts the accept loop on a thread of its own (after a successful Listen). `ended` runs on that
  /// thread when serving ends: with ServerClosedError() after Close, otherwise with the error that
  /// stopped the loop.
  void Serve(std::function<void(const base::Error&)> ended);

  /// Closes the listening socket and shuts every open connection down at once. Handlers still
  /// running go on to their end, but their answers are lost; Close does not wait for them.
  /// Idempotent; a closed server does not listen again.
  void Close();

  bool closed() const;
  /// The port Listen bound; 0 before.
  int port() const { return port_; }
  /// Connections open right now.
  size_t openConnections() const;

 private:
  void acceptLoop();
  /// Waits until a connection slot is free or the server is closed, making room by closing an idle
  /// connection when there is one; false when closed.
  bool waitForSlot();
  enum class Phase {
    kIdle,  // waiting for a request, no byte of it received
    kHead,  // receiving a request head
    kBusy,  // the head is complete: reading the body, handling, answering
  };
  /// Moves the connection on `fd` to `phase`, which starts now.
  void setPhase(int fd, Phase phase);
  /// Sleeps `delay` unless the server is closed first; false when closed.
  bool sleepUnlessClosed(std::chrono::milliseconds delay);
  void startConnection(int fd);
  void serveConnection(int fd);
  enum class After {
    kNext,      // answered; the next request may follow on the connection
    kClose,     // answered (or refused) and the connection ends; the client may still be sending
    kPeerGone,  // the client closed, broke off or ran out of time: nothing left to answer or read
  };
  /// Reads, routes and answers one request; `last` makes it the connection's last.
  After serveRequest(ConnStream& strm, int fd, bool last);
  void finishConnection(int fd);

  const ServerLimits limits_;
  std::map<std::string, RouteHandler> routes_;  // set before Listen, read-only afterwards

  // Owned by the thread that calls Listen/Serve/Close.
  int listenFd_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;  // a pipe that wakes the accept loop on Close
  int port_ = 0;
  std::thread acceptThread_;
  std::function<void(const base::Error&)> ended_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // signalled when closed_ is set or a connection ends
  bool closed_ = false;         // guarded by mu_
  struct Conn {
    Phase phase = Phase::kIdle;
    std::chrono::steady_clock::time_point since;  // when the phase began
    bool evicted = false;  // shut down to make room; its thread is on its way out
  };
  std::map<int, Conn> conns_;  // guarded by mu_: open connections by socket
  size_t active_ = 0;          // guarded by mu_: connection threads still running
  size_t evicting_ = 0;        // guarded by mu_: evicted connections whose threads still run
};

}  // namespace utils::api

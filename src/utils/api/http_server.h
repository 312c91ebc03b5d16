// The HTTP server under the local API. This class owns the listening socket (one socket for every
// IPv4 and IPv6 address of the port), an event loop that accepts connections and keeps the waiting
// ones, a thread for each connection while it has a request in progress, the time limits, size
// bounds and the memory budget a hostile or broken client runs into, and closing everything at
// once. Boost.Beast's parser reads each request from the bytes the connection receives (header
// syntax, Content-Length and chunked bodies, the head and body bounds); what it leaves to us is ours
// here: the method, version and transfer-coding checks, the bounds on each line and on what is
// buffered, routing by exact path, and the answer's head. Handlers see an HttpRequest and fill in
// an HttpResponse (http_message.h), plain values.
//
// A connection waiting for a request (new, or kept alive after an answer) costs a descriptor and
// an entry in the event loop's poll set, nothing else; it gets a thread only once bytes of a
// request arrive, and gives it back after the answer. So a crowd of silent clients can neither
// exhaust threads nor slow the accepting down: at the connection bound the one that has waited
// longest is closed at once to make room.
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
// threads and the event loop only touch the state guarded by mu_ and the budget.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "utils/api/http_message.h"

namespace utils::api {

/// Bounds of the HTTP server. The defaults are the API's; tests shorten them.
struct ServerLimits {
  /// Reading one request, headers and body, counted from the moment the server starts waiting for
  /// it; on a kept-alive connection this is also how long an idle connection stays open.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(30);
  /// From the end of a request's headers to the end of its answer. A handler that runs longer still
  /// runs to its end, but its answer is not delivered.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
  /// Receiving a whole request, head and body, from its first byte (and never past the read limit).
  /// A real client sends its request at once; one that trickles it, or announces a body that does
  /// not come, is cut off early.
  std::chrono::milliseconds headTimeout = std::chrono::seconds(5);
  /// Request line and headers together; a larger head ends the connection.
  size_t maxHeaderBytes = size_t{1} << 20;
  /// Request body kept in memory, and what a chunked request may have buffered beyond its head
  /// (chunk lines and trailer); more is refused with 413.
  size_t maxBodyBytes = size_t{64} << 10;
  /// Memory that requests in progress may hold together, every connection counted: heads as they
  /// arrive and in parsed form, and bodies. A request that would pass it is refused with 503.
  size_t memoryBudgetBytes = size_t{16} << 20;
  /// Connections open at once. A waiting one (no byte of its next request received) holds only its
  /// socket; one with a request in progress also a thread of its own. A new client is accepted at
  /// once: at the bound it takes the place of the connection that has waited longest for its next
  /// request or, when none is waiting, of the one that has been receiving its request longest;
  /// only connections whose request is complete (being handled) are never cut. A flood of silent
  /// or trickling clients can thus neither exhaust threads or memory nor keep a real request out.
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

/// Bytes that every connection's requests may hold together. Taking never passes the limit.
class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}
  /// Takes `n` bytes; false, taking nothing, when fewer are left.
  bool Take(size_t n);
  void Give(size_t n);
  /// Counts `n` bytes already taken from the system, past the limit if need be.
  void Add(size_t n);
  size_t used() const { return used_.load(); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

class HttpServer final {
 public:
  using RouteHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

  explicit HttpServer(ServerLimits limits = {});
  /// Closes the server and waits for the connection threads still running (handlers included).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  /// Sends every request for exactly `path` (percent escapes decoded, without the query) to
  /// `handler`, whatever its method. Other paths get 404 with an empty body.
  void Route(const std::string& path, RouteHandler handler);

  /// Opens the listening socket on every IPv4 and IPv6 address of `port` (decimal; "0" lets the
  /// system choose), or on the one numeric address `host` (IPv4 dotted or IPv6) when it is not
  /// empty. Errors carry the errno of the failing call:
  /// "listen tcp :8596: bind: Address already in use", "listen tcp 127.0.0.1:8596: ...".
  /// May be repeated after a failure.
  base::Status Listen(const std::string& port, const std::string& host = "");

  /// Starts the event loop on a thread of its own (after a successful Listen). `ended` runs on that
  /// thread when serving ends: with ServerClosedError() after Close, otherwise with the error that
  /// stopped the loop.
  void Serve(std::function<void(const base::Error&)> ended);

  /// Closes the listening socket and shuts every open connection down at once. Handlers still
  /// running go on to their end, but their answers are lost; Close does not wait for them.
  /// Idempotent; a closed server does not listen again.
  void Close() EXCLUDES(mu_);

  bool closed() const EXCLUDES(mu_);
  /// The port Listen bound; 0 before.
  int port() const { return port_; }
  /// Connections open right now, waiting ones included.
  size_t openConnections() const;
  /// Bytes the requests in progress hold against the memory budget.
  size_t bufferedBytes() const { return budget_.used(); }

 private:
  using Clock = std::chrono::steady_clock;

  /// Accepts connections, keeps the waiting ones, hands each one whose request begins to a thread
  /// of its own, and closes those that waited too long or must make room.
  void eventLoop() EXCLUDES(mu_);
  enum class Phase {
    kWaiting,    // no byte of its next request received; no thread
    kReceiving,  // on its thread, receiving a request (head or body)
    kBusy,       // on its thread, the request is complete: handling, answering
  };
  /// Makes room for one more connection, closing a waiting one or cutting one that has been receiving
  /// its request too long; true when there is room now. A waiting connection that turns out to have
  /// bytes already goes to `ready` instead.
  bool makeRoomLocked(Clock::time_point now, std::vector<int>& ready) REQUIRES(mu_);
  /// When making room may next succeed; nullopt when only a connection that ends can make it.
  std::optional<Clock::time_point> roomAtLocked(Clock::time_point now) const REQUIRES(mu_);
  /// Closes the connection on `fd`, which has no thread.
  void dropWaitingLocked(int fd) REQUIRES(mu_);
  /// Moves the connection on `fd` to `phase`, which starts now.
  void setPhase(int fd, Phase phase) EXCLUDES(mu_);
  /// Gives the connection a thread; its request has begun.
  void startThread(int fd) EXCLUDES(mu_);
  void serveConnection(int fd) EXCLUDES(mu_);
  enum class After {
    kNext,      // answered; the next request may follow on the connection
    kClose,     // answered (or refused) and the connection ends; the client may still be sending
    kPeerGone,  // the client closed, broke off or ran out of time: nothing left to answer or read
  };
  /// Reads, routes and answers one request whose wait began at `waitingSince`; `last` makes it the
  /// connection's last.
  After serveRequest(ConnStream& strm, int fd, bool last, Clock::time_point waitingSince);
  /// Returns a connection with nothing left to read to the event loop; false when the server is
  /// closed and the connection must end instead.
  bool handBack(int fd, size_t served) EXCLUDES(mu_);
  /// Closes the connection of the calling thread, which then ends.
  void finishConnection(int fd) EXCLUDES(mu_);
  void threadEnded() EXCLUDES(mu_);
  /// Wakes the event loop: its set of connections or their phases changed.
  void wakeLocked() REQUIRES(mu_);

  const ServerLimits limits_;
  std::map<std::string, RouteHandler> routes_;  // set before Listen, read-only afterwards
  MemoryBudget budget_;

  // Owned by the thread that calls Listen/Serve/Close.
  int listenFd_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;  // a pipe that wakes the event loop
  int port_ = 0;
  std::thread loopThread_;
  std::function<void(const base::Error&)> ended_;

  mutable base::Mutex mu_;
  std::condition_variable cv_;  // signalled when a connection thread ends
  bool closed_ GUARDED_BY(mu_) = false;
  struct Conn {
    Phase phase = Phase::kWaiting;
    Clock::time_point since;         // when the phase began
    Clock::time_point waitingSince;  // when its wait for the current request began
    size_t served = 0;               // requests answered on it
    bool evicted = false;            // shut down to make room; its thread is on its way out
  };
  std::map<int, Conn> conns_ GUARDED_BY(mu_);  // open connections by socket
  size_t active_ GUARDED_BY(mu_) = 0;          // connection threads still running
  size_t evicting_ GUARDED_BY(mu_) = 0;        // evicted connections whose threads still run
};

}  // namespace utils::api

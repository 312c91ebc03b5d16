// The local control API: a small HTTP server on the device's port (8596 unless configured) with three
// routes. GET "/api/update" fetches this device's manifest at once and applies it through the
// update handler; GET "/health" says that the server is serving; GET "/status" answers the agent's
// state as the status provider reports it.
//
// Lifecycle: New (routes and server set up, not listening) -> TryListen (listening, serving on a
// background thread; may be repeated after a failure) -> Stop (closed for good). Every request runs
// on a thread of its own, so a long update never holds up /health.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/mutex.h"
#include "config/flags.h"
#include "utils/api/http_message.h"
#include "utils/api/http_server.h"
#include "utils/api/status.h"
#include "utils/api/update_handler.h"
#include "utils/rconf/config.h"

namespace utils::api {

inline constexpr const char* kDefaultPort = "8596";

class Api {
 public:
  /// Stops the server and waits for requests still running (their handlers included).
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  /// Opens the listening socket on the port of every IPv4 and IPv6 address, or of the flags' API
  /// listening address alone when one is set, and serves on a background thread. A failure is logged
  /// (classifyListenError) and returned.
  base::Status TryListen();
  /// Closes the listening socket and every open connection at once. Requests in progress run to
  /// their end but their answers are lost; Stop does not wait for them.
  base::Status Stop();

  /// The listening address, if one is set (IPv6 in brackets), then ":" and the port text.
  const std::string& Addr() const { return addr_; }
  /// The port actually bound (differs from the text only for "0"); 0 before TryListen succeeds.
  int BoundPort() const { return server_->port(); }

  /// Sets where "/status" gets its answer and update runs report their outcome. Before TryListen
  /// only; without a provider "/status" answers 500.
  void SetStatusProvider(std::shared_ptr<StatusProvider> provider) { statusProvider_ = std::move(provider); }

  /// Waits for the update request run in flight, if any, and gives its outcome; nothing when no run
  /// is in flight. The function keeps what it needs alive by itself and may outlive the API: a
  /// synchronisation of another task shares a run in progress through it instead of starting one
  /// beside it.
  std::function<std::optional<base::Status>()> JoinRunInFlight() const;

  void handleUpdate(const HttpRequest& r, HttpResponse& w);
  void handleHealth(const HttpRequest& r, HttpResponse& w);
  void handleStatus(const HttpRequest& r, HttpResponse& w);

 private:
  friend std::unique_ptr<Api> New(base::Env& env, config::TsFlag& flags, std::string port,
                                  std::shared_ptr<UpdateHandler> updateHandler, ServerLimits limits);
  Api(base::Env& env, config::TsFlag& flags, std::string port, std::shared_ptr<UpdateHandler> updateHandler,
      ServerLimits limits);

  base::Env& env_;  // the manifest fetch of update requests
  // The manifest's address and the device's identity for update requests; the device id may be
  // filled in from the workspace "id" file by a request.
  config::TsFlag& flags_;

  // Declared before server_: request threads use it until the server's destructor has waited for them.
  std::shared_ptr<UpdateHandler> updateHandler_;    // may be null: updates then fail with 500
  std::shared_ptr<StatusProvider> statusProvider_;  // set before listening; may be null
  // Update requests that arrive while a run is in flight wait for it and answer with its outcome:
  // ten impatient clients cost one fetch and one run, not ten runs side by side.
  struct UpdateFlight;
  struct Flights;
  static std::shared_ptr<Flights> NewFlights();
  const std::shared_ptr<Flights> flights_;
  std::string port_;
  std::string addr_;
  std::unique_ptr<HttpServer> server_;
};

/// Makes the API for `port` (empty: "8596", with a warning). Does not listen yet and never fails.
/// `limits` exist for tests; the API's own are the defaults. `env` and `flags` must outlive the API.
std::unique_ptr<Api> New(base::Env& env, config::TsFlag& flags, std::string port,
                         std::shared_ptr<UpdateHandler> updateHandler, ServerLimits limits = {});

/// Logs a listening failure: a missing permission and a port in use get their own message and a
/// hint, anything else "监听端口失败".
void classifyListenError(const base::Error& err, const std::string& addr);

}  // namespace utils::api

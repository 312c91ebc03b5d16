// The development manifest server: answers the agent's manifest request from one directory and
// serves the binaries in it, checking the device token when a signing key is configured. Every
// request is answered from what the directory holds at that moment and logged on one line.
//
//   devserver::Server server({.dir = "/srv/apps", .port = 0});
//   if (auto st = server.Start(); !st) ...;   // serves on a thread of its own
//   ... server.BaseUrl() ...
//   server.Stop();
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/time.h"
#include "devserver/history.h"
#include "utils/rconf/entry_signature.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace devserver {

/// The manifest path the agent asks for.
inline constexpr const char* kDefaultManifestPath = "/api/v1/download/url";
inline constexpr const char* kDefaultManifestFile = "manifest.json";
inline constexpr int kDefaultPort = 8590;

struct ServerOptions {
  std::string dir{};                                // the directory served
  std::string manifestFile = kDefaultManifestFile;  // the manifest's file name inside dir
  std::string manifestPath = kDefaultManifestPath;  // URL path of the manifest request
  std::string host = "127.0.0.1";                   // listening address
  int port = kDefaultPort;                          // 0: a free port, see Server::port()
  std::string certFile{};                           // PEM certificate (chain); with keyFile: HTTPS
  std::string keyFile{};                            // PEM private key
  /// The key device tokens must be signed with; empty: tokens are not required (their claims are
  /// still logged, marked unverified).
  std::string signingKey{};
  /// Where clients reach this server ("https://apps.example:8443"); binary URLs are made absolute
  /// under it. Empty: the listening address, or each request's Host header when listening on a
  /// wildcard address.
  std::string baseUrl{};
  const base::Clock* clock = nullptr;  // token times; nullptr: the system clock
  /// Signs every entry on the fly as it is served (development of signed releases); nullptr: the
  /// entries go out as the manifest file has them.
  std::shared_ptr<const utils::rconf::EntrySigner> entrySigner{};
  /// Where served binaries are kept under their checksums, with patches between them (see
  /// history.h); empty: no history, no patches.
  std::string historyDir{};
  int historyKeep = kDefaultHistoryKeep;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Checks the options, binds and serves on a thread of its own. The error says what is wrong
  /// (options, certificate, address in use).
  base::Status Start();
  /// Stops accepting, finishes the requests in progress and joins. Idempotent.
  void Stop();

  /// The bound port (after Start).
  int port() const { return port_; }
  bool tls() const;
  /// "http://HOST:PORT" of the listening address (IPv6 in brackets).
  std::string ListenUrl() const;
  /// ListenUrl() followed by the manifest path.
  std::string ManifestUrl() const;

 private:
  void handleManifest(const httplib::Request& req, httplib::Response& res) const;
  void handleFile(const httplib::Request& req, httplib::Response& res) const;
  /// Answers `name` from `dir` (a release's binary or a patch).
  void serveFrom(const std::string& dir, const std::string& name, const httplib::Request& req,
                 httplib::Response& res) const;
  void handleOther(const httplib::Request& req, httplib::Response& res) const;
  /// The base of binary URLs for this request.
  std::string baseUrlFor(const httplib::Request& req) const;

  // Constant after Start.
  ServerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<History> history_;
  int port_ = 0;
  std::thread thread_;
};

/// True for addresses on this machine only: 127.0.0.0/8, ::1, "localhost".
bool IsLoopbackHost(const std::string& host);

}  // namespace devserver

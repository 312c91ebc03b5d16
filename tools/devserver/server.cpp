/*
 * Runs an HTTP or HTTPS listener on its own thread and sorts requests onto three kinds of handler:
 * manifest, files below a directory, and everything else. Start checks the options, registers the
 * routes, binds and then starts the thread, so a bad option or an occupied port is reported to the
 * caller. A manifest request passes the token check before BuildManifest runs, with the base URL
 * chosen per request. File and patch requests share serveFrom, which resolves the name, opens the
 * file and streams it. The handlers read the options and the history set up in Start, so these
 * must stay unchanged while the thread runs.
 */
#include "devserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "devserver/manifest_builder.h"
#include "devserver/token_verify.h"
#include "utils/slog/logger.h"

namespace devserver {
namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

// The library matches route patterns as regular expressions, so literal paths are escaped first.
// "/a.json" becomes "/a\.json"; unescaped, the dot would also match "/axjson".
std::string RegexEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(R"(\^$.|?*+()[]{})").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A server may listen on these addresses, but they name no particular machine, so a URL built from
// them would be of no use to a remote client.
bool IsWildcardHost(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

// A Host header worth putting into URLs: a name or address and an optional port, nothing else.
bool IsPlainHostHeader(std::string_view host) {
  if (host.empty()) return false;
  // Bytes are taken as unsigned because std::isalnum is undefined for negative values, which a
  // plain char can hold for non-ASCII input.
  for (unsigned char c : host) {
    if (!std::isalnum(c) && std::string_view(".-:[]").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

// What the device token told about the request.
struct TokenCheck {
  std::string state;  // "valid", "refused", "unverified" (no key configured), "none"
  utils::rconf::Claims claims;
  // Empty unless state is "refused". handleManifest decides by this text; state only goes to the
  // log.
  std::string refusal;  // why it was refused
};

// Without a key no request is refused, and a token that does not decode is still "unverified",
// just with empty claims. With a key, each failed check returns its own refusal text.
TokenCheck CheckToken(const httplib::Request& req, const std::string& key, const base::Clock& clock) {
  TokenCheck check;
  std::string auth = req.get_header_value("Authorization");
  std::optional<std::string> bearer;
  // The scheme is compared without regard to case. The optional keeps "not a bearer header" apart
  // from a bearer header with an empty token, which goes on to the parser and fails there.
  if (auth.size() >= 7 && strncasecmp(auth.c_str(), "Bearer ", 7) == 0) bearer = auth.substr(7);

  if (key.empty()) {
    check.state = "none";
    if (bearer) {
      check.state = "unverified";
      if (auto claims = DecodeTokenClaims(*bearer)) check.claims = std::move(*claims);
    }
    return check;
  }
  // Set before the checks so that each early return below already carries the right state; only a
  // verified token replaces it.
  check.state = "refused";
  if (auth.empty()) {
    check.refusal =
        "missing device token: the request has no \"Authorization: Bearer\" header "
        "(the agent sends one only when " +
        std::string(utils::rconf::kSigningKeyEnv) + " is set)";
    return check;
  }
  if (!bearer) {
    check.refusal = "missing device token: the Authorization header is not a bearer token";
    return check;
  }
  auto claims = VerifyToken(*bearer, key, clock);
  if (!claims) {
    check.refusal = "invalid device token: " + claims.error().Text();
    // The claims of a refused token still say which device asked.
    if (auto unverified = DecodeTokenClaims(*bearer)) check.claims = std::move(*unverified);
    return check;
  }
  check.state = "valid";
  check.claims = std::move(*claims);
  return check;
}

// A non-empty error decides the last field: the line then ends with the error, otherwise with the
// number of apps.
void LogManifestRequest(utils::slog::Level level, const httplib::Request& req, int status, const TokenCheck& token,
                        size_t apps, const std::string& error) {
  auto log = [&](auto&&... tail) {
    utils::slog::Log(level, "manifest request", "remote", req.remote_addr, "status", status, "architecture",
                     req.get_param_value("architecture"), "osType", req.get_param_value("osType"), "linuxKernelVersion",
                     req.get_param_value("linuxKernelVersion"), "deviceID", req.get_param_value("deviceID"), "token",
                     token.state, "device_id", token.claims.DeviceID, "device_sn", token.claims.DeviceSN, tail...);
  };
  if (error.empty()) log("apps", apps);
  else log("error", error);
}

// Closes the file when the last copy of the response's content provider goes away.
struct OpenFile {
  // Stays -1 when open fails, so the destructor has nothing to close.
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

Server::Server(ServerOptions options) : options_(std::move(options)) {}

// The thread and the route handlers use this object, and destroying a joinable std::thread ends
// the process, so the thread is joined before any member goes away.
Server::~Server() { Stop(); }

bool Server::tls() const { return !options_.certFile.empty(); }

std::string Server::ListenUrl() const {
  std::string host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return std::string(tls() ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
}

std::string Server::ManifestUrl() const { return ListenUrl() + options_.manifestPath; }

// A configured base wins, then the Host header on a wildcard address, then the listening address.
// A Host header with other characters, such as a slash or a space, is passed over because it would
// end up inside the manifest's URLs.
std::string Server::baseUrlFor(const httplib::Request& req) const {
  if (!options_.baseUrl.empty()) {
    std::string base = options_.baseUrl;
    while (base.ends_with('/')) base.pop_back();
    return base;
  }
  if (IsWildcardHost(options_.host)) {
    std::string host = req.get_header_value("Host");
    if (IsPlainHostHeader(host)) return std::string(tls() ? "https" : "http") + "://" + host;
  }
  return ListenUrl();
}

// A non-null server_ marks a started object, so the certificate and bind failures reset it and
// Start can be called again. Stop leaves it set, so an object that has served cannot be started a
// second time.
base::Status Server::Start() {
  if (server_) return base::Fail("server already started");
  if (options_.dir.empty()) return base::Fail("no directory to serve");
  if (!options_.manifestPath.starts_with('/'))
    return base::Fail("manifest path \"" + options_.manifestPath + "\" must begin with /");
  if (options_.manifestPath.starts_with(kFilesPrefix)) {
    return base::Fail("manifest path \"" + options_.manifestPath + "\" lies under " + std::string(kFilesPrefix) +
                      ", where the files are served");
  }
  // The two tests differ exactly when one of the files is given without the other.
  if (options_.certFile.empty() != options_.keyFile.empty())
    return base::Fail("HTTPS needs both a certificate and a key");

  if (tls()) {
    server_ = std::make_unique<httplib::SSLServer>(options_.certFile.c_str(), options_.keyFile.c_str());
    // The constructor reports a bad certificate or key through is_valid rather than by an
    // exception, so it has to be asked before the server is used.
    if (!server_->is_valid()) {
      server_.reset();
      return base::Fail("cannot load the certificate " + options_.certFile + " or the key " + options_.keyFile);
    }
  } else {
    server_ = std::make_unique<httplib::Server>();
  }

  // Routes are tried in the order of registration and the first match wins, so the specific ones
  // must precede the ".*" handlers below. HEAD requests are dispatched through the Get routes as
  // well.
  server_->Get(RegexEscape(options_.manifestPath), [this](const auto& req, auto& res) { handleManifest(req, res); });
  // The group captures what follows the prefix: "/files/bin/app" reaches handleFile with
  // matches[1] equal to "bin/app".
  server_->Get(RegexEscape(kFilesPrefix) + "(.+)", [this](const auto& req, auto& res) { handleFile(req, res); });
  // With no history directory history_ stays null, BuildManifest gets a null history, and patch
  // paths end in handleOther.
  if (!options_.historyDir.empty()) {
    history_ = std::make_unique<History>(options_.historyDir, options_.historyKeep);
    server_->Get(RegexEscape(kPatchesPrefix) + "(.+)",
                 [this](const auto& req, auto& res) { serveFrom(options_.historyDir, req.matches[1], req, res); });
  }
  auto other = [this](const httplib::Request& req, httplib::Response& res) { handleOther(req, res); };
  server_->Get(".*", other);
  server_->Post(".*", other);
  server_->Put(".*", other);
  server_->Patch(".*", other);
  server_->Delete(".*", other);
  server_->Options(".*", other);
  // Without the library's SO_REUSEPORT: a second server on a port in use must fail, not share it.
  server_->set_socket_options([](int sock) {
    // Lets a restarted server bind its port again while connections of the previous run are still
    // in TIME_WAIT.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Seconds and microseconds. The limits apply to a single wait on the socket, not to a whole
  // transfer, so a long download may take more than 30 seconds.
  server_->set_read_timeout(10, 0);
  server_->set_write_timeout(30, 0);

  // Cleared so that a non-zero value after a failed bind does not stem from some earlier call.
  errno = 0;
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
  } else {
    port_ = server_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    // Saved first, since destroying the server may overwrite errno.
    int err = errno;
    server_.reset();
    std::string where = options_.host + ":" + std::to_string(options_.port);
    if (err != 0) return base::FailWrap("cannot listen on " + where, base::Error::FromErrno(err));
    return base::Fail("cannot listen on " + where);
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Polls up to 500 times at 10 ms, about five seconds in all, so that the accept loop is normally
  // running when the caller connects or calls Stop.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return {};
}

void Server::Stop() {
  // Joinable only between a successful Start and the first Stop, which makes further calls
  // harmless. stop() must come before join(), which waits for the accept loop to return.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

void Server::handleManifest(const httplib::Request& req, httplib::Response& res) const {
  const base::Clock& clock = options_.clock ? *options_.clock : base::SystemClock();
  TokenCheck token = CheckToken(req, options_.signingKey, clock);
  // Settled before the directory is read, so a refused request costs no manifest build or hashing.
  if (!token.refusal.empty()) {
    res.status = 401;
    res.set_content(FailureEnvelope(401, token.refusal), kJsonType);
    LogManifestRequest(utils::slog::Level::Warn, req, res.status, token, 0, token.refusal);
    return;
  }
  auto built =
      BuildManifest(options_.dir, options_.manifestFile, baseUrlFor(req), options_.entrySigner.get(), history_.get());
  if (!built) {
    res.status = 500;
    res.set_content(FailureEnvelope(500, built.error().Text()), kJsonType);
    LogManifestRequest(utils::slog::Level::Error, req, res.status, token, 0, built.error().Text());
    return;
  }
  // Notes concern single entries; the request still succeeds with status 200.
  for (const std::string& note : built->notes) utils::slog::Warn("manifest note", "note", note);
  res.status = 200;
  res.set_content(SuccessEnvelope(*built), kJsonType);
  LogManifestRequest(utils::slog::Level::Info, req, res.status, token, built->appCount, "");
}

void Server::handleFile(const httplib::Request& req, httplib::Response& res) const {
  serveFrom(options_.dir, req.matches[1], req, res);
}

void Server::serveFrom(const std::string& dir, const std::string& name, const httplib::Request& req,
                       httplib::Response& res) const {
  // The client learns only the requested name; the reason, which may contain a local path, goes to
  // the log.
  auto notFound = [&](const std::string& why) {
    res.status = 404;
    res.set_content("not found: " + name + "\n", "text/plain; charset=utf-8");
    utils::slog::Warn("file request", "remote", req.remote_addr, "path", req.path, "status", res.status, "error", why);
  };
  // The name comes from the URL, so it is resolved and confirmed to lie below dir before anything
  // is opened.
  auto path = ResolveServedFile(dir, name);
  if (!path) return notFound(path.error().Text());
  // Shared because the content provider outlives this call and must be copyable. On an early
  // return the last reference goes here and closes the descriptor.
  auto file = std::make_shared<OpenFile>();
  file->fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (file->fd < 0 || ::fstat(file->fd, &st) != 0) return notFound(base::Error::FromErrno(errno, *path).Text());
  // Taken from the open descriptor, so length and content belong to the same file even if the path
  // is replaced meanwhile.
  size_t size = static_cast<size_t>(st.st_size);

  res.status = 200;
  if (size == 0) {
    res.set_content("", "application/octet-stream");
  } else {
    // Streamed in pieces, so a large binary never sits in memory; the length is known up front and
    // goes out as Content-Length. A file that shrinks meanwhile ends the connection early.
    res.set_content_provider(
        size, "application/octet-stream", [file](size_t offset, size_t length, httplib::DataSink& sink) {
          // Called repeatedly with a growing offset: 150000 bytes go out as 65536, 65536 and
          // 18928. pread takes the offset directly, so no file position has to be kept between
          // calls.
          char buf[64 * 1024];
          ssize_t n = ::pread(file->fd, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
          if (n <= 0) return false;
          return sink.write(buf, static_cast<size_t>(n));
        });
  }
  // Logged before the body is streamed, so "bytes" is the file's size, not the amount delivered.
  utils::slog::Info("file request", "remote", req.remote_addr, "path", req.path, "status", res.status, "bytes", size);
}

void Server::handleOther(const httplib::Request& req, httplib::Response& res) const {
  // GET and HEAD on this path were taken by the manifest route, so what arrives here used another
  // method. Other paths get 404 whatever the method, including a PUT below "/files/".
  if (req.path == options_.manifestPath) {
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content(FailureEnvelope(405, "method " + req.method + " is not allowed here; use GET"), kJsonType);
  } else {
    res.status = 404;
    res.set_content("not found: " + req.path + "\n", "text/plain; charset=utf-8");
  }
  utils::slog::Warn("request", "remote", req.remote_addr, "method", req.method, "path", req.path, "status", res.status);
}

}  // namespace devserver

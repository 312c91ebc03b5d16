// The local API fed raw bytes: one server per process on an ephemeral loopback port; each input is
// sent on a connection of its own, which is then half-closed. Whatever comes back is a sequence of
// HTTP/1.1 status lines with their answers, and afterwards the server still answers /health.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "base/http.h"
#include "config/flags.h"
#include "fuzz_common.h"
#include "utils/api/server.h"

namespace {

int g_port = 0;

int Connect() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  timeval tv{.tv_sec = 10, .tv_usec = 0};  // far beyond the server's own limits
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(g_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  FUZZ_CHECK(rc == 0);
  return fd;
}

// Sends `request`, half-closes, and reads until the server closes. A server that stops reading
// early may reset the connection; what arrived before that still counts.
std::string Exchange(std::string_view request) {
  int fd = Connect();
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;  // libFuzzer's timeout alarm
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;  // libFuzzer's timeout alarm
    if (n <= 0) {
      // A timeout here means the server kept a half-closed connection open past its read limit.
      if (n < 0 && errno != ECONNRESET) std::fprintf(stderr, "recv: %s\n", std::strerror(errno));
      FUZZ_CHECK(n == 0 || errno == ECONNRESET);
      break;
    }
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::unique_ptr<utils::api::Api> StartServer() {
  base::http::GlobalInit();
  fuzz::CheckLogLines();
  // Read by update requests for as long as the server lives: until the process ends.
  static config::TsFlag flags;
  // An update request fetches from here: a closed loopback port, refused at once.
  flags.Domain = "http://127.0.0.1:1";
  flags.UrlPath = config::kDefaultUrlPath;
  flags.Workspace = "/nonexistent/ws";
  flags.SetDeviceID("dev-1");
  utils::api::ServerLimits limits;
  limits.readTimeout = std::chrono::milliseconds(1000);
  limits.headTimeout = std::chrono::milliseconds(500);
  limits.writeTimeout = std::chrono::milliseconds(2000);
  auto server = utils::api::New(base::DefaultEnv(), flags, "0", nullptr, limits);
  FUZZ_CHECK(server->TryListen().has_value());
  g_port = server->BoundPort();
  FUZZ_CHECK(g_port > 0 && g_port != 8596 && g_port != 15353 && g_port != 18080);
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lives until the process ends: libFuzzer exits without unwinding.
  static const std::unique_ptr<utils::api::Api> server = StartServer();
  (void)server;

  const std::string reply = Exchange(fuzz::AsText(data, size));
  if (!reply.empty()) {
    FUZZ_CHECK(reply.starts_with("HTTP/1.1 ") && reply.size() >= 12);
    FUZZ_CHECK(reply[9] >= '1' && reply[9] <= '5' && std::isdigit(reply[10]) && std::isdigit(reply[11]));
  }

  const std::string health = Exchange("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  FUZZ_CHECK(health.starts_with("HTTP/1.1 200 "));
  FUZZ_CHECK(health.find("\"success\":true") != std::string::npos);
  return 0;
}

// Companion of bench/api_load.sh: everything the agent talks to during the API load run, on
// loopback only. Started as
//
//     api_bench serve DELAY_MS APPS APP_KIB
//
// it answers the agent's connectivity probe (the loopback targets of this build), serves a manifest
// of APPS enabled apps of APP_KIB KiB each after waiting DELAY_MS per manifest request (a slow
// manifest server), and serves the apps' files. It prints the manifest server's port on the first
// line, then one "appId sha256" line per app, and runs until it is terminated.
//
//     api_bench slowheads PORT CLIENTS SECONDS
//
// opens CLIENTS connections to 127.0.0.1:PORT that start a request head and send one more byte of
// it every 8 s, times GET /health every half second for SECONDS meanwhile, and prints one line:
// "asked N answered N first_ms N median_ms N max_ms N" (the first right after the clients connected).
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "loopback_probe.h"

namespace {

std::string Hex(const unsigned char* p, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

// "ip:port" of the first compiled-in resolver.
std::pair<std::string, uint16_t> Resolver() {
  std::string r(build_settings::kProbeResolvers[0]);
  auto colon = r.rfind(':');
  return {r.substr(0, colon), static_cast<uint16_t>(std::stoi(r.substr(colon + 1)))};
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int SlowHeads(int port, int clients, int seconds) {
  using Clock = std::chrono::steady_clock;
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) {
    int fd = ConnectLoopback(port);
    if (fd >= 0) {
      (void)::send(fd, "G", 1, MSG_NOSIGNAL);
      fds.push_back(fd);
    }
  }
  const std::string rest = "ET /health HTTP/1.1\r\n";
  size_t next = 0;
  auto nextByte = Clock::now() + std::chrono::seconds(8);
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(30);
  cli.set_read_timeout(30);
  std::vector<double> ms;
  double first = -1;
  int answered = 0;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    if (Clock::now() >= nextByte && next < rest.size()) {
      for (int fd : fds) (void)::send(fd, &rest[next], 1, MSG_NOSIGNAL);  // cut-off clients just fail
      ++next;
      nextByte += std::chrono::seconds(8);
    }
    auto t0 = Clock::now();
    auto res = cli.Get("/health");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (first < 0) first = ms.back();
    if (res && res->status == 200) ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  for (int fd : fds) ::close(fd);
  std::sort(ms.begin(), ms.end());
  std::printf("asked %zu answered %d first_ms %.1f median_ms %.1f max_ms %.1f\n", ms.size(), answered, first,
              ms.empty() ? 0.0 : ms[ms.size() / 2], ms.empty() ? 0.0 : ms.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "slowheads") {
    return SlowHeads(std::stoi(argv[2]), std::stoi(argv[3]), std::stoi(argv[4]));
  }
  if (argc != 5 || std::string(argv[1]) != "serve") {
    std::cerr << "usage: api_bench serve DELAY_MS APPS APP_KIB\n"
                 "       api_bench slowheads PORT CLIENTS SECONDS\n";
    return 2;
  }
  const auto delay = std::chrono::milliseconds(std::stoi(argv[2]));
  const int apps = std::stoi(argv[3]);
  const size_t appBytes = static_cast<size_t>(std::stoul(argv[4])) << 10;

  auto [resolverHost, resolverPort] = Resolver();
  loopback::DnsResponder dns(resolverHost, resolverPort, loopback::DnsResponder::Answers{});
  loopback::TcpAcceptor tcp("127.0.0.1", static_cast<uint16_t>(std::stoi(std::string(build_settings::kProbePort))));
  if (!dns.ok() || !tcp.ok()) {
    std::cerr << "the loopback probe targets could not be bound\n";
    return 1;
  }

  std::mt19937_64 rng(42);
  std::vector<std::string> files(static_cast<size_t>(apps));
  for (auto& f : files) {
    f.resize(appBytes);
    for (auto& c : f) c = static_cast<char>(rng());
  }

  httplib::Server srv;
  // Enough workers that the 20 concurrent fetches all wait out the delay at once.
  srv.new_task_queue = [] { return new httplib::ThreadPool(64); };
  int port = srv.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  std::string manifest = R"({"apps":[)";
  for (int i = 0; i < apps; ++i) {
    if (i > 0) manifest += ",";
    manifest += R"({"appId":"bench-app-)" + std::to_string(i) + R"(","status":true,"version":"1.0.0","binaryUrl":")" +
                base + "/files/" + std::to_string(i) + R"(","checksumSha256":")" +
                Sha256Hex(files[static_cast<size_t>(i)]) + R"("})";
  }
  manifest += "]}";
  const std::string reply = R"({"code":200,"message":"ok","success":true,"data":{"id":1,"url":)" + manifest + "}}";

  srv.Get("/api/v1/download/url", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(delay);
    res.set_content(reply, "application/json");
  });
  srv.Get(R"(/files/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    size_t i = std::stoul(req.matches[1]);
    if (i >= files.size()) {
      res.status = 404;
      return;
    }
    res.set_content(files[i], "application/octet-stream");
  });
  std::thread server([&] { srv.listen_after_bind(); });

  std::cout << port << "\n";
  for (int i = 0; i < apps; ++i)
    std::cout << "bench-app-" << i << " " << Sha256Hex(files[static_cast<size_t>(i)]) << "\n";
  std::cout.flush();

  server.join();  // until SIGTERM ends the process
  return 0;
}

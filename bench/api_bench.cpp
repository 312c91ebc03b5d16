// Companion of bench/api_load.sh: everything the agent talks to during the API load run, on
// loopback only. Started as
//
//     api_bench serve DELAY_MS APPS APP_KIB
//
// it answers the agent's connectivity probe (the loopback targets of this build), serves a manifest
// of APPS enabled apps of APP_KIB KiB each after waiting DELAY_MS per manifest request (a slow
// manifest server), and serves the apps' files. It prints the manifest server's port on the first
// line, then one "appId sha256" line per app, and runs until it is terminated.
#include <httplib.h>
#include <openssl/evp.h>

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::string(argv[1]) != "serve") {
    std::cerr << "usage: api_bench serve DELAY_MS APPS APP_KIB\n";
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
                base + "/files/" + std::to_string(i) + R"(","checksumSha256":")" + Sha256Hex(files[static_cast<size_t>(i)]) +
                R"("})";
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
  for (int i = 0; i < apps; ++i) std::cout << "bench-app-" << i << " " << Sha256Hex(files[static_cast<size_t>(i)]) << "\n";
  std::cout.flush();

  server.join();  // until SIGTERM ends the process
  return 0;
}

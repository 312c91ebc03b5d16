// Companion of bench/large_manifest.sh: the peers of the agent for the large-manifest run, on
// loopback only. Started as
//
//     manifest_bench serve ENTRIES
//
// it answers the agent's connectivity probe (the loopback targets of this build) and serves a
// manifest of ENTRIES enabled apps whose checksums are not hexadecimal, so that every entry fails
// the same way without a download: the run is all manifest handling and logging. GET /count tells
// how many manifest requests arrived. It prints the server's port and the reply's size in bytes on
// the first line, and runs until it is terminated.
#include <httplib.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>

#include "build_settings.h"
#include "loopback_probe.h"

namespace {

std::pair<std::string, uint16_t> Resolver() {
  std::string r(build_settings::kProbeResolvers[0]);
  auto colon = r.rfind(':');
  return {r.substr(0, colon), static_cast<uint16_t>(std::stoi(r.substr(colon + 1)))};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "serve") {
    std::cerr << "usage: manifest_bench serve ENTRIES\n";
    return 2;
  }
  const int entries = std::stoi(argv[2]);

  auto [resolverHost, resolverPort] = Resolver();
  loopback::DnsResponder dns(resolverHost, resolverPort, loopback::DnsResponder::Answers{});
  loopback::TcpAcceptor tcp("127.0.0.1", static_cast<uint16_t>(std::stoi(std::string(build_settings::kProbePort))));
  if (!dns.ok() || !tcp.ok()) {
    std::cerr << "the loopback probe targets could not be bound\n";
    return 1;
  }

  httplib::Server srv;
  srv.new_task_queue = [] { return new httplib::ThreadPool(32); };
  int port = srv.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  std::string manifest = R"({"apps":[)";
  for (int i = 0; i < entries; ++i) {
    if (i > 0) manifest += ",";
    manifest += R"({"appId":"bench-app-)" + std::to_string(i) + R"(","status":true,"version":"1.0.0","binaryUrl":")" +
                base + "/files/" + std::to_string(i) + R"(","checksumSha256":"not-a-checksum"})";
  }
  manifest += "]}";
  const std::string reply = R"({"code":200,"message":"ok","success":true,"data":{"id":1,"url":)" + manifest + "}}";

  std::atomic<int> requests{0};
  srv.Get("/api/v1/download/url", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content(reply, "application/json");
  });
  srv.Get("/count", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::to_string(requests.load()), "text/plain");
  });
  std::thread server([&] { srv.listen_after_bind(); });

  std::cout << port << " " << reply.size() << std::endl;
  server.join();  // until SIGTERM ends the process
  return 0;
}

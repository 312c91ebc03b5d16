// tovra-devserver: a manifest server for development, demos and integration work. It publishes one
// directory (a manifest file and the binaries it names) to tovra agents, the way a real manifest
// server answers them, and logs every request with the device's identity.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/options.h"
#include "build_settings.h"
#include "devserver/manifest_builder.h"
#include "devserver/server.h"
#include "loopback_probe.h"
#include "utils/rconf/jwt.h"

namespace {

constexpr const char* kIntro = R"(tovra-devserver: a development manifest server for tovra agents.

It serves one directory: a manifest file (the manifest object: "apps" and other groups of app
entries) and the binaries it names. A "binaryUrl" without a scheme is a file name relative to the
directory: it is published as an absolute URL on this server, and a missing "checksumSha256" is
filled in from the file. The directory is read again on every request, so it can be edited while
agents run. Binaries are served under /files/ without a token.

When TOVRA_SIGNING_KEY is set in the environment, every manifest request must carry a device token
signed with it (Authorization: Bearer ...); a missing, expired or badly signed token is refused with
"success": false and the reason. Agents must be started with the same TOVRA_SIGNING_KEY.

With -sign-key and -sign-key-id every entry is signed on the fly with that Ed25519 private key, for
agents that trust its public key (-trust-dir). -sign FILE signs every entry of a manifest file
instead, writes the signed manifest to standard output and exits: what a release pipeline runs.

Example:
  tovra-devserver -dir ./apps                  # http://127.0.0.1:8590/api/v1/download/url
  tovra -domain http://127.0.0.1:8590 ...      # the agent appends the manifest path itself
  tovra-devserver -sign manifest.json -sign-key release.key -sign-key-id release-2026 > signed.json

)";

struct ProbeTargets {
  std::vector<std::unique_ptr<loopback::DnsResponder>> dns;
  std::unique_ptr<loopback::TcpAcceptor> tcp;
  std::string description;
};

// Stands in for the connectivity probe's targets compiled into this build, which a test or demo
// build points at loopback. A build whose targets are elsewhere is refused: nothing here may
// pretend to be a public address.
base::Result<ProbeTargets> StartProbeTargets() {
  ProbeTargets targets;
  // A set drops repeated resolvers; binding the same UDP address a second time would fail and be
  // reported as in use.
  std::set<std::string> resolvers(build_settings::kProbeResolvers.begin(), build_settings::kProbeResolvers.end());
  for (const std::string& resolver : resolvers) {
    size_t colon = resolver.rfind(':');
    std::string host = resolver.substr(0, colon);
    int port = 0;
    std::from_chars(resolver.data() + colon + 1, resolver.data() + resolver.size(), port);
    if (colon == std::string::npos || !devserver::IsLoopbackHost(host) || port <= 0 || port > 65535) {
      return base::Fail("this build's probe resolver " + resolver +
                        " is not a loopback address; configure the build with -C cmake/loopback.cmake to use -probe");
    }
    auto dns =
        std::make_unique<loopback::DnsResponder>(host, static_cast<uint16_t>(port), loopback::DnsResponder::Answers{});
    // Returning early destroys `targets`, which stops the responders started so far.
    if (!dns->ok()) return base::Fail("cannot serve the probe's DNS resolver on UDP " + resolver + " (in use?)");
    targets.description += "DNS " + dns->address() + ", ";
    targets.dns.push_back(std::move(dns));
  }
  int tcpPort = 0;
  std::string_view portText = build_settings::kProbePort;
  std::from_chars(portText.data(), portText.data() + portText.size(), tcpPort);
  if (tcpPort <= 0 || tcpPort > 65535)
    return base::Fail("this build's probe port \"" + std::string(portText) + "\" is not a port");
  // The responder answers every name with 127.0.0.1, so that is where the probe connects.
  targets.tcp = std::make_unique<loopback::TcpAcceptor>("127.0.0.1", static_cast<uint16_t>(tcpPort));
  if (!targets.tcp->ok())
    return base::Fail("cannot serve the probe's TCP port 127.0.0.1:" + std::to_string(tcpPort) + " (in use?)");
  targets.description += "TCP 127.0.0.1:" + std::to_string(tcpPort);
  return targets;
}

// For failures at run time, which exit with status 1; wrong arguments make main return 2 after
// printing the usage text.
int Fatal(const std::string& message) {
  std::cerr << "tovra-devserver: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  base::OptionSet opts("tovra-devserver");
  opts.AddText("dir", "", "directory to serve: the manifest file and the binaries (required)");
  opts.AddText("manifest", devserver::kDefaultManifestFile, "manifest file name inside -dir");
  opts.AddText("path", devserver::kDefaultManifestPath, "URL path of the manifest request");
  opts.AddText("host", "127.0.0.1",
               "address to listen on; anything but loopback makes the server reachable from other machines");
  opts.AddText("port", std::to_string(devserver::kDefaultPort), "port to listen on (0: any free port)");
  opts.AddText("cert", "", "PEM certificate (chain) file: serve HTTPS (needs -key)");
  opts.AddText("key", "", "PEM private key file for -cert");
  opts.AddText("base-url", "",
               "URL under which agents reach this server, for the binary URLs (default: the listening address)");
  opts.AddText("history", "",
               "directory that keeps every served binary under its checksum and patches between them; empty: none");
  opts.AddText("history-keep", std::to_string(devserver::kDefaultHistoryKeep),
               "releases kept per binary in -history, the current one included");
  opts.AddSwitch("probe", false, "also serve this build's loopback connectivity-probe targets (test and demo builds)");
  opts.AddText("sign-key", "", "Ed25519 private key (PEM) that signs every manifest entry (needs -sign-key-id)");
  opts.AddText("sign-key-id", "", "key id of -sign-key, the name of its public key file on devices without .pem");
  opts.AddText("sign", "", "sign every entry of this manifest file, write it to standard output and exit");

  if (std::optional<int> end = opts.ParseProgramArguments(argc, argv, std::cout, kIntro)) return *end;
  if (!opts.Rest().empty()) {
    std::cerr << "unexpected argument: " << opts.Rest().front() << "\n" << opts.Usage();
    return 2;
  }
  std::shared_ptr<const utils::rconf::EntrySigner> signer;
  // Any of the three flags requires both the key file and its id, so the -sign branch below can
  // use `signer` without a null check. With none of them `signer` stays null and entries are not
  // signed here.
  if (!opts.Text("sign-key").empty() || !opts.Text("sign-key-id").empty() || !opts.Text("sign").empty()) {
    if (opts.Text("sign-key").empty() || opts.Text("sign-key-id").empty()) {
      std::cerr << "-sign-key and -sign-key-id go together\n" << opts.Usage();
      return 2;
    }
    auto loaded = utils::rconf::EntrySigner::FromFile(opts.Text("sign-key"), opts.Text("sign-key-id"));
    if (!loaded) return Fatal(loaded.error().Text());
    signer = std::make_shared<const utils::rconf::EntrySigner>(std::move(*loaded));
  }
  if (!opts.Text("sign").empty()) {
    auto text = base::ReadFile(opts.Text("sign"));
    if (!text) return Fatal("cannot read " + opts.Text("sign") + ": " + text.error().Text());
    auto signedText = devserver::SignManifestText(*text, *signer);
    if (!signedText) return Fatal(opts.Text("sign") + ": " + signedText.error().Text());
    // Standard output is buffered, so a write error may only surface at the flush, whose result
    // decides the exit status.
    std::fwrite(signedText->data(), 1, signedText->size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (opts.Text("dir").empty()) {
    std::cerr << "-dir is required\n" << opts.Usage();
    return 2;
  }
  int port = -1;
  const std::string& portText = opts.Text("port");
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is no digit, so the end pointer must also reach
  // the end of the text: "80x" parses as 80 but is refused. Empty text and numbers too large for
  // an int set ec. Port 0 passes and asks for any free port.
  if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
    std::cerr << "invalid port \"" << portText << "\"\n" << opts.Usage();
    return 2;
  }

  devserver::ServerOptions options;
  options.dir = opts.Text("dir");
  options.manifestFile = opts.Text("manifest");
  options.manifestPath = opts.Text("path");
  options.host = opts.Text("host");
  options.port = port;
  options.certFile = opts.Text("cert");
  options.keyFile = opts.Text("key");
  options.baseUrl = opts.Text("base-url");
  options.entrySigner = signer;
  options.historyDir = opts.Text("history");
  {
    const std::string& keepText = opts.Text("history-keep");
    int keep = 0;
    // The enclosing block gives this second pair of `end` and `ec` its own scope. A count of 1 is
    // accepted, but then History::Current has no earlier release to patch from.
    auto [end, ec] = std::from_chars(keepText.data(), keepText.data() + keepText.size(), keep);
    if (ec != std::errc() || end != keepText.data() + keepText.size() || keep < 1) {
      std::cerr << "invalid -history-keep \"" << keepText << "\": a count of at least 1\n" << opts.Usage();
      return 2;
    }
    options.historyKeep = keep;
  }
  // getenv returns null for an unset variable, which must not be assigned to a string. signingKey
  // is then left alone, and the banner reports tokens as not checked if it is empty.
  if (const char* key = std::getenv(utils::rconf::kSigningKeyEnv)) options.signingKey = key;

  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must come before StartProbeTargets and server.Start(). A thread that left these signals
  // unblocked could receive one, and the default action would end the process without
  // server.Stop().
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection that the other side has closed then fails with EPIPE instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  std::optional<ProbeTargets> probe;
  if (opts.Switch("probe")) {
    auto started = StartProbeTargets();
    if (!started) return Fatal(started.error().Text());
    probe = std::move(*started);
  }

  devserver::Server server(options);
  if (auto st = server.Start(); !st) return Fatal(st.error().Text());

  struct stat st {};
  std::printf("tovra-devserver: serving %s\n", options.dir.c_str());
  if (::stat(options.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::printf("  warning:  %s is not a directory (yet): requests get an error until it exists\n",
                options.dir.c_str());
  }
  std::printf("  manifest: %s (from %s)\n", server.ManifestUrl().c_str(), options.manifestFile.c_str());
  std::printf("  files:    %s%sNAME\n", server.ListenUrl().c_str(), std::string(devserver::kFilesPrefix).c_str());
  std::printf("  tokens:   %s\n", options.signingKey.empty() ? "not checked (TOVRA_SIGNING_KEY is not set)"
                                                             : "checked against TOVRA_SIGNING_KEY");
  if (signer) std::printf("  entries:  signed with key %s\n", signer->keyID().c_str());
  if (probe) std::printf("  probe:    %s\n", probe->description.c_str());
  if (!devserver::IsLoopbackHost(options.host)) {
    std::printf("  warning:  listening on %s: reachable from other machines\n", options.host.c_str());
  }
  // Standard output is fully buffered when it goes to a pipe or file; without the flush, a script
  // waiting for the banner would see nothing while main sits in sigwait.
  std::fflush(stdout);

  int sig = 0;
  // The main thread sleeps here while others do the serving. A stop signal that arrived during
  // startup was blocked and is still pending, so it is taken at once.
  sigwait(&stopSignals, &sig);
  std::printf("tovra-devserver: stopping (signal %d)\n", sig);
  std::fflush(stdout);
  server.Stop();
  return 0;
}

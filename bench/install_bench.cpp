// Driver for bench/install_bench.sh: a loopback file server, one installation, or one file hash per
// process, so that each measurement has its own peak memory figure.
//
//   install_bench serve DIR          serve the files of DIR on 127.0.0.1 (free port, printed first)
//   install_bench update URL TARGET SHA256HEX
//   install_bench hash FILE
//   install_bench patch URL TARGET SHA256HEX PATCH_URL FROM_SHA256HEX
//       the update through UpdateFrom with one patch offered; also prints how it came, the body
//       bytes received and the peak of RssAnon (private memory) sampled every 5 ms
//
// update and hash print "seconds=<wall time of the operation> peak_kib=<VmHWM>" and the digest.
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/file/downloader.h"
#include "utils/file/verifier.h"
#include "utils/slog/logger.h"

namespace {

long PeakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

utils::file::Digest FromHex(const std::string& hex) {
  utils::file::Digest out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

int Serve(const std::string& dir) {
  httplib::Server server;
  server.Get(R"(/([A-Za-z0-9._-]+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    if (name.find("..") != std::string::npos) {
      res.status = 404;
      return;
    }
    int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      res.status = 404;
      return;
    }
    // Streamed from the file in pieces: the server holds no whole copy either.
    res.set_content_provider(
        static_cast<size_t>(st.st_size), "application/octet-stream",
        [fd](size_t offset, size_t length, httplib::DataSink& sink) {
          static thread_local char buf[256 * 1024];
          ssize_t n = ::pread(fd, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
          return n > 0 && sink.write(buf, static_cast<size_t>(n));
        },
        [fd](bool) { ::close(fd); });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "cannot bind 127.0.0.1\n");
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}

long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  }
  return -1;
}

template <typename F>
double Seconds(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "serve" && argc == 3) return Serve(argv[2]);
  // Only warnings and errors of the code under test reach the console.
  utils::slog::SetDefault(
      std::make_shared<utils::slog::TextHandler>(std::make_shared<utils::slog::FdSink>(2), utils::slog::Level::Warn));
  if (cmd == "update" && argc == 5) {
    base::Status st;
    double s = Seconds([&] { st = utils::file::Update(base::DefaultEnv(), argv[2], argv[3], FromHex(argv[4])); });
    if (!st) {
      std::fprintf(stderr, "update failed: %s\n", st.error().Text().c_str());
      return 1;
    }
    std::printf("seconds=%.3f peak_kib=%ld\n", s, PeakKiB());
    return 0;
  }
  if (cmd == "patch" && argc == 7) {
    std::atomic<bool> done{false};
    std::atomic<long> peakAnon{StatusKiB("RssAnon:")};
    std::thread sampler([&] {
      while (!done.load()) {
        peakAnon.store(std::max(peakAnon.load(), StatusKiB("RssAnon:")));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const long anonBefore = peakAnon.load();
    base::Result<utils::file::Received> got;
    std::vector<utils::file::PatchOffer> offers{{FromHex(argv[6]), argv[5]}};
    double s = Seconds([&] {
      got = utils::file::UpdateFrom(base::DefaultEnv(), argv[2], argv[3], FromHex(argv[4]), std::nullopt, offers, {});
    });
    done.store(true);
    sampler.join();
    if (!got) {
      std::fprintf(stderr, "update failed: %s\n", got.error().Text().c_str());
      return 1;
    }
    std::printf("seconds=%.3f source=%s bytes=%lld peak_kib=%ld anon_before_kib=%ld peak_anon_kib=%ld\n", s,
                got->patched ? "patch" : "full", static_cast<long long>(got->bytes), PeakKiB(), anonBefore,
                peakAnon.load());
    return 0;
  }
  if (cmd == "hash" && argc == 3) {
    base::Result<utils::file::Digest> d;
    double s = Seconds([&] { d = utils::file::Sha256Hash(argv[2]); });
    if (!d) {
      std::fprintf(stderr, "hash failed: %s\n", d.error().Text().c_str());
      return 1;
    }
    std::printf("seconds=%.3f peak_kib=%ld sha256=%s\n", s, PeakKiB(), utils::file::ToHex(*d).c_str());
    return 0;
  }
  std::fprintf(stderr,
               "usage: %s serve DIR | update URL TARGET SHA256HEX | hash FILE | patch URL TARGET SHA256HEX PATCH_URL "
               "FROM_SHA256HEX\n",
               argv[0]);
  return 2;
}

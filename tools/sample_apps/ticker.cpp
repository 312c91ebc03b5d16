// sample-ticker: a sample app that runs until it is stopped, the kind an agent guards. It appends a
// line every few seconds to a log file, since a guarded app's own output is discarded.
//
//   sample-ticker [-log FILE] [-device SN] [-every SECONDS]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

volatile sig_atomic_t stopSignal = 0;

void OnStop(int sig) { stopSignal = sig; }

void Line(std::FILE* out, const std::string& device, const std::string& what) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  std::fprintf(out, "%s sample-ticker pid=%d device=%s %s\n", stamp, static_cast<int>(getpid()), device.c_str(),
               what.c_str());
  std::fflush(out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string logFile, device = "-";
  int every = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-log") == 0) logFile = argv[i + 1];
    else if (std::strcmp(argv[i], "-device") == 0) device = argv[i + 1];
    else if (std::strcmp(argv[i], "-every") == 0) every = std::max(1, std::atoi(argv[i + 1]));
  }
  std::FILE* out = logFile.empty() ? stdout : std::fopen(logFile.c_str(), "a");
  if (!out) {
    std::perror(logFile.c_str());
    return 1;
  }

  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  Line(out, device, "started");
  for (long tick = 1; !stopSignal; ++tick) {
    for (int s = 0; s < every && !stopSignal; ++s) sleep(1);
    if (!stopSignal) Line(out, device, "tick=" + std::to_string(tick));
  }
  Line(out, device, "stopped by signal " + std::to_string(stopSignal));
  return 0;
}

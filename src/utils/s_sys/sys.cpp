/*
 * Gathers facts about the host from uname, /proc and a few files. CollectHostInfo does the
 * reading; Sys::HostInfo calls it, replaces the os field according to the Android check and stores
 * a copy, which Sys::Host hands back. Sys takes no lock, so a call that stores must not overlap
 * another call on the same object.
 */
#include "utils/s_sys/sys.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/process.h"

namespace utils::s_sys {
namespace {

std::string ReadTrimmed(const char* path) {
  std::ifstream in(path);
  if (!in) return "";
  std::stringstream ss;
  // Reads to the end of the stream, because files under /proc report a size of 0 and their length
  // cannot be asked beforehand.
  ss << in.rdbuf();
  std::string s = ss.str();
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  // In an empty or all-blank text both searches fail, so testing b covers e too.
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::map<std::string, std::string> OsRelease() {
  std::map<std::string, std::string> kv;
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || line.starts_with("#")) continue;
    std::string v = line.substr(eq + 1);
    // Strips one matching pair of quotes, so "22.04" loses its quotes; escapes inside stay as they
    // are. The size test keeps a lone quote from counting as both ends.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    kv[line.substr(0, eq)] = v;
  }
  return kv;
}

uint64_t CountProcesses() {
  auto pids = base::ListProcesses();
  return pids ? pids->size() : 0;
}

}  // namespace

nlohmann::ordered_json HostInfoStat::ToJson() const {
  // ordered_json keeps the keys in the order given here, where nlohmann::json would sort them.
  return nlohmann::ordered_json{{"hostname", hostname},
                                {"uptime", uptime},
                                {"bootTime", bootTime},
                                {"procs", procs},
                                {"os", os},
                                {"platform", platform},
                                {"platformFamily", platformFamily},
                                {"platformVersion", platformVersion},
                                {"kernelVersion", kernelVersion},
                                {"kernelArch", kernelArch},
                                {"virtualizationSystem", virtualizationSystem},
                                {"virtualizationRole", virtualizationRole},
                                {"hostId", hostId}};
}

base::Result<HostInfoStat> CollectHostInfo() {
  struct utsname u {};
  if (uname(&u) != 0) return base::Fail(base::Error::FromErrno(errno, "uname"));
  HostInfoStat h;
  h.hostname = u.nodename;
  h.kernelVersion = u.release;
  h.kernelArch = u.machine;
  h.os = u.sysname;
  // std::tolower is undefined for negative values, hence the cast to unsigned char.
  for (auto& c : h.os) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  std::string up = ReadTrimmed("/proc/uptime");
  // The file holds two numbers, as in "12345.67 54321.00". strtod stops at the blank and the cast
  // drops the fraction, leaving 12345.
  if (!up.empty()) h.uptime = static_cast<uint64_t>(std::strtod(up.c_str(), nullptr));
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    // Skips the six characters of "btime "; the rest is the boot time in seconds since the Unix
    // epoch.
    if (line.starts_with("btime ")) h.bootTime = std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  h.procs = CountProcesses();

  auto rel = OsRelease();
  // operator[] gives an empty string for a missing key. The family falls back on the ID: "debian"
  // without ID_LIKE is its own family.
  h.platform = rel["ID"];
  h.platformVersion = rel["VERSION_ID"];
  h.platformFamily = rel["ID_LIKE"].empty() ? rel["ID"] : rel["ID_LIKE"];

  h.hostId = ReadTrimmed("/etc/machine-id");
  // This file is normally readable by root only, so hostId can stay empty for other users.
  if (h.hostId.empty()) h.hostId = ReadTrimmed("/sys/class/dmi/id/product_uuid");

  std::ifstream cpu("/proc/cpuinfo");
  while (std::getline(cpu, line)) {
    if (line.starts_with("flags") && line.find(" hypervisor") != std::string::npos) {
      h.virtualizationRole = "guest";  // the system behind it cannot be told from here
      break;
    }
  }
  return h;
}

base::Result<HostInfoStat> Sys::HostInfo() {
  auto info = CollectHostInfo();
  // Returning here leaves a record stored by an earlier call in place.
  if (!info) return info;
  info->os = isAndroidSystem() ? "android" : "linux";
  facts_["host"] = *info;
  return info;
}

std::optional<HostInfoStat> Sys::Host() const {
  auto it = facts_.find("host");
  if (it == facts_.end()) return std::nullopt;
  // The pointer form of any_cast gives null instead of throwing, in case Set has put another type
  // under "host".
  if (auto* h = std::any_cast<HostInfoStat>(&it->second)) return *h;
  return std::nullopt;
}

Sys NewSys() { return Sys{}; }

bool isAndroidSystem() {
  for (const char* marker : {"/system/build.prop", "/system/bin", "/data/data", "/android_root"}) {
    // lstat does not follow links, so a marker that is a dangling symlink still counts.
    struct stat st {};
    if (lstat(marker, &st) == 0) return true;
  }
  // Reached only without a marker, which saves starting a process on systems that have one.
  auto r = base::RunCommand("getprop", {"ro.build.version.release"});
  return r && r->exitStatus == 0;
}

}  // namespace utils::s_sys

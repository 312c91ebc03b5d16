/*
 * Lists running processes as ProcessInfo records and tests single process ids for liveness. Each
 * public lookup first picks a platform branch through isWindows. On Linux the ids come first, from
 * the environment or from base::RunningFile, and getProcessDetails then turns each into a record;
 * on Windows both the listing and the liveness test parse the CSV output of tasklist. A process
 * can end between listing and reading, so a record that cannot be built drops that process and the
 * lookup goes on.
 */
#include "utils/daemon/process_finder.h"

#include <errno.h>  // program_invocation_name
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/compiler_bugs.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/process.h"
#include "base/running_file.h"

namespace utils::daemon {
namespace {

using InfoList = std::vector<std::shared_ptr<ProcessInfo>>;

std::string ProcDir(int64_t pid) { return "/proc/" + std::to_string(pid); }

// Decimal integer, the whole text (an optional sign, like the usual integer parsers).
bool ParseInt(std::string_view text, int64_t& out) {
  // from_chars takes a leading minus but no plus, so the plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Requiring the parse to reach the end refuses text such as "12a"; a number too large for
  // int64_t fails through ec.
  return ec == std::errc() && end == text.data() + text.size();
}

std::string TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Returns at least one piece, so empty input gives one empty piece and "a,b," gives "a", "b" and
// "". The pieces point into s, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (size_t at = s.find(sep); at != std::string_view::npos; at = s.find(sep, from)) {
    parts.push_back(s.substr(from, at - from));
    from = at + 1;
  }
  parts.push_back(s.substr(from));
  return parts;
}

}  // namespace

base::Result<InfoList> ProcessFinder::FindProcessesByName(const std::string& name) const {
  if (isWindows()) return findProcessesWindows(name);
  return findProcessesLinux(name);
}

base::Result<InfoList> ProcessFinder::FindProcessesByFile(const std::string& path) const {
  if (isWindows()) return findProcessesWindows(base::BaseName(path));
  InfoList found;
  for (pid_t pid : base::RunningFile(path).Processes(env_)) {
    auto info = getProcessDetails(pid);
    if (info) found.push_back(std::move(*info));
  }
  return found;
}

bool ProcessFinder::IsProcessRunning(int64_t pid) const {
  if (isWindows()) return isWindowsProcessRunning(pid);
  return isLinuxProcessRunning(pid);
}

bool ProcessFinder::isWindowsName(const char* argv0) {
  if (argv0 == nullptr) return false;
  std::string base = base::BaseName(argv0);
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(base.begin(), base.end(), base.begin(), [](unsigned char c) { return std::tolower(c); });
  return base.find(".exe") != std::string::npos;
}

bool ProcessFinder::isWindows() const { return isWindowsName(program_invocation_name); }

base::Result<InfoList> ProcessFinder::findProcessesLinux(const std::string& name) const {
  auto pids = env_.Processes();
  if (!pids) return base::Fail(pids.error());
  InfoList found;
  for (int64_t pid : *pids) {
    auto comm = base::ReadFile(ProcDir(pid) + "/comm");
    if (!comm || base::TrimSpace(*comm) != name) continue;
    auto info = getProcessDetails(pid);
    if (!info) continue;
    found.push_back(std::move(*info));
  }
  return found;
}

base::Result<std::shared_ptr<ProcessInfo>> ProcessFinder::getProcessDetails(int64_t pid) const {
  const std::string dir = ProcDir(pid);
  auto info = std::make_shared<ProcessInfo>();
  info->PID = pid;
  info->ExecutablePath = base::ReadLinkOrEmpty(dir + "/exe");
  auto cmdline = base::ReadFile(dir + "/cmdline");
  if (!cmdline) return base::Fail(cmdline.error());
  for (std::string_view piece : Split(*cmdline, '\0')) info->Args.emplace_back(piece);
  // Every argument ends in NUL, so "a\0b\0" splits into "a", "b" and "", and the last piece is no
  // argument. Just one piece goes, which keeps a genuine empty last argument. back() is valid
  // because Split never returns an empty list.
  if (info->Args.back().empty()) info->Args.pop_back();
  info->WorkingDir = base::ReadLinkOrEmpty(dir + "/cwd");
  auto comm = base::ReadFile(dir + "/comm");
  if (!comm) return base::Fail(comm.error());
  info->Name = std::string(base::TrimSpace(*comm));
  return info;
}

bool ProcessFinder::isLinuxProcessRunning(int64_t pid) const {
  // kill() treats 0 and negative ids as process groups; those are never one process.
  if (pid <= 0 || pid > INT32_MAX) return false;
  const std::string dir = ProcDir(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  auto status = base::ReadFile(dir + "/status");
  if (!status) return false;
  // A zombie keeps its /proc directory and still accepts signal 0, so only its state tells it from
  // a live process.
  if (status->find("State:\tZ (zombie)") != std::string::npos) return false;
  return env_.Signal(static_cast<pid_t>(pid), 0).has_value();
}

base::Result<InfoList> ProcessFinder::findProcessesWindows(const std::string& name) const {
  auto out = base::CommandOutput("tasklist", {"/FO", "CSV", "/NH"});
  if (!out) return base::Fail(out.error());
  InfoList found;
  for (std::string_view line : Split(*out, '\n')) {
    if (line.empty()) continue;
    // Commas inside quotes split too, as in a memory column "5,120 K", but that lies behind the
    // two fields read here.
    auto fields = Split(line, ',');
    if (fields.size() < 2) continue;
    std::string image = TrimQuotes(fields[0]);
    std::string pidText = TrimQuotes(fields[1]);
    int64_t pid = 0;
    if (image.find(name) == std::string::npos || !ParseInt(pidText, pid)) continue;
    auto info = std::make_shared<ProcessInfo>();
    info->PID = pid;
    info->Name = std::move(image);
    found.push_back(std::move(info));
  }
  return found;
}

bool ProcessFinder::isWindowsProcessRunning(int64_t pid) const {
  auto out = base::CommandOutput("tasklist", {"/FI", "PID eq " + std::to_string(pid), "/FO", "CSV", "/NH"});
  if (!out) return false;
  // The quotes make the id match as a whole field: 12 is not found in "123".
  TOVRA_GCC_BUG_105329_BEGIN
  return out->find("\"" + std::to_string(pid) + "\"") != std::string::npos;
  TOVRA_GCC_BUG_105329_END
}

}  // namespace utils::daemon

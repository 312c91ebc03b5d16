/*
 * Keeps a copy of each new release and runs the zstd program to make patches to it. Current does
 * the bookkeeping under mu_: it reads the name's release list from disk, updates it when the
 * checksum is not the last one, and starts a thread running make for each patch still lacking.
 * make works without the lock and takes mu_ only to drop its name from making_, after which
 * Current can list the patch. Lists and files stay on disk, so a new process carries on from them.
 */
#include "devserver/history.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/path.h"
#include "utils/slog/logger.h"

namespace devserver {
namespace {

// Each byte becomes two hex digits, so a served name with a slash still gives a single file name:
// "a/b" becomes "612f62". The unsigned char keeps bytes above 127 from giving a negative index.
std::string HexName(const std::string& name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool IsFile(const std::string& path, off_t* size = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = st.st_size;
  return true;
}

// The patch from release `from` to release `to`.
std::string PatchFileName(const std::string& from, const std::string& to) { return from + "-" + to + ".zst"; }

// Runs `zstd` with `args` and waits for it; true on exit status 0.
bool RunZstd(const std::vector<std::string>& args) {
  // argv points into the strings of `all`, which must not change before the exec. Both are built
  // before the fork, since another thread may hold the allocator's lock at that moment and the
  // child could then wait for it forever.
  std::vector<char*> argv;
  std::vector<std::string> all{"zstd"};
  all.insert(all.end(), args.begin(), args.end());
  argv.reserve(all.size() + 1);
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::execvp("zstd", argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// At least 1, so that the trimming in Current cannot drop the release it has just appended.
History::History(std::string dir, int keep) : dir_(std::move(dir)), keep_(std::max(keep, 1)) {
  (void)base::MakeDirs(dir_, 0755);
}

History::~History() {
  std::vector<std::thread> jobs;
  {
    // The threads are joined without mu_: make locks it at its end, so joining under the lock
    // would never finish.
    base::MutexLock lock(mu_);
    jobs.swap(jobs_);
  }
  for (std::thread& t : jobs) t.join();
}

std::vector<utils::rconf::Patch> History::Current(const std::string& name, const std::string& file,
                                                  const std::string& sha, const std::string& baseUrl) {
  base::MutexLock lock(mu_);
  const std::string list = base::JoinPath({dir_, ".releases-" + HexName(name)});
  std::vector<std::string> releases;
  {
    std::istringstream in(base::ReadFile(list).value_or(""));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) releases.push_back(line);
    }
  }
  // Example with keep_ 3 and the list A, B, C: a new D gives B, C, D and asks for patches B-D and
  // C-D. Going back to B instead gives A, C, B, with patches A-B and C-B.
  if (releases.empty() || releases.back() != sha) {
    const std::string kept = base::JoinPath({dir_, sha});
    if (!IsFile(kept)) {
      auto content = base::ReadFile(file);
      if (!content || !base::ReplaceFileAtomically(base::DefaultEnv(), kept, *content, 0644)) {
        utils::slog::Warn("history: cannot keep release", "file", file, "sha256", sha);
        return {};
      }
    }
    std::erase(releases, sha);
    releases.push_back(sha);
    while (static_cast<int>(releases.size()) > keep_) {
      // Other names may share a release by checksum; a dropped one goes only from this list.
      releases.erase(releases.begin());
    }
    std::string text;
    for (const std::string& r : releases) text += r + "\n";
    (void)base::ReplaceFileAtomically(base::DefaultEnv(), list, text, 0644);
    for (const std::string& from : releases) {
      if (from == sha) continue;
      const std::string patch = PatchFileName(from, sha);
      if (IsFile(base::JoinPath({dir_, patch})) || making_.contains(patch)) continue;
      // Entered before the thread starts, so that a second Current call does not start the same
      // patch again.
      making_.insert(patch);
      jobs_.emplace_back([this, from, sha] { make(from, sha); });
    }
  }
  std::vector<utils::rconf::Patch> out;
  for (const std::string& from : releases) {
    if (from == sha) continue;
    const std::string patch = PatchFileName(from, sha);
    if (making_.contains(patch) || !IsFile(base::JoinPath({dir_, patch}))) continue;
    std::string url = baseUrl;
    url.append(kPatchesPrefix).append(patch);
    out.push_back({from, std::move(url)});
  }
  return out;
}

void History::make(const std::string& from, const std::string& to) {
  const std::string name = PatchFileName(from, to);
  const std::string oldFile = base::JoinPath({dir_, from});
  const std::string newFile = base::JoinPath({dir_, to});
  const std::string tmp = base::JoinPath({dir_, "." + name + ".tmp"});
  const std::string out = base::JoinPath({dir_, name});
  off_t oldSize = 0, newSize = 0;
  bool made = false;
  // zstd cannot take an empty file as reference or target; such releases go whole.
  if (IsFile(oldFile, &oldSize) && IsFile(newFile, &newSize) && oldSize > 0 && newSize > 0) {
    // --long covers the whole reference, as the agent's window bound allows.
    int windowLog = 27;
    while (windowLog < 29 && (off_t{1} << windowLog) < oldSize + newSize) ++windowLog;
    // The window starts at 2^27 bytes (128 MiB) and doubles up to 2^29: two files of 100 MiB each
    // need 200 MiB, so windowLog becomes 28. Writing to a temporary name and renaming it means a
    // half-written patch never carries the final name.
    made = RunZstd({"-q", "-f", "-19", "--long=" + std::to_string(windowLog), "--patch-from=" + oldFile, newFile, "-o",
                    tmp}) &&
           ::rename(tmp.c_str(), out.c_str()) == 0;
  }
  if (!made) ::unlink(tmp.c_str());
  off_t patchSize = 0;
  if (made) IsFile(out, &patchSize);
  utils::slog::Info("history: patch", "from", from, "to", to, "made", made, "bytes", static_cast<long long>(patchSize));
  base::MutexLock lock(mu_);
  making_.erase(name);
}

}  // namespace devserver

#include "utils/file/downloader.h"

#include <dirent.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/path.h"
#include "base/running_file.h"
#include "base/time.h"
#include "build_settings.h"
#include "utils/file/patch.h"
#include "utils/file/verifier.h"
#include "utils/slog/logger.h"

namespace utils::file {

namespace {

// kScratch: a download that is not the file itself (a patch), kept beside the target until used.
enum class InstallKind { kUndecided, kFirstInstall, kReplace, kScratch };

// One download: libcurl pushes the body chunk by chunk and each chunk goes straight to disk and to
// the hasher, so memory stays flat whatever the size of the binary. Where the body goes is decided
// once the first final reply's headers are in: the target itself when it does not exist yet, else the
// staging file beside it. A link that breaks mid-body is picked up by a later transfer of the same
// download: a range request that appends to the staging file, or, when the server cannot continue
// the same content, a fresh transfer into the emptied staging file.
class Transfer {
 public:
  // What the next transfer asks for.
  enum class Next { kWhole, kRange };

  // The bytes the content may reach: the manifest's size when it gives one (and then exactly that
  // length when a reply announces one), else the build's bound for every download; and the room it
  // must leave on the file system of `target`.
  struct SizeBounds {
    std::optional<std::int64_t> size;
    std::int64_t max = 0;
    std::int64_t reserve = 0;
  };

  Transfer(base::Env& env, const std::string& target, const std::string& staging, SizeBounds bounds,
           bool scratch = false)
      : env_(env),
        target_(target),
        staging_(staging),
        dir_(base::DirName(target)),
        bounds_(bounds),
        scratch_(scratch) {}

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->header(std::string_view(data, size * count)) ? size * count : 0;
  }
  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    return static_cast<Transfer*>(self)->body(std::span<const char>(data, size * count)) ? size * count : 0;
  }

  // Called after curl_easy_perform when the body arrived whole: a reply without a body still needs
  // its (empty) file.
  bool EnsureStarted() { return kind_ != InstallKind::kUndecided || start(); }

  // Prepares the next transfer of this download on `c`: a range request from the staging file's
  // length, guarded by the validator of the reply that started it, or a plain request for the whole.
  void PrepareNext(CURL* c, Next next) {
    curl = c;
    next_ = next;
    awaiting_ = true;
    // A range continues the staging file's content, so there is a file to continue.
    if (next == Next::kRange && writer_) {
      rangeFrom_ = writer_->size();
      range_ = std::to_string(rangeFrom_) + "-";
      curl_easy_setopt(c, CURLOPT_RANGE, range_.c_str());
      // Byte offsets of an encoded body are not offsets of the file.
      curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
      ifRange_.reset(curl_slist_append(nullptr, ("If-Range: " + validator_).c_str()));
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, ifRange_.get());
    }
  }

  InstallKind kind() const { return kind_; }
  std::optional<base::AtomicFile>& writer() { return writer_; }
  // Our own failure that stopped the transfer (opening or writing the file), if any.
  const std::optional<base::Error>& failure() const { return failure_; }
  // The validator of the reply the staging file's content came from; empty when there is none to
  // continue the same content with.
  const std::string& validator() const { return validator_; }
  // Whether the reply that started the staging file's content was a whole file (200).
  bool whole() const { return whole_; }
  CURL* curl = nullptr;
  // Holds each chunk back as the rate cap needs; null: no pacing.
  base::http::TransferBounds* pacer = nullptr;

 private:
  struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };

  static bool headerIs(std::string_view line, std::string_view name) {
    return line.size() > name.size() && line[name.size()] == ':' &&
           ::strncasecmp(line.data(), name.data(), name.size()) == 0;
  }
  static std::string headerValue(std::string_view line, std::string_view name) {
    std::string_view v = line.substr(name.size() + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) {
      v.remove_suffix(1);
    }
    return std::string(v);
  }

  bool header(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      location_ = false;
      contentLength_ = -1;
      etag_.clear();
      lastModified_.clear();
      contentRange_.clear();
      encoded_ = false;
    } else if (headerIs(line, "location")) {
      location_ = true;
    } else if (headerIs(line, "etag")) {
      etag_ = headerValue(line, "etag");
    } else if (headerIs(line, "last-modified")) {
      lastModified_ = headerValue(line, "last-modified");
    } else if (headerIs(line, "content-range")) {
      contentRange_ = headerValue(line, "content-range");
    } else if (headerIs(line, "content-encoding")) {
      encoded_ = headerValue(line, "content-encoding") != "identity";
    } else if (headerIs(line, "content-length")) {
      const std::string v = headerValue(line, "content-length");
      std::int64_t n = -1;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      contentLength_ = ec == std::errc() && end == v.data() + v.size() && n >= 0 ? n : -1;
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
      bool informational = code >= 100 && code < 200;
      bool followed = code >= 300 && code < 400 && code != 304 && location_;  // redirects are followed
      if (informational || followed) return true;
      if (kind_ == InstallKind::kUndecided) {
        remember(code);
        return start() && checkAnnounced();
      }
      if (awaiting_) {
        awaiting_ = false;
        return resume(code) && checkAnnounced();
      }
    }
    return true;
  }

  // Notes what a reply offers for continuing its content later.
  void remember(long code) {
    whole_ = code == 200;
    // If-Range takes only a strong entity tag; a weak one leaves the date.
    if (encoded_) validator_.clear();
    else if (!etag_.empty() && !etag_.starts_with("W/")) validator_ = etag_;
    else validator_ = lastModified_;
  }

  // The final reply to a later transfer: a 206 for exactly the bytes asked for is appended; anything
  // else is the content from its beginning, and the staging file and its hash start over.
  bool resume(long code) {
    if (next_ == Next::kRange && code == 206 &&
        contentRange_.starts_with("bytes " + std::to_string(rangeFrom_) + "-")) {
      return true;
    }
    if (next_ == Next::kRange) {
      utils::slog::Debug("服务器未续传, 重新下载", "offset", static_cast<long long>(rangeFrom_), "status", code);
    }
    remember(code);
    writer_.reset();  // removes what the earlier transfers wrote
    return open(staging_);
  }

  bool body(std::span<const char> chunk) {
    if (!EnsureStarted()) return false;
    if (!writer_) return false;
    const std::int64_t after = writer_->size() + static_cast<std::int64_t>(chunk.size());
    if (bounds_.size && after > *bounds_.size) {
      failure_ = base::Error("下载内容超过清单声明的大小 " + std::to_string(*bounds_.size) + " 字节");
      return false;
    }
    if (!bounds_.size && after > bounds_.max) {
      failure_ = base::Error("下载内容超过上限 " + std::to_string(bounds_.max) + " 字节");
      return false;
    }
    if (pacer != nullptr && !pacer->Pace(chunk.size())) {
      failure_ = base::Error(pacer->why());
      return false;
    }
    if (static_cast<std::int64_t>(chunk.size()) > allowance_) {
      if (!checkSpace(static_cast<std::int64_t>(chunk.size()))) return false;
    } else {
      allowance_ -= static_cast<std::int64_t>(chunk.size());
    }
    if (auto st = writer_->Write(chunk); !st) {
      failure_ = st.error();
      return false;
    }
    return true;
  }

  // The length a final reply announces for the content, checked before its body is written: a length
  // other than the manifest's size, or beyond the bound, or more than the disk can take while keeping
  // its reserve, ends the download at once. An encoded reply announces the encoded length, which says
  // nothing about the content's; its bytes are counted as they come.
  bool checkAnnounced() {
    if (encoded_ || contentLength_ < 0 || !writer_) return true;
    const std::int64_t total = writer_->size() + contentLength_;  // a continuation appends its range
    if (bounds_.size && total != *bounds_.size) {
      failure_ = base::Error("服务器声明的长度 " + std::to_string(total) + " 字节与清单声明的大小 " +
                             std::to_string(*bounds_.size) + " 字节不符");
      return false;
    }
    if (!bounds_.size && total > bounds_.max) {
      failure_ = base::Error("服务器声明的长度 " + std::to_string(total) + " 字节超过下载上限 " +
                             std::to_string(bounds_.max) + " 字节");
      return false;
    }
    return checkSpace(contentLength_);
  }

  // Whether `need` more bytes still leave the reserve free on the target's file system. A look costs a
  // system call, so after one the bytes that are known to fit (up to kSpaceRecheck, since other
  // writers share the disk) are written without looking again.
  bool checkSpace(std::int64_t need) {
    struct statvfs vfs {};
    if (::statvfs(dir_.c_str(), &vfs) != 0) {
      allowance_ = kSpaceRecheck;  // cannot tell: the write itself will say when the disk is full
      return true;
    }
    const std::int64_t avail = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
    if (avail - need < bounds_.reserve) {
      failure_ = base::Error::FromErrno(ENOSPC, "磁盘剩余空间不足: " + dir_ + " 所在文件系统可用 " +
                                                    std::to_string(avail) + " 字节, 下载还需 " + std::to_string(need) +
                                                    " 字节, 须保留 " + std::to_string(bounds_.reserve) + " 字节");
      return false;
    }
    allowance_ = std::min(avail - need - bounds_.reserve, kSpaceRecheck);
    return true;
  }

  bool start() {
    if (scratch_) {
      kind_ = InstallKind::kScratch;
      return open(staging_);
    }
    if (NeedFirstDownload(target_)) {
      // Even a first install grows beside the target: a transfer cut short (a crash, a power cut)
      // must never leave part of a program under the app's name.
      kind_ = InstallKind::kFirstInstall;
      return open(staging_);
    }
    kind_ = InstallKind::kReplace;
    struct stat st {};
    if (::lstat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      // Renaming a directory, a FIFO or a link out of the way would "succeed" and put a file in
      // its place: only a regular file is ever replaced.
      failure_ = S_ISDIR(st.st_mode) ? base::Error::FromErrno(EISDIR, "replace " + target_)
                                     : base::Error::FromErrno(EINVAL, "replace " + target_ + ": not a regular file");
      return false;
    }
    return open(staging_);
  }

  bool open(const std::string& path) {
    auto w = base::AtomicFile::Create(env_, target_,
                                      {.tempPath = path, .mode = 0755, .hashing = base::AtomicFile::Hashing::kSha256});
    if (!w) {
      failure_ = w.error();
      return false;
    }
    writer_.emplace(std::move(*w));
    return true;
  }

  static constexpr std::int64_t kSpaceRecheck = 1 << 20;

  base::Env& env_;
  const std::string target_;
  const std::string staging_;
  const std::string dir_;
  const SizeBounds bounds_;
  const bool scratch_;
  std::int64_t allowance_ = 0;       // bytes known to fit without another look at the free space
  std::int64_t contentLength_ = -1;  // of the header block being read; -1 when none
  InstallKind kind_ = InstallKind::kUndecided;
  bool location_ = false;  // the header block being read carries a Location
  // Headers of the block being read.
  std::string etag_, lastModified_, contentRange_;
  bool encoded_ = false;
  std::string validator_;
  bool whole_ = false;
  // A later transfer whose final reply has not come yet, and what it asked for.
  bool awaiting_ = false;
  Next next_ = Next::kWhole;
  off_t rangeFrom_ = 0;
  std::string range_;
  std::unique_ptr<curl_slist, SlistDeleter> ifRange_;
  std::optional<base::AtomicFile> writer_;
  std::optional<base::Error> failure_;
};

// Whether a failed transfer lost its link (worth picking up again) rather than hitting a bound, a
// stop, or a failure of our own.
bool LinkBroke(CURLcode rc) {
  switch (rc) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_COULDNT_CONNECT: return true;
    default: return false;
  }
}

// The outcome of the replace steps: the error that ended them, and when putting the old file back
// failed as well, that second error.
struct ReplaceOutcome {
  std::optional<base::Error> error;
  std::optional<base::Error> rollbackError;
};

// Moves the old target aside and commits the verified staging file in its place; a failed commit
// puts the old target back. The staging file stays when the swap fails: the next repair removes it.
ReplaceOutcome Swap(base::Env& env, base::AtomicFile& staged, const std::string& target, const std::string& backup) {
  const std::string dir = base::DirName(target);
  (void)env.Remove(backup);
  if (auto st = env.Rename(target, backup); !st) {
    staged.Keep();
    return {st.error(), std::nullopt};
  }
  if (auto st = staged.Commit(); !st) {
    if (staged.committed()) {
      utils::slog::Warn("同步目录失败", "dir", dir, "error", st.error());
      return {};
    }
    staged.Keep();
    auto back = env.Rename(backup, target);
    (void)env.SyncDir(dir);  // best effort: make whichever state we are in durable
    if (!back) {
      return {base::Error::WithCause(st.error().Text(), back.error()), back.error()};
    }
    return {st.error(), std::nullopt};
  }
  return {};
}

// Everything of a replacement after the transfer: verify the staging file, flush it, swap it in.
ReplaceOutcome FinishReplace(base::Env& env, base::AtomicFile* writer, std::optional<base::Error> transferError,
                             const std::string& target, const std::string& backup,
                             std::span<const std::uint8_t> expected) {
  // A half-received binary is of no use to anyone; the staging file goes with its writer.
  if (transferError) return {*transferError, std::nullopt};
  Digest got = writer->Sum();
  if (!std::ranges::equal(got, expected)) {
    return {base::Error("Updated file has wrong checksum. Expected: " + ToHex(expected) + ", got: " + ToHex(got)),
            std::nullopt};
  }
  // The content must be on the device before the staging file takes the target's name, or a power
  // cut right after the rename could leave an empty or truncated executable there.
  if (auto st = writer->Sync(); !st) return {st.error(), std::nullopt};
  return Swap(env, *writer, target, backup);
}

// The end of a first install: the verified staging file becomes the target in one rename, once its
// content is on the device.
base::Status InstallFirst(base::AtomicFile& writer, const std::string& target, std::span<const std::uint8_t> expected) {
  Digest got = writer.Sum();
  if (!std::ranges::equal(got, expected)) {
    return base::Fail("checksum mismatch: want=" + ToHex(expected) + " got=" + ToHex(got));
  }
  if (auto st = writer.Chmod(0755); !st) utils::slog::Warn("设置执行权限失败", "target", target, "error", st.error());
  if (auto st = writer.Commit(); !st) {
    if (!writer.committed()) return st;
    const std::string dir = base::DirName(target);
    utils::slog::Warn("同步目录失败", "dir", dir, "error", st.error());
  }
  utils::slog::Debug("文件写入且校验成功", "target", target);
  return {};
}

std::string HiddenBeside(const std::string& target, std::string_view suffix) {
  std::string name(1, '.');  // appended, not "." + name: g++ 12 misreads the latter (GCC bug 105329)
  name += base::BaseName(target);
  name += suffix;
  return base::JoinPath({base::DirName(target), name});
}

std::string StagingPath(const std::string& target) { return HiddenBeside(target, ".new"); }
// Where a patch waits while it is applied.
std::string PatchPath(const std::string& target) { return HiddenBeside(target, ".patch"); }

// What the transfers of one download came to.
struct Fetched {
  // A reply came, so the transfer's file was opened; without one the request itself failed and
  // `error` is the whole story.
  bool started = false;
  std::optional<base::Error> error;
  std::int64_t received = 0;  // body bytes on the wire, over every transfer
};

// Runs the transfers of one download of `url` into `transfer`: the first, and a continuation for
// each broken link while the download's bounds leave room.
Fetched RunTransfers(base::Env& env, const std::string& url, const std::string& target, Transfer& transfer) {
  const base::http::ClientLimits limits = env.HttpLimits();
  base::http::TransferBounds bounds = base::http::TransferBounds::Download(limits);
  Fetched out;
  transfer.pacer = &bounds;
  curl_off_t received = 0;  // body bytes of the transfers before the current one
  for (int continuations = 0;; ++continuations) {
    auto handle = base::http::NewHandle(url, limits);
    if (!handle) {
      out.error = handle.error();
      break;
    }
    CURL* c = handle->get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    transfer.curl = c;
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    if (continuations == 0) {
      bounds.Apply(c);
    } else {
      const bool range = transfer.whole() && !transfer.validator().empty();
      transfer.PrepareNext(c, range ? Transfer::Next::kRange : Transfer::Next::kWhole);
      (void)bounds.Continue(c, received);  // checked before this transfer was started
    }
    CURLcode rc = curl_easy_perform(c);
    curl_off_t got = 0;
    curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &got);
    received += got;

    out.error.reset();
    if (!transfer.failure() && rc != CURLE_OK) {
      base::Error cause = bounds.ErrorFor(rc, errbuf);
      if (transfer.kind() == InstallKind::kUndecided) {
        // No reply came: the request itself failed and nothing on disk was touched.
        out.error = base::Error::Wrap("Get \"" + url + "\"", cause);
        break;
      }
      out.error = base::Error::Wrap("read response body", cause);
      // A broken link is picked up again once part of the content is here, as long as the bounds
      // of the whole download leave room.
      const auto& writer = transfer.writer();
      const off_t have = writer ? writer->size() : 0;
      if (LinkBroke(rc) && have > 0 && continuations < build_settings::kDownloadContinuations &&
          bounds.Continue(c, received)) {
        const bool range = transfer.whole() && !transfer.validator().empty();
        utils::slog::Debug(range ? "下载中断, 从断点继续" : "下载中断, 重新下载", "target", target, "offset",
                           static_cast<long long>(range ? have : 0), "reason", cause);
        continue;
      }
    } else if (transfer.failure() || !transfer.EnsureStarted()) {
      // Our own failure, or the file could not be opened once the reply came.
      out.error = transfer.failure();
    }
    break;
  }
  out.started = transfer.kind() != InstallKind::kUndecided;
  out.received = static_cast<std::int64_t>(received);
  return out;
}

// A backup name of `name`: the name, "-t" and 14 digits.
bool IsBackupOf(std::string_view entry, std::string_view name) {
  if (entry.size() != name.size() + 2 + 14 || !entry.starts_with(name)) return false;
  if (entry.substr(name.size(), 2) != "-t") return false;
  return std::ranges::all_of(entry.substr(name.size() + 2), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string PreviousPath(const std::string& target) { return HiddenBeside(target, ".previous"); }

void RepairInterrupted(base::Env& env, const std::string& target, PreviousFile previous) {
  const std::string dir = base::DirName(target);
  const std::string name = base::BaseName(target);
  std::vector<std::string> backups;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (IsBackupOf(e->d_name, name)) backups.push_back(base::JoinPath({dir, e->d_name}));
    }
    ::closedir(d);
  }
  std::ranges::sort(backups);  // 14 digits: the newest sorts last
  // A swap that keeps the previous file renamed the old program there: it is the oldest candidate.
  const std::string kept = PreviousPath(target);
  if (!env.Exists(target) && env.Exists(kept)) backups.insert(backups.begin(), kept);

  // A crash between the two renames of a swap leaves the old program only under its backup name.
  if (!env.Exists(target) && !backups.empty()) {
    const std::string newest = backups.back();
    if (auto st = env.Rename(newest, target); st) {
      backups.pop_back();
      (void)env.SyncDir(dir);
      utils::slog::Warn("已恢复中断替换前的应用文件", "backup", newest, "target", target);
    } else {
      utils::slog::Warn("恢复备份文件失败", "backup", newest, "error", st.error());
    }
  }
  // No update of this target runs now: a staging file is what a cut transfer left, and backups
  // stand for nothing once the target is there again.
  std::vector<std::string> stale{StagingPath(target), PatchPath(target)};
  if (env.Exists(target)) {
    for (const std::string& b : backups)
      if (b != kept) stale.push_back(b);
    if (previous == PreviousFile::kRemove) stale.push_back(kept);
  }
  for (const std::string& path : stale) {
    if (!env.Exists(path)) continue;
    if (auto st = env.Remove(path); st) {
      utils::slog::Info("已删除残留的安装文件", "path", path);
    } else {
      utils::slog::Warn("删除残留的安装文件失败", "path", path, "error", st.error());
    }
  }
}

namespace {

// The end of every verified download or rebuilt patch: the staging file `writer` (of `kind`)
// becomes `target` when its digest is `expected`, by one rename for a first install and by the swap
// through `backup` for a replacement. `transferError` is how the content's making failed, if it did.
base::Status Install(base::Env& env, InstallKind kind, base::AtomicFile* writer,
                     std::optional<base::Error> transferError, const std::string& target, const std::string& backup,
                     std::span<const std::uint8_t> expected, AfterSwap after) {
  if (kind == InstallKind::kFirstInstall) {
    // After a failed transfer the staging file goes with its writer (an open failure created nothing).
    if (transferError) return base::Fail(*transferError);
    return InstallFirst(*writer, target, expected);
  }

  ReplaceOutcome out = FinishReplace(env, writer, std::move(transferError), target, backup, expected);
  if (out.error) {
    utils::slog::Error("更新失败, 尝试回滚", "error", *out.error);
    if (out.rollbackError) {
      utils::slog::Error("回滚失败", "rollback_error", *out.rollbackError);
    } else {
      utils::slog::Debug("回滚成功", "target", target);
      if (env.Exists(backup)) {
        if (auto st = env.Remove(backup); st) {
          utils::slog::Debug("回滚后已删除备份文件", "backup", backup);
        } else {
          utils::slog::Warn("回滚后删除备份失败", "backup", backup, "error", st.error());
        }
      }
    }
    return base::Fail(*out.error);
  }

  if (after == AfterSwap::kKeepPrevious) {
    utils::slog::Debug("更新文件成功，保留上一版本", "target", target, "previous", backup);
    return {};
  }
  if (auto st = env.Remove(backup); st) {
    utils::slog::Debug("已删除备份文件", "backup", backup);
  } else {
    utils::slog::Warn("删除备份文件失败", "backup", backup, "error", st.error());
  }
  utils::slog::Debug("更新文件成功", "target", target);
  if (after == AfterSwap::kLeaveRunning) return {};
  // The old program now shows under the backup's name (deleted): that is how its processes are told
  // from programs of the same name that run other files.
  KillProcessesRunning(env, target, {backup});
  utils::slog::Debug("杀死进程成功", "target", base::BaseName(target));
  return {};
}

// The offer whose base is the file at `reference`, if any; a reference that cannot be read offers none.
const PatchOffer* OfferFor(const std::string& reference, std::span<const PatchOffer> patches) {
  if (patches.empty() || NeedFirstDownload(reference)) return nullptr;
  auto installed = Sha256Hash(reference);
  if (!installed) return nullptr;
  auto it = std::ranges::find_if(patches, [&](const PatchOffer& p) { return std::ranges::equal(p.from, *installed); });
  return it == patches.end() ? nullptr : &*it;
}

// The patch path up to a verified staging file: download the patch beside the target, rebuild the
// release from `reference` into the staging file, check its digest. Any error here leaves nothing
// behind (the patch and the staging file go with their writers) and lets the full download follow.
base::Result<base::AtomicFile> RebuildFromPatch(base::Env& env, const PatchOffer& offer, const std::string& reference,
                                                const std::string& target, std::span<const std::uint8_t> expected,
                                                std::optional<std::int64_t> size, std::int64_t& received) {
  const base::http::ClientLimits limits = env.HttpLimits();
  Transfer patch(env, target, PatchPath(target), {std::nullopt, limits.maxDownloadBytes, limits.freeSpaceReserveBytes},
                 /*scratch=*/true);
  Fetched fetched = RunTransfers(env, offer.url, target, patch);
  received += fetched.received;
  if (fetched.error) return base::FailWrap("下载补丁失败", *fetched.error);
  // A transfer without an error has opened its file.
  const auto& patchFile = patch.writer();
  if (!patchFile) return base::Fail("下载补丁失败");

  auto patchBytes = MappedFile::Open(patchFile->tempPath());
  if (!patchBytes) return base::Fail(patchBytes.error());
  auto ref = MappedFile::Open(reference);
  if (!ref) return base::Fail(ref.error());
  const PatchBounds bounds{build_settings::kPatchMaxWindow, size.value_or(limits.maxDownloadBytes)};
  auto frame = ReadPatchFrame(patchBytes->bytes(), static_cast<std::int64_t>(ref->bytes().size()), bounds);
  if (!frame) return base::Fail(frame.error());
  if (size && frame->contentSize != *size) {
    return base::Fail("补丁内容大小 " + std::to_string(frame->contentSize) + " 字节与清单声明的大小 " +
                      std::to_string(*size) + " 字节不符");
  }
  struct statvfs vfs {};
  if (::statvfs(base::DirName(target).c_str(), &vfs) == 0) {
    const std::int64_t avail = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
    if (avail - frame->contentSize < limits.freeSpaceReserveBytes) {
      return base::Fail(base::Error::FromErrno(
          ENOSPC, "磁盘剩余空间不足: 补丁重建需要 " + std::to_string(frame->contentSize) + " 字节"));
    }
  }

  auto staged = base::AtomicFile::Create(
      env, target, {.tempPath = StagingPath(target), .mode = 0755, .hashing = base::AtomicFile::Hashing::kSha256});
  if (!staged) return base::Fail(staged.error());
  if (auto st = ApplyPatch(patchBytes->bytes(), ref->bytes(), *staged, bounds); !st) return base::Fail(st.error());
  if (Digest got = staged->Sum(); !std::ranges::equal(got, expected)) {
    return base::Fail("补丁重建的文件校验和不符: want=" + ToHex(expected) + " got=" + ToHex(got));
  }
  return std::move(*staged);
}

}  // namespace

base::Result<Received> UpdateFrom(base::Env& env, const std::string& url, const std::string& target,
                                  std::span<const std::uint8_t> expected, std::optional<std::int64_t> size,
                                  std::span<const PatchOffer> patches, const std::string& reference, AfterSwap after) {
  const std::string backup = after == AfterSwap::kKeepPrevious
                                 ? PreviousPath(target)
                                 : target + "-t" + base::FormatLocal(env.Now(), "%Y%m%d%H%M%S");
  Received got;

  if (const PatchOffer* offer = OfferFor(reference.empty() ? target : reference, patches)) {
    auto staged =
        RebuildFromPatch(env, *offer, reference.empty() ? target : reference, target, expected, size, got.bytes);
    if (staged) {
      const InstallKind kind = NeedFirstDownload(target) ? InstallKind::kFirstInstall : InstallKind::kReplace;
      if (auto st = Install(env, kind, &*staged, std::nullopt, target, backup, expected, after); !st)
        return base::Fail(st.error());
      got.patched = true;
      got.replaced = kind == InstallKind::kReplace;
      return got;
    }
    // The full file is still on offer: a patch never fails what a download would have passed.
    utils::slog::Debug("补丁更新失败, 改为完整下载", "target", target, "url", offer->url, "reason", staged.error());
  }

  const base::http::ClientLimits limits = env.HttpLimits();
  Transfer transfer(env, target, StagingPath(target), {size, limits.maxDownloadBytes, limits.freeSpaceReserveBytes});
  Fetched fetched = RunTransfers(env, url, target, transfer);
  got.bytes += fetched.received;
  // A transfer that never started carries the request's error.
  if (!fetched.started) return fetched.error ? base::Fail(*fetched.error) : base::Fail("Get \"" + url + "\"");
  auto& writer = transfer.writer();
  if (auto st = Install(env, transfer.kind(), writer ? &*writer : nullptr, std::move(fetched.error), target, backup,
                        expected, after);
      !st) {
    return base::Fail(st.error());
  }
  got.replaced = transfer.kind() == InstallKind::kReplace;
  return got;
}

base::Status Update(base::Env& env, const std::string& url, const std::string& target,
                    std::span<const std::uint8_t> expected, std::optional<std::int64_t> size) {
  if (auto got = UpdateFrom(env, url, target, expected, size, {}, {}); !got) return base::Fail(got.error());
  return {};
}

namespace {

void Terminate(base::Env& env, const std::string& name, pid_t pid) {
  std::printf("找到进程 %s (PID %d)，准备杀掉\n", name.c_str(), pid);
  if (auto st = env.Signal(pid, SIGTERM); !st) std::printf("杀死进程失败: %s\n", st.error().Text().c_str());
  std::fflush(stdout);  // keep the order with the log records, which bypass stdio
}

}  // namespace

void KillProcessesRunning(base::Env& env, const std::string& target, const std::vector<std::string>& formerPaths) {
  const std::string name = base::BaseName(target);
  for (pid_t pid : base::RunningFile(target, formerPaths).Processes(env)) Terminate(env, name, pid);
}

void KillProcessByName(base::Env& env, const std::string& name) {
  auto pids = env.Processes();
  if (!pids) {
    std::printf("无法读取 /proc: %s\n", pids.error().Text().c_str());
    std::fflush(stdout);
    return;
  }
  // The listing's order: ascending by name, so 10 comes before 9.
  std::ranges::sort(*pids, {}, [](pid_t pid) { return std::to_string(pid); });
  for (pid_t pid : *pids) {
    auto comm = base::ReadFile("/proc/" + std::to_string(pid) + "/comm");
    if (!comm) continue;  // gone meanwhile, or not a process we may look at
    if (base::TrimSpace(*comm) == name) Terminate(env, name, pid);
  }
}

}  // namespace utils::file

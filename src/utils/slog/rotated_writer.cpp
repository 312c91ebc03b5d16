#include "utils/slog/rotated_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/fs.h"
#include "base/path.h"

namespace utils::slog {
namespace {

using Sink = std::function<base::Status(std::span<const char>)>;

// Streams `in` through a gzip (RFC 1952) deflater at the default level into `out`: one gzip member.
base::Status GzipCopy(int in, const Sink& out, const std::string& src) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return base::Fail("gzip: 初始化压缩失败");
  std::vector<unsigned char> inBuf(size_t{64} * 1024), outBuf(size_t{64} * 1024);
  base::Status status;
  bool finished = false;
  while (status && !finished) {
    ssize_t n = ::read(in, inBuf.data(), inBuf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      status = base::Fail(base::Error::FromErrno(errno, "read " + src));
      break;
    }
    int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    zs.next_in = inBuf.data();
    zs.avail_in = static_cast<uInt>(n);
    do {
      zs.next_out = outBuf.data();
      zs.avail_out = static_cast<uInt>(outBuf.size());
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        status = base::Fail("gzip: 压缩失败");
        break;
      }
      size_t have = outBuf.size() - zs.avail_out;
      if (auto w = out(std::span<const char>(reinterpret_cast<const char*>(outBuf.data()), have)); !w) {
        status = w;
        break;
      }
      if (rc == Z_STREAM_END) finished = true;
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return status;
}

// Appends the whole of `from` to `to` and makes it durable; on failure `to` is cut back to the
// length it had, so an archive never keeps half of what was added.
base::Status AppendWhole(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::Error::FromErrno(errno, "open " + from));
  int out = ::open(to.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return base::Fail(base::Error::FromErrno(err, "open " + to));
  }
  struct stat st {};
  base::Status status;
  if (::fstat(out, &st) != 0) status = base::Fail(base::Error::FromErrno(errno, "stat " + to));
  std::vector<char> buf(size_t{64} * 1024);
  while (status) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) status = base::Fail(base::Error::FromErrno(errno, "read " + from));
    if (n <= 0) break;
    status = base::WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), to);
  }
  if (status && ::fsync(out) != 0) status = base::Fail(base::Error::FromErrno(errno, "fsync " + to));
  if (!status && S_ISREG(st.st_mode)) (void)::ftruncate(out, st.st_size);
  ::close(out);
  ::close(in);
  return status;
}

// Exactly YYYY-MM-DD with a real calendar date; the day as seconds since the epoch at midnight UTC.
bool ParseDate(std::string_view s, int64_t& midnightUTC) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  auto num = [&](size_t pos, size_t n, int& out) {
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, m, d;
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return false;
  if (m < 1 || m > 12 || d < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > (m == 2 && leap ? 29 : kDays[m - 1])) return false;
  // Not timegm: a 32-bit time_t ends in 2038.
  auto midnight = base::ParseRFC3339(std::string(s) + "T00:00:00Z");
  if (!midnight) return false;
  midnightUTC = midnight->instant.seconds;
  return true;
}

// `now` in local time moved back `days` calendar days, keeping the wall-clock time of day.
base::SysTime LocalDaysBefore(base::SysTime now, int days) {
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  std::tm tm = base::LocalTm(secs.time_since_epoch().count());
  tm.tm_mday -= days;
  return base::SysTime(std::chrono::seconds(base::FromLocalTm(tm))) + (now - secs);
}

}  // namespace

struct RotatedWriter::Tasks {
  base::Mutex mu;
  std::condition_variable cv;
  int running GUARDED_BY(mu) = 0;
  // Held while a dated file is moved aside or compressed: a clock set back can make a rotation
  // name a day whose file a compression is still reading.
  base::Mutex archiveMu;
};

RotatedWriter::RotatedWriter(std::string filename, bool compress, bool rotateDaily, base::Env& env)
    : filename_(std::move(filename)),
      compress_(compress),
      rotateDaily_(rotateDaily),
      env_(env),
      tasks_(std::make_shared<Tasks>()) {
  currentDate_ = today();
}

RotatedWriter::~RotatedWriter() {
  (void)Close();
  WaitForBackgroundTasks();
}

base::Result<std::unique_ptr<RotatedWriter>> NewRotatedWriter(const std::string& filename, int maxAge, bool compress,
                                                              bool rotateDaily, base::Env& env) {
  std::unique_ptr<RotatedWriter> w(new RotatedWriter(filename, compress, rotateDaily, env));
  if (auto s = base::MakeDirs(base::DirName(filename), 0755); !s) return std::unexpected(s.error());
  {
    base::MutexLock lock(w->mu_);
    if (auto s = w->openFile(); !s) return std::unexpected(s.error());
  }
  base::SysTime now = env.Now();
  w->spawn([filename, maxAge, now] { cleanupOldLogs(filename, maxAge, now); });
  return w;
}

std::string RotatedWriter::today() const { return base::FormatLocal(env_.Now(), "%Y-%m-%d"); }

bool RotatedWriter::needsRotation() const { return today() != currentDate_; }

base::Status RotatedWriter::openFile() {
  int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open " + filename_));
  file_ = fd;
  failed_ = false;
  return {};
}

base::Status RotatedWriter::reopen() {
  if (file_ >= 0) ::close(file_);
  file_ = -1;
  return openFile();
}

base::Status RotatedWriter::rotate() {
  (void)writeOut();
  if (file_ >= 0) ::close(file_);
  file_ = -1;
  const std::string rotated = filename_ + "." + currentDate_;
  bool moved;
  {
    base::MutexLock archive(tasks_->archiveMu);
    // A clock set back makes a day come round twice: its dated file may be there already, and a
    // rename would replace it. The second part of the day is added to it instead.
    if (env_.Exists(rotated)) {
      moved = AppendWhole(filename_, rotated) && env_.Remove(filename_);
    } else {
      moved = ::rename(filename_.c_str(), rotated.c_str()) == 0;
    }
  }
  if (moved) {
    if (compress_) {
      spawn([rotated, &env = env_, tasks = tasks_] {
        base::MutexLock archive(tasks->archiveMu);
        (void)compressFile(env, rotated);
      });
    }
    currentDate_ = today();
  }
  // After a failed move the same file is opened again and the next write retries the rotation.
  return openFile();
}

base::Status RotatedWriter::writeFile(std::string_view bytes) {
  if (file_ < 0) return base::Fail(base::Error::FromErrno(EBADF, "write " + filename_));
  auto s = base::WriteAll(file_, bytes, filename_);
  if (!s) failed_ = true;
  return s;
}

// Writes the buffer out. Bytes the file did not take stay at the front of the buffer, so a later
// retry sends them again.
base::Status RotatedWriter::writeOut() {
  if (buffered_ == 0) return {};
  if (file_ < 0) return base::Fail(base::Error::FromErrno(EBADF, "write " + filename_));
  size_t done = 0;
  int err = 0;
  while (done < buffered_) {
    ssize_t n = ::write(file_, buffer_.data() + done, buffered_ - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) {
      err = EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (done > 0 && done < buffered_) std::memmove(buffer_.data(), buffer_.data() + done, buffered_ - done);
  buffered_ -= done;
  if (err != 0) {
    failed_ = true;
    return base::Fail(base::Error::FromErrno(err, "write " + filename_));
  }
  return {};
}

base::Result<size_t> RotatedWriter::Write(std::string_view p) {
  base::MutexLock lock(mu_);
  if (closed_) return base::Fail("日志文件已关闭: " + filename_);
  if (rotateDaily_ && needsRotation()) {
    if (auto s = rotate(); !s) return std::unexpected(s.error());
  }
  if (file_ < 0 || failed_) {
    if (auto s = reopen(); !s) return std::unexpected(s.error());
  }
  size_t accepted = 0;
  while (p.size() > kBufferSize - buffered_) {
    if (buffered_ == 0) {
      // Nothing pending: a record larger than the whole buffer goes to the file directly.
      if (auto s = writeFile(p); !s) return std::unexpected(s.error());
      return accepted + p.size();
    }
    // Top the buffer up, write it out, and go on with the rest of the record.
    size_t n = kBufferSize - buffered_;
    size_t pending = buffered_;
    std::memcpy(buffer_.data() + buffered_, p.data(), n);
    buffered_ += n;
    size_t before = buffered_;
    if (auto s = writeOut(); !s) {
      // When none of this record's bytes reached the file, take them back so that the retry does
      // not leave half a record in the file.
      if (before - buffered_ <= pending) buffered_ -= n;
      return std::unexpected(s.error());
    }
    accepted += n;
    p.remove_prefix(n);
  }
  std::memcpy(buffer_.data() + buffered_, p.data(), p.size());
  buffered_ += p.size();
  return accepted + p.size();
}

base::Status RotatedWriter::Flush() {
  base::MutexLock lock(mu_);
  if (closed_ || buffered_ == 0) return {};
  if (file_ < 0 || failed_) {
    if (auto s = reopen(); !s) return s;
  }
  return writeOut();
}

base::Status RotatedWriter::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return {};
  if (buffered_ > 0) {
    if (file_ < 0 || failed_) (void)reopen();
    (void)writeOut();
  }
  buffered_ = 0;
  closed_ = true;
  if (file_ < 0) return {};
  int rc = ::close(file_);
  file_ = -1;
  if (rc != 0) return base::Fail(base::Error::FromErrno(errno, "close " + filename_));
  return {};
}

void RotatedWriter::spawn(std::function<void()> task) {
  std::shared_ptr<Tasks> tasks = tasks_;
  {
    base::MutexLock lock(tasks->mu);
    ++tasks->running;
  }
  try {
    std::thread([tasks, task = std::move(task)] {
      task();
      {
        base::MutexLock lock(tasks->mu);
        --tasks->running;
      }
      tasks->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the work is skipped (a rotated file stays uncompressed, old files stay).
    base::MutexLock lock(tasks->mu);
    --tasks->running;
  }
}

void RotatedWriter::WaitForBackgroundTasks() {
  base::MutexLock lock(tasks_->mu);
  lock.Wait(tasks_->cv, [this]() REQUIRES(tasks_->mu) { return tasks_->running == 0; });
}

base::Status compressFile(base::Env& env, const std::string& path) {
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::Error::FromErrno(errno, "open " + path));
  const std::string gz = path + ".gz";
  if (env.Exists(gz)) {
    // The day has an archive already (the clock was set back): the file goes in as one more gzip
    // member, which readers of gzip take as the continuation of one stream. A failure cuts the
    // archive back to what it held.
    int out = ::open(gz.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (out < 0 || ::fstat(out, &st) != 0 || !S_ISREG(st.st_mode)) {
      int err = out < 0 ? errno : EISDIR;
      if (out >= 0) ::close(out);
      ::close(in);
      return base::Fail(base::Error::FromErrno(err, "open " + gz));
    }
    base::Status status = GzipCopy(
        in, [&](std::span<const char> b) { return base::WriteAll(out, std::string_view(b.data(), b.size()), gz); },
        path);
    ::close(in);
    if (status && ::fsync(out) != 0) status = base::Fail(base::Error::FromErrno(errno, "fsync " + gz));
    if (!status) (void)::ftruncate(out, st.st_size);
    ::close(out);
    if (!status) return status;
    (void)env.Remove(path);
    return {};
  }
  // Written under its final name, as the clean-up of old logs expects; a failure removes it.
  auto out =
      base::AtomicFile::Create(env, gz, {.tempPath = gz, .mode = 0666, .hashing = base::AtomicFile::Hashing::kNone});
  if (!out) {
    ::close(in);
    return base::Fail(out.error());
  }
  base::Status status = GzipCopy(
      in, [&](std::span<const char> b) { return out->Write(b); }, path);
  ::close(in);
  // The source goes only once the compressed copy is complete and on disk, its name included: until
  // the directory is flushed, a power cut may keep the removal and lose the new name. When only that
  // flush fails, both stay.
  if (status) status = out->Commit();
  if (!status) return status;
  (void)env.Remove(path);
  return {};
}

void cleanupOldLogs(const std::string& filename, int maxAge, base::SysTime now) {
  if (maxAge < 1) return;
  const std::string dir = base::DirName(filename);
  const std::string prefix = base::BaseName(filename) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);

  const base::SysTime cutoff = LocalDaysBefore(now, maxAge);
  for (const std::string& name : names) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest(name);
    rest.remove_prefix(prefix.size());
    if (rest.ends_with(".gz")) rest.remove_suffix(3);
    int64_t day;
    if (!ParseDate(rest, day)) continue;
    if (base::SysTime(std::chrono::seconds(day)) < cutoff) ::remove(base::JoinPath({dir, name}).c_str());
  }
}

}  // namespace utils::slog

/*
 * Holds a time floor that only rises, starting from the later of the build time and the stored
 * value. Observe raises it and rewrites the file under the same lock that floor() takes, so a
 * reader may wait for a write in progress.
 */
#include "core/clock_floor.h"

#include <charconv>

#include "base/atomic_file.h"
#include "base/fs.h"
#include "utils/slog/logger.h"

namespace core {
namespace {

constexpr size_t kMaxFileBytes = 64;

}  // namespace

std::string ClockFloor::Format(base::SysTime t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count()) + "\n";
}

// Accepts digits with at most one trailing newline: "1700000000\n" passes, while "", "-5" and
// "17x" fail.
base::Result<base::SysTime> ClockFloor::Parse(const std::string& text) {
  std::string_view v = text;
  if (v.ends_with('\n')) v.remove_suffix(1);
  long long seconds = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || seconds < 0) {
    return base::Fail("时钟下限文件内容无效: \"" + text + "\"");
  }
  return base::SysTime(std::chrono::seconds(seconds));
}

ClockFloor::ClockFloor(base::Env& env, std::string path, base::SysTime buildTime)
    : env_(env), path_(std::move(path)), floor_(buildTime) {
  auto text = base::ReadStateFile(path_, kMaxFileBytes);
  if (!text) {
    if (text.error().Errno() != ENOENT)
      utils::slog::Error("读取时钟下限文件失败", "path", path_, "error", text.error());
    return;
  }
  auto kept = Parse(*text);
  if (!kept) {
    utils::slog::Error("读取时钟下限文件失败", "path", path_, "error", kept.error());
    return;
  }
  floor_ = std::max(floor_, *kept);
}

base::SysTime ClockFloor::floor() const {
  base::MutexLock lock(mu_);
  return floor_;
}

base::Status ClockFloor::Observe(base::SysTime t) {
  // Cut to whole seconds, as the file stores them: with the floor at 100 s, 100.9 s becomes 100 s
  // and causes no write.
  t = std::chrono::floor<std::chrono::seconds>(t);
  base::MutexLock lock(mu_);
  if (t <= floor_) return {};
  // Stays raised even if the write fails; the file then catches up at the next later observation.
  floor_ = t;
  // Under the lock: two observations must not write their files in the opposite order.
  if (auto st = base::ReplaceFileAtomically(env_, path_, Format(t), 0644); !st) {
    utils::slog::Warn("写入时钟下限文件失败", "path", path_, "error", st.error());
    return st;
  }
  return {};
}

}  // namespace core

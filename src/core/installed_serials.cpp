/*
 * Keeps the highest recorded serial per install path in memory, backed by a JSON file read on
 * first use. Lookups and updates both load through loadLocked under one mutex, and a failed load
 * goes back to the caller. An update is written to the file before the map takes it, so memory
 * never runs ahead of a failed write.
 */
#include "core/installed_serials.h"

#include <cerrno>

#include "base/atomic_file.h"
#include "base/fs.h"
#include "base/json_strict.h"

namespace core {
namespace {

// A device has a few hundred install paths at most; the bound keeps a corrupt file from being read
// without end.
constexpr size_t kMaxSerialsBytes = 4 << 20;

}  // namespace

base::Result<std::map<std::string, std::int64_t>> ReadInstalledSerials(const std::string& file) {
  std::map<std::string, std::int64_t> out;
  auto text = base::ReadStateFile(file, kMaxSerialsBytes);
  if (!text) {
    if (text.error().Errno() == ENOENT) return out;
    return base::FailWrap("读取已安装序号文件 " + file + " 失败", text.error());
  }
  auto doc = base::json::Parse(*text);
  if (!doc || doc->kind() != base::json::Kind::kObject)
    return base::Fail("读取已安装序号文件 " + file + " 失败: 不是JSON对象");
  for (const base::json::Member& m : doc->Members()) {
    // Malformed text yields a discarded value instead of an exception, and the integer test
    // rejects it, as it does 3.0. A value from 2^63 to 2^64-1 turns negative in the conversion and
    // fails the sign test.
    auto n = nlohmann::json::parse(m.value.raw(), nullptr, false);
    if (!n.is_number_integer() || n.get<std::int64_t>() < 0)
      return base::Fail("读取已安装序号文件 " + file + " 失败: " + m.key + " 的序号不是非负整数");
    out[m.key] = n.get<std::int64_t>();
  }
  return out;
}

InstalledSerials::InstalledSerials(base::Env& env, std::string file) : env_(env), file_(std::move(file)) {}

base::Status InstalledSerials::loadLocked() {
  if (loaded_) return {};
  auto read = ReadInstalledSerials(file_);
  if (!read) return std::unexpected(read.error());
  map_ = std::move(*read);
  loaded_ = true;
  return {};
}

base::Result<std::int64_t> InstalledSerials::Recorded(const std::string& path) {
  base::MutexLock lock(mu_);
  if (auto st = loadLocked(); !st) return std::unexpected(st.error());
  auto it = map_.find(path);
  return it == map_.end() ? 0 : it->second;
}

base::Status InstalledSerials::Record(const std::string& path, std::int64_t serial) {
  base::MutexLock lock(mu_);
  if (auto st = loadLocked(); !st) return st;
  auto it = map_.find(path);
  // With 7 recorded, 7 or 5 returns without a write. An unknown path counts as 0, so serial 0 is
  // never stored.
  if (serial <= (it == map_.end() ? 0 : it->second)) return {};
  // Changed in a copy: if the write fails, map_ keeps the old serial, and a repeated call tries
  // again instead of returning early above.
  std::map<std::string, std::int64_t> next = map_;
  next[path] = serial;
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [p, s] : next) doc[p] = s;
  if (auto st = base::ReplaceFileAtomically(env_, file_, doc.dump(), 0644); !st)
    return base::FailWrap("写入已安装序号文件 " + file_ + " 失败", st.error());
  map_ = std::move(next);
  return {};
}

}  // namespace core

// Download retry records: the decision before a download, the bookkeeping after it, the hourly
// clean-up and the file that keeps the table across restarts.
#include "core/retry_records.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <vector>

#include "base/atomic_file.h"
#include "base/fold.h"
#include "base/fs.h"
#include "base/json_strict.h"
#include "utils/slog/logger.h"

namespace core {
namespace {

namespace json = base::json;

base::Status DecodeTime(const json::Value& v, std::string_view what, base::ZonedTime& out) {
  if (v.IsNull()) return {};
  if (v.kind() != json::Kind::kString) return base::Fail(json::TypeError(v, what, "time.Time"));
  auto t = base::ParseRFC3339(v.String());
  if (!t) return std::unexpected(t.error());
  out = *t;
  return {};
}

base::Status DecodeInt64(const json::Value& v, std::string_view what, int64_t& out) {
  if (v.IsNull()) return {};
  if (v.kind() != json::Kind::kNumber) return base::Fail(json::TypeError(v, what, "int"));
  std::string_view raw = v.raw();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (ec != std::errc() || end != raw.data() + raw.size()) {
    return base::Fail("json: cannot unmarshal number " + std::string(raw) + " into " + std::string(what) +
                      " of type int");
  }
  out = n;
  return {};
}

base::Status DecodeBool(const json::Value& v, std::string_view what, bool& out) {
  if (v.IsNull()) return {};
  if (v.kind() != json::Kind::kBool) return base::Fail(json::TypeError(v, what, "bool"));
  out = v.Bool();
  return {};
}

base::Status DecodeText(const json::Value& v, std::string_view what, std::string& out) {
  if (v.IsNull()) return {};
  auto s = json::ToString(v, what);
  if (!s) return std::unexpected(s.error());
  out = std::move(*s);
  return {};
}

base::Status DecodeRecord(const json::Value& v, DownloadRetryRecord& rec) {
  if (v.kind() != json::Kind::kObject)
    return base::Fail(json::TypeError(v, "DownloadRetryRecord", "DownloadRetryRecord"));
  // Members are applied in document order, so of two spellings of one name the later one wins.
  for (const json::Member& m : v.Members()) {
    base::Status st;
    if (base::EqualFold(m.key, "AppID")) st = DecodeText(m.value, "DownloadRetryRecord.AppID", rec.AppID);
    else if (base::EqualFold(m.key, "URL")) st = DecodeText(m.value, "DownloadRetryRecord.URL", rec.URL);
    else if (base::EqualFold(m.key, "RetryCount"))
      st = DecodeInt64(m.value, "DownloadRetryRecord.RetryCount", rec.RetryCount);
    else if (base::EqualFold(m.key, "LastRetry"))
      st = DecodeTime(m.value, "DownloadRetryRecord.LastRetry", rec.LastRetry);
    else if (base::EqualFold(m.key, "FirstRetry"))
      st = DecodeTime(m.value, "DownloadRetryRecord.FirstRetry", rec.FirstRetry);
    else if (base::EqualFold(m.key, "IsThirdParty"))
      st = DecodeBool(m.value, "DownloadRetryRecord.IsThirdParty", rec.IsThirdParty);
    if (!st) return st;
  }
  return {};
}

}  // namespace

std::string EncodeRetryRecords(const RetryRecordTable& table) {
  json::Writer w(json::Layout::kIndented);
  w.BeginObject();
  for (const auto& [id, rec] : table) {  // std::map: ascending byte order of the ids
    w.Key(id).BeginObject();
    w.Key("AppID").String(rec.AppID);
    w.Key("URL").String(rec.URL);
    w.Key("RetryCount").Int(rec.RetryCount);
    w.Key("LastRetry").String(base::FormatRFC3339Nano(rec.LastRetry));
    w.Key("FirstRetry").String(base::FormatRFC3339Nano(rec.FirstRetry));
    w.Key("IsThirdParty").Bool(rec.IsThirdParty);
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

base::Result<RetryRecordTable> DecodeRetryRecords(std::string_view text) {
  auto root = json::Parse(text);
  if (!root) return std::unexpected(root.error());
  RetryRecordTable table;
  if (root->IsNull()) return table;
  if (root->kind() != json::Kind::kObject) {
    return base::Fail(json::TypeError(*root, "retry records", "map[string]DownloadRetryRecord"));
  }
  for (const json::Member& m : root->Members()) {
    if (m.value.IsNull()) {
      table.erase(m.key);
      continue;
    }
    DownloadRetryRecord rec;
    if (auto st = DecodeRecord(m.value, rec); !st) return std::unexpected(st.error());
    table[m.key] = std::move(rec);
  }
  return table;
}

bool RetryRecordFromFuture(const DownloadRetryRecord& record, base::Instant now) {
  return record.FirstRetry.instant > now || record.LastRetry.instant > now;
}

bool RetryLimitReached(const DownloadRetryRecord& record, base::Instant now) {
  if (record.IsThirdParty || RetryRecordFromFuture(record, now)) return false;
  if (now - record.FirstRetry.instant > kRetryWindow) return false;  // a new window begins
  return record.RetryCount >= kMaxDownloadRetries;
}

bool RetryRecordExpired(const DownloadRetryRecord& record, base::SysTime now) {
  if (RetryRecordFromFuture(record, base::Instant::FromSys(now))) return true;
  auto lifetime =
      record.IsThirdParty ? std::chrono::duration_cast<std::chrono::hours>(kThirdPartyRecordLifetime) : kRetryWindow;
  return base::Instant::FromSys(now) - record.FirstRetry.instant > lifetime;
}

namespace {

// Which records a table over its bound gives up first: those that have run out, then those that
// refuse nothing now (third-party apps, windows not used up), and only then the limits in force.
// Within each class the oldest window goes first; for a limit that is the one closest to its end.
int TrimClass(const DownloadRetryRecord& rec, base::SysTime now) {
  if (RetryRecordExpired(rec, now)) return 0;
  if (!RetryLimitReached(rec, base::Instant::FromSys(now))) return 1;
  return 2;
}

}  // namespace

void TrimRetryRecords(RetryRecordTable& table, size_t maxBytes, base::SysTime now) {
  // The encoding is "{", then the members joined by ",", each on a line of its own, then "}": the
  // size of the whole is that of its members plus a fixed frame, so members can be weighed one by one.
  constexpr size_t kFrame = 4;      // "{\n" and "\n}"
  constexpr size_t kSeparator = 2;  // ",\n"
  struct Weighed {
    int cls;
    base::Instant first;
    std::string id;
    size_t bytes;
  };
  std::vector<Weighed> order;
  order.reserve(table.size());
  size_t total = kFrame;
  for (const auto& [id, rec] : table) {
    RetryRecordTable one{{id, rec}};
    const size_t bytes = EncodeRetryRecords(one).size() - kFrame + kSeparator;
    order.push_back({TrimClass(rec, now), rec.FirstRetry.instant, id, bytes});
    total += bytes;
  }
  std::ranges::sort(order, [](const Weighed& a, const Weighed& b) {
    if (a.cls != b.cls) return a.cls < b.cls;
    if (a.first != b.first) return a.first < b.first;
    return a.id < b.id;
  });
  for (const Weighed& w : order) {
    if (total <= maxBytes) break;
    table.erase(w.id);
    total -= w.bytes;
  }
  // The weighing is exact, but the bound is what the next start enforces: make sure of it.
  while (!table.empty() && EncodeRetryRecords(table).size() > maxBytes) {
    auto oldest = std::ranges::min_element(
        table, {}, [&](const auto& kv) { return std::pair(TrimClass(kv.second, now), kv.second.FirstRetry.instant); });
    table.erase(oldest);
  }
}

// ---- the table and its file ----------------------------------------------------------------------

RetryTable::RetryTable(base::Env& env, std::string file) : env_(env), file_(std::move(file)) {}

base::ZonedTime RetryTable::now() const { return base::ToLocal(env_.Now()); }

RetryVerdict RetryTable::CanRetry(const std::string& appID) {
  base::WriterMutexLock lock(mu_);
  auto it = table_.find(appID);
  if (it == table_.end()) return RetryVerdict{};
  DownloadRetryRecord& rec = it->second;
  RetryVerdict verdict{true, rec.RetryCount, rec.IsThirdParty};
  if (rec.IsThirdParty) return verdict;

  base::ZonedTime t = now();
  if (RetryRecordFromFuture(rec, t.instant)) {
    // The clock was set back, or the file came from another device: such a record would refuse
    // the app for as long as the difference lasts.
    utils::slog::Warn("重试记录时间晚于当前时间，按过期处理", "appId", appID);
    table_.erase(it);
    changed_ = true;
    return RetryVerdict{};
  }
  if (t.instant - rec.FirstRetry.instant > kRetryWindow) {
    // A new window; the file learns of it with the next save.
    rec.RetryCount = 0;
    rec.FirstRetry = t;
    verdict.retryCount = 0;
    return verdict;
  }
  verdict.allowed = !RetryLimitReached(rec, t.instant);
  return verdict;
}

bool RetryTable::LimitReached(const std::string& appID) const {
  base::ReaderMutexLock lock(mu_);
  auto it = table_.find(appID);
  return it != table_.end() && RetryLimitReached(it->second, now().instant);
}

void RetryTable::Record(const std::string& appID, const std::string& url, bool isThirdParty, bool success) {
  base::WriterMutexLock lock(mu_);
  if (success) {
    table_.erase(appID);
  } else {
    base::ZonedTime t = now();
    auto [it, created] = table_.try_emplace(appID);
    DownloadRetryRecord& rec = it->second;
    if (created) {
      rec.AppID = appID;
      rec.FirstRetry = t;
      rec.IsThirdParty = isThirdParty;
    }
    rec.RetryCount++;
    rec.LastRetry = t;
    rec.URL = url;
    utils::slog::Warn("记录下载失败重试", "appId", appID, "retryCount", rec.RetryCount, "isThirdParty",
                      rec.IsThirdParty, "timeSinceFirst", t.instant - rec.FirstRetry.instant);
  }
  // Written once at the end of the run (Flush), not per attempt: a run of n failing entries would
  // otherwise write the growing table n times over.
  changed_ = true;
}

void RetryTable::Flush() {
  base::WriterMutexLock lock(mu_);
  if (changed_) save();
}

RetryRecordTable RetryTable::records() const {
  base::ReaderMutexLock lock(mu_);
  return table_;
}

void RetryTable::CleanupExpired() {
  base::WriterMutexLock lock(mu_);
  base::SysTime t = env_.Now();
  std::vector<std::string> expired;
  for (const auto& [id, rec] : table_) {
    if (RetryRecordExpired(rec, t)) expired.push_back(id);
  }
  for (const auto& id : expired) {
    if (RetryRecordFromFuture(table_.at(id), base::Instant::FromSys(t)))
      utils::slog::Warn("重试记录时间晚于当前时间，按过期处理", "appId", id);
    table_.erase(id);
    utils::slog::Debug("清理过期重试记录", "appId", id);
  }
  if (!expired.empty()) {
    utils::slog::Debug("清理过期重试记录完成", "清理数量", expired.size());
    save();
  }
}

void RetryTable::Load() {
  // Runs during construction, before any other task can reach the table; the lock is taken anyway
  // so that the table is never touched without it.
  base::WriterMutexLock lock(mu_);
  auto text = base::ReadStateFile(file_, kRetryRecordsFileMaxBytes);
  if (!text) {
    if (text.error().Errno() != ENOENT) utils::slog::Error("读取重试记录文件失败", "error", text.error());
    return;
  }
  auto table = DecodeRetryRecords(*text);
  if (!table) {
    utils::slog::Error("解析重试记录文件失败", "error", table.error());
    return;
  }
  table_ = std::move(*table);
  utils::slog::Debug("成功加载重试记录", "记录数量", table_.size());
}

void RetryTable::save() {
  std::string text = EncodeRetryRecords(table_);
  if (text.size() > kRetryRecordsFileMaxBytes) {
    // A file the next start refuses to read would forget every limit at once; the table gives up
    // the records that matter least instead, and memory keeps what the file says.
    const size_t before = table_.size();
    TrimRetryRecords(table_, kRetryRecordsFileMaxBytes, env_.Now());
    text = EncodeRetryRecords(table_);
    utils::slog::Warn("重试记录超出文件上限，已删除部分记录", "删除数量", before - table_.size(), "保留数量",
                      table_.size(), "上限字节", kRetryRecordsFileMaxBytes);
  }
  // Written beside the old file and renamed over it: a crash during a save leaves the old table,
  // never a truncated one.
  if (auto st = base::ReplaceFileAtomically(env_, file_, text, 0644); !st) {
    utils::slog::Error("保存重试记录文件失败", "error", st.error());
    return;  // still changed: the next flush tries again
  }
  changed_ = false;
  utils::slog::Debug("重试记录已保存到文件", "文件路径", file_);
}

}  // namespace core

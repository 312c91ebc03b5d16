// Per-app records of failed downloads, the limits that throttle apps whose downloads keep failing,
// and the JSON form of the record table in the workspace file ".retry_records.json".
//
// File form: one object whose members are the app ids in ascending byte order, each a record object
// with "AppID", "URL", "RetryCount", "LastRetry", "FirstRetry", "IsThirdParty" in this order; two
// spaces of indentation, ": " after names, no final newline; "<", ">", "&", U+2028 and U+2029
// escaped as \u003c \u003e \u0026 \u2028 \u2029; times in RFC 3339 with the fraction trimmed and
// the offset they carry. Reading matches member names without regard to letter case, ignores other
// members, leaves missing or null members at their zero values, drops records that are null and
// rejects the whole text when anything (a time included) does not decode.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

namespace core {

/// Failed downloads allowed per window for apps without IsThirdParty.
inline constexpr int64_t kMaxDownloadRetries = 5;
/// Length of a retry window, and lifetime of the record of an app without IsThirdParty, from FirstRetry.
inline constexpr std::chrono::hours kRetryWindow{24};
/// Lifetime of the record of an app with IsThirdParty, from FirstRetry.
inline constexpr std::chrono::hours kThirdPartyRecordLifetime{24 * 7};
/// The file's name in the workspace.
inline constexpr const char* kRetryRecordsFileName = ".retry_records.json";

/// The failed downloads of one app.
struct DownloadRetryRecord {
  std::string AppID;
  std::string URL;             // the entry's BinaryURL at the latest failed attempt
  int64_t RetryCount = 0;      // failed attempts in the current window
  base::ZonedTime LastRetry;   // latest failed attempt
  base::ZonedTime FirstRetry;  // start of the current window
  bool IsThirdParty = false;   // the entry's flag when the record was made; never changed afterwards

  friend bool operator==(const DownloadRetryRecord&, const DownloadRetryRecord&) = default;
};

/// App id → record.
using RetryRecordTable = std::map<std::string, DownloadRetryRecord>;

/// The table as the file's text. The encoding cannot fail: text that is not valid UTF-8 is written
/// with U+FFFD in place of the bad bytes.
std::string EncodeRetryRecords(const RetryRecordTable& table);

/// The file's text as a table (the literal null gives an empty table).
base::Result<RetryRecordTable> DecodeRetryRecords(std::string_view text);

/// Bound of the file's size, when it is read and when it is written: far above any real table (one
/// record per failing app); a table that would pass it is trimmed (TrimRetryRecords) before it is
/// written, so that the next start always reads back what was written.
inline constexpr size_t kRetryRecordsFileMaxBytes = 4 << 20;

/// Drops records from `table` until its encoding fits in `maxBytes`: first those that have run out
/// at `now`, then those that refuse nothing at `now`, then the limits in force; within each, the
/// oldest window (FirstRetry) first.
void TrimRetryRecords(RetryRecordTable& table, size_t maxBytes, base::SysTime now);

/// True when `record` carries a time after `now` (the clock was set back, or the record came from
/// another device).
bool RetryRecordFromFuture(const DownloadRetryRecord& record, base::Instant now);

/// True when the limit refuses a download of the record's app at `now`: an app without
/// IsThirdParty whose current window (not dated in the future, not yet over) holds
/// kMaxDownloadRetries failed attempts.
bool RetryLimitReached(const DownloadRetryRecord& record, base::Instant now);

/// True when `record` has outlived its lifetime at `now` (measured from FirstRetry), or is dated in
/// the future.
bool RetryRecordExpired(const DownloadRetryRecord& record, base::SysTime now);

/// The answer of the retry limit, with what the refusing callers log.
struct RetryVerdict {
  bool allowed = true;
  int64_t retryCount = 0;     // the record's RetryCount (0 without a record)
  bool isThirdParty = false;  // the record's IsThirdParty
  explicit operator bool() const { return allowed; }
};

/// The table of one agent with its file: asked before every download, told after every attempt,
/// cleaned hourly. Every operation may be called from any task.
class RetryTable {
 public:
  /// `env` (the clock, the file's replace) must outlive the table.
  RetryTable(base::Env& env, std::string file);
  RetryTable(const RetryTable&) = delete;
  RetryTable& operator=(const RetryTable&) = delete;

  /// Replaces the table with the file's; a missing file leaves it empty, an unreadable one is logged
  /// and leaves it as it is.
  void Load();
  /// Whether a download of `appID` may be tried now. Restarts a window that has run out and drops a
  /// record dated in the future, in memory.
  RetryVerdict CanRetry(const std::string& appID);
  /// Bookkeeping after a download attempt, in memory: a success drops the app's record, a failure
  /// counts against it (`url` and `isThirdParty` as the entry says; the flag only for a new record).
  void Record(const std::string& appID, const std::string& url, bool isThirdParty, bool success);
  /// Whether the limit refuses a download of `appID` now; unlike CanRetry it changes no record.
  bool LimitReached(const std::string& appID) const;
  /// Drops the records that have run out and writes the table when it dropped any.
  void CleanupExpired();
  /// Writes the table to its file when it changed since the last write.
  void Flush();
  RetryRecordTable records() const;
  const std::string& file() const { return file_; }

 private:
  base::ZonedTime now() const;
  /// Writes the table (trimmed to the file's bound first when it would pass it).
  void save() REQUIRES(mu_);

  base::Env& env_;
  const std::string file_;
  mutable base::SharedMutex mu_;
  RetryRecordTable table_ GUARDED_BY(mu_);
  bool changed_ GUARDED_BY(mu_) = false;  // the file is behind the table
};

}  // namespace core

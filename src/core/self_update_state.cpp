/*
 * Turns two small JSON files into typed records and back, decides from one of them at start-up
 * whether a new executable is kept, counted or rolled back, and runs an in-memory phase machine
 * for the update in progress. The disk half is free functions without locks: each call reads the
 * file afresh, decides, and writes or removes it, so nothing is cached between calls. The phase
 * half keeps its state under one mutex, and each phase change passes through moveTo, which
 * consults the transition table. A successful run goes Claim, Prepare, BeginSwap, BeginTrial,
 * EndTrial, EndTask; Release leaves early, before the trial begins. Calls out of that order are
 * refused by the table and leave the phase as it was.
 */
#include "core/self_update_state.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/atomic_file.h"
#include "base/fs.h"
#include "base/path.h"
#include "utils/file/verifier.h"
#include "utils/slog/logger.h"

namespace core {
namespace {

// Both files hold a few dozen bytes; anything much larger was not written by us.
constexpr size_t kMaxStateBytes = size_t{64} * 1024;

// Has three outcomes that callers must keep apart: an error, a success holding nullopt when the
// file does not exist, and a success holding an object. Only ENOENT counts as absence; any other
// read failure is an error.
base::Result<std::optional<nlohmann::json>> ReadObject(const std::string& path) {
  auto text = base::ReadStateFile(path, kMaxStateBytes);
  if (!text) {
    if (text.error().Errno() == ENOENT) return std::optional<nlohmann::json>{};
    return base::FailWrap("读取 " + path + " 失败", text.error());
  }
  // The last argument turns parse exceptions off, so malformed text comes back as a discarded
  // value and is caught by the check below.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::Fail("读取 " + path + " 失败: 不是JSON对象");
  return std::optional<nlohmann::json>(std::move(doc));
}

base::Status WriteObject(base::Env& env, const std::string& path, const nlohmann::json& doc) {
  return base::ReplaceFileAtomically(env, path, doc.dump(), 0644);
}

// False for a missing key as well as for a value of another type; `out` is then left untouched.
// Int follows the same rule and also refuses a number written with a fraction, such as 3.0.
bool Text(const nlohmann::json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool Int(const nlohmann::json& doc, const char* key, int64_t& out) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

std::string FileChecksum(const std::string& path) {
  auto digest = utils::file::Sha256Hash(path);
  return digest ? utils::file::ToHex(*digest) : std::string();
}

// The uncommitted version goes away for good: the backup first, so that a record is never missing
// while a backup that the next start would take for an interrupted swap is still there.
void Forget(base::Env& env, const std::string& exe) {
  (void)env.Remove(exe + ".backup");
  (void)env.Remove(CommitFilePath(exe));
  (void)env.SyncDir(base::DirName(exe));
}

}  // namespace

int64_t UnixSeconds(base::SysTime t) {
  // The cast drops the fraction of a second: 12.9 s after the epoch gives 12.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string CommitFilePath(const std::string& exe) { return exe + ".commit"; }

base::Result<std::optional<PendingCommit>> ReadPendingCommit(const std::string& path) {
  auto doc = ReadObject(path);
  if (!doc) return base::Fail(doc.error());
  const std::optional<nlohmann::json> obj = std::move(*doc);
  if (!obj) return std::optional<PendingCommit>{};
  PendingCommit p;
  // A reference into `obj`, which therefore has to stay alive until the fields have been copied
  // out.
  const nlohmann::json& d = *obj;
  if (!Text(d, "appId", p.appId) || !Text(d, "url", p.url) || !Text(d, "checksum", p.checksum) ||
      !Int(d, "since", p.since) || !Int(d, "starts", p.starts)) {
    return base::Fail("读取 " + path + " 失败: 缺少字段");
  }
  auto rb = d.find("rolledBack");
  // Unlike the five fields above, this one may be absent: a missing or non-boolean value reads as
  // not rolled back.
  p.rolledBack = rb != d.end() && rb->is_boolean() && rb->get<bool>();
  return std::optional<PendingCommit>(std::move(p));
}

base::Status WritePendingCommit(base::Env& env, const std::string& path, const PendingCommit& p) {
  nlohmann::json doc = {{"appId", p.appId}, {"url", p.url},       {"checksum", p.checksum},
                        {"since", p.since}, {"starts", p.starts}, {"rolledBack", p.rolledBack}};
  return WriteObject(env, path, doc);
}

StartOutcome CountUncommittedStart(base::Env& env, const std::string& exe, std::chrono::seconds commitPeriod,
                                   int maxStarts) {
  const std::string path = CommitFilePath(exe);
  auto read = ReadPendingCommit(path);
  if (!read) {
    // Guessing could roll back a good version or keep a bad one: the record stays for someone to
    // look at, and the backup with it (the interrupted-swap repair leaves a backup alone while a
    // record exists).
    utils::slog::Error("读取自更新提交记录失败", "error", read.error());
    return StartOutcome::kNone;
  }
  std::optional<PendingCommit> found = std::move(*read);
  if (!found) return StartOutcome::kNone;
  PendingCommit p = std::move(*found);
  if (p.rolledBack) return StartOutcome::kNone;  // the running agent records the failure
  // Checked before the age and the count, because both describe only the version named in the
  // record: going on with a foreign file could put the backup over an executable that someone
  // installed by hand.
  if (FileChecksum(exe) != p.checksum) {
    utils::slog::Warn("可执行文件已被替换，丢弃未提交的自更新记录", "path", exe);
    Forget(env, exe);
    return StartOutcome::kNone;
  }
  const int64_t now = UnixSeconds(env.Now());
  // The age is tested before the start is counted, so a late start commits whatever the count is.
  // With a period of 600 s and a take-over at 1000, a start at 1600 commits, one at 1599 is
  // counted, and one at 900 commits through the second condition.
  if (now - p.since >= commitPeriod.count() || now < p.since) {
    // A clock set back below the take-over cannot say how long the version ran; it has run at
    // least once without a counted failure, and a record that never commits would hold the backup
    // for ever.
    utils::slog::Info("新版本已稳定运行，提交自更新", "appId", p.appId);
    Forget(env, exe);
    return StartOutcome::kCommitted;
  }
  ++p.starts;
  // The start that reaches the limit is itself the one that rolls back. With `maxStarts` 3 and a
  // record at 0, the first two starts store 1 and 2 and return kCounted; the third makes it 3 and
  // falls through to the rollback.
  if (p.starts < maxStarts) {
    if (auto st = WritePendingCommit(env, path, p); !st)
      utils::slog::Error("写入自更新提交记录失败", "error", st.error());
    utils::slog::Info("新版本尚未提交，记录启动次数", "appId", p.appId, "starts", p.starts);
    return StartOutcome::kCounted;
  }
  const std::string backup = exe + ".backup";
  // With nothing to go back to, the record is removed too, so later starts find none and the
  // current executable simply stays.
  if (!env.Exists(backup)) {
    utils::slog::Error("新版本多次启动失败，但没有可恢复的备份", "appId", p.appId);
    (void)env.Remove(path);
    return StartOutcome::kNone;
  }
  // The record says "rolled back" before the rename: after a power cut in between, the next start
  // finds the backup beside a rolled-back record, which the interrupted-swap repair puts in place.
  p.rolledBack = true;
  // If the mark cannot be stored, the rename is not attempted, which keeps the order of mark
  // first, files second.
  if (auto st = WritePendingCommit(env, path, p); !st) {
    utils::slog::Error("写入自更新提交记录失败", "error", st.error());
    return StartOutcome::kNone;
  }
  if (auto st = env.Rename(backup, exe); !st) {
    utils::slog::Error("恢复备份失败", "error", st.error());
    return StartOutcome::kNone;
  }
  (void)env.SyncDir(base::DirName(exe));
  utils::slog::Error("新版本在提交前多次启动，已回滚到旧版本", "appId", p.appId, "starts", p.starts);
  return StartOutcome::kRolledBack;
}

bool CommitIfDue(base::Env& env, const std::string& exe, std::chrono::seconds commitPeriod) {
  auto read = ReadPendingCommit(CommitFilePath(exe));
  if (!read) return false;
  const std::optional<PendingCommit> found = std::move(*read);
  // A rolled-back record is kept however old it is: it still carries the failure that has to be
  // recorded.
  if (!found || found->rolledBack) return false;
  const int64_t now = UnixSeconds(env.Now());
  // The exact negation of the commit condition in CountUncommittedStart, so a running process and
  // a fresh start agree on when a version is due. The two must be changed together.
  if (now - found->since < commitPeriod.count() && now >= found->since) return false;
  utils::slog::Info("新版本已稳定运行，提交自更新", "appId", found->appId);
  Forget(env, exe);
  return true;
}

base::Result<SelfUpdateState> ReadSelfUpdateState(const std::string& path) {
  auto doc = ReadObject(path);
  if (!doc) return base::Fail(doc.error());
  SelfUpdateState s;
  const std::optional<nlohmann::json> obj = std::move(*doc);
  if (!obj) return s;
  const nlohmann::json& d = *obj;
  auto h = d.find("handovers");
  auto r = d.find("refused");
  // Both keys are required even when they hold nothing; WriteSelfUpdateState accordingly writes an
  // empty array and an empty object.
  if (h == d.end() || !h->is_array() || r == d.end() || !r->is_object()) {
    return base::Fail("读取 " + path + " 失败: 缺少字段");
  }
  for (const auto& t : *h) {
    if (!t.is_number_integer()) return base::Fail("读取 " + path + " 失败: handovers 不是整数");
    s.handovers.push_back(t.get<int64_t>());
  }
  for (const auto& [sum, until] : r->items()) {
    if (!until.is_number_integer()) return base::Fail("读取 " + path + " 失败: refused 不是整数");
    s.refused[sum] = until.get<int64_t>();
  }
  return s;
}

base::Status WriteSelfUpdateState(base::Env& env, const std::string& path, const SelfUpdateState& s) {
  // Starts as an object on purpose: a default json value is null, and with no refusals it would be
  // written as null, which ReadSelfUpdateState rejects.
  nlohmann::json refused = nlohmann::json::object();
  for (const auto& [sum, until] : s.refused) refused[sum] = until;
  return WriteObject(env, path, nlohmann::json{{"handovers", s.handovers}, {"refused", refused}});
}

// ---- the phase of the running process's self-update ---------------------------------------------

std::string_view SelfUpdatePhaseName(SelfUpdatePhase phase) {
  switch (phase) {
    case SelfUpdatePhase::kWaiting: return "waiting";
    case SelfUpdatePhase::kDownloading: return "downloading";
    case SelfUpdatePhase::kPrepared:
    case SelfUpdatePhase::kSwapping: return "prepared";
    case SelfUpdatePhase::kTrial: return "trial";
    case SelfUpdatePhase::kIdle:
    case SelfUpdatePhase::kHandingOver:
    case SelfUpdatePhase::kHandedOver: break;
  }
  return "idle";
}

bool SelfUpdateTransitionAllowed(SelfUpdatePhase from, SelfUpdatePhase to) {
  using P = SelfUpdatePhase;
  // Waiting cannot be renewed directly: a run whose budget is still spent goes through Claim to
  // downloading and from there back to waiting. A trial has a single exit, so Release has no
  // effect once it has begun.
  switch (from) {
    case P::kIdle:
    case P::kWaiting: return to == P::kIdle || to == P::kDownloading;
    case P::kDownloading: return to == P::kIdle || to == P::kWaiting || to == P::kPrepared;
    case P::kPrepared: return to == P::kIdle || to == P::kSwapping;
    case P::kSwapping: return to == P::kIdle || to == P::kTrial;
    case P::kTrial: return to == P::kHandingOver;
    case P::kHandingOver: return to == P::kHandedOver;
    case P::kHandedOver: break;  // the process image is about to be replaced, or a stop carries on from here
  }
  return false;
}

namespace {

// The phases during which a stop must wait: the executable is being swapped, or the process is
// about to become whatever lies at its path.
bool Swapping(SelfUpdatePhase phase) {
  // Prepared is left out because BeginSwap can still turn that task away, and handed over because
  // the task has finished; entering the latter is what frees a waiting stop after a trial.
  return phase == SelfUpdatePhase::kSwapping || phase == SelfUpdatePhase::kTrial ||
         phase == SelfUpdatePhase::kHandingOver;
}

}  // namespace

// Joining here, before the members are destroyed, lets tasks still use the mutex and the status;
// destroying a joinable std::thread would also terminate the process.
SelfUpdateProgress::~SelfUpdateProgress() { JoinTasks(); }

bool SelfUpdateProgress::moveTo(SelfUpdatePhase to) {
  if (!SelfUpdateTransitionAllowed(status_.phase, to)) return false;
  const bool wasSwapping = Swapping(status_.phase);
  status_.phase = to;
  status_.state = SelfUpdatePhaseName(to);
  if (to != SelfUpdatePhase::kWaiting) status_.waitUntil.reset();
  // Wakes waiters only when the whole stretch is left, as in swapping to idle or handing over to
  // handed over. Steps inside it, such as swapping to trial, stay silent.
  if (wasSwapping && !Swapping(to)) swapEnded_.notify_all();
  return true;
}

void SelfUpdateProgress::noteResult(const char* result, std::string error) {
  status_.lastResult = result;
  status_.lastError = std::move(error);
  status_.lastTime = env_.Now();
}

bool SelfUpdateProgress::Claim() {
  base::MutexLock lock(mu_);
  // The test and the move happen under one lock, so of two runs claiming at once only one gets
  // true.
  if (status_.phase != SelfUpdatePhase::kIdle && status_.phase != SelfUpdatePhase::kWaiting) return false;
  return moveTo(SelfUpdatePhase::kDownloading);
}

bool SelfUpdateProgress::Wait(base::SysTime until) {
  base::MutexLock lock(mu_);
  if (!moveTo(SelfUpdatePhase::kWaiting)) return false;
  status_.waitUntil = until;
  // Read before the flag is set: successive waits answer true, false, false until BudgetAllows
  // clears it, and the next one answers true again.
  const bool first = !budgetNoted_;
  budgetNoted_ = true;
  return first;
}

void SelfUpdateProgress::BudgetAllows() {
  base::MutexLock lock(mu_);
  budgetNoted_ = false;
}

base::Status SelfUpdateProgress::Prepare(std::function<void()> task) {
  base::MutexLock lock(mu_);
  // Before the task exists: with no delay it may reach its swap before this returns.
  if (!moveTo(SelfUpdatePhase::kPrepared)) return base::Fail("自更新状态不允许准备替换");
  try {
    // The thread starts while the lock is held, so a task that calls BeginSwap at once blocks
    // there until this function has returned.
    tasks_.emplace_back(std::move(task));
  } catch (const std::system_error& e) {
    utils::slog::Error("启动替换任务失败", "error", base::Error(e.what()));
    return base::Fail(e.what());
  }
  return {};
}

bool SelfUpdateProgress::BeginSwap(const std::atomic<bool>& stopping) {
  base::MutexLock lock(mu_);
  if (stopping) return false;
  return moveTo(SelfUpdatePhase::kSwapping);
}

bool SelfUpdateProgress::advance(SelfUpdatePhase to, const char* result, std::string error) {
  base::MutexLock lock(mu_);
  if (!moveTo(to)) return false;
  // Noted under the same lock as the move, so status() never shows the new phase with the old
  // result, and a refused move leaves the earlier result in place.
  if (result) noteResult(result, std::move(error));
  return true;
}

void SelfUpdateProgress::BeginTrial() { (void)advance(SelfUpdatePhase::kTrial, nullptr, {}); }
void SelfUpdateProgress::EndTrial(const char* result, std::string error) {
  (void)advance(SelfUpdatePhase::kHandingOver, result, std::move(error));
}
void SelfUpdateProgress::EndTask() { (void)advance(SelfUpdatePhase::kHandedOver, nullptr, {}); }
void SelfUpdateProgress::Release(const char* result, std::string error) {
  (void)advance(SelfUpdatePhase::kIdle, result, std::move(error));
}

void SelfUpdateProgress::Settle(const char* result) {
  base::MutexLock lock(mu_);
  // The explicit test is needed because the table also allows downloading and prepared to go to
  // idle: without it, a run that found nothing to do would end another run's update. The result is
  // noted either way.
  if (status_.phase == SelfUpdatePhase::kIdle || status_.phase == SelfUpdatePhase::kWaiting)
    moveTo(SelfUpdatePhase::kIdle);
  noteResult(result, {});
}

void SelfUpdateProgress::Note(const char* result, std::string error) {
  base::MutexLock lock(mu_);
  noteResult(result, std::move(error));
}

void SelfUpdateProgress::WaitForSwap() {
  base::MutexLock lock(mu_);
  lock.Wait(swapEnded_, [this]() REQUIRES(mu_) { return !Swapping(status_.phase); });
}

void SelfUpdateProgress::JoinTasks() {
  std::vector<std::thread> tasks;
  {
    base::MutexLock lock(mu_);
    // The threads are taken out under the lock but joined outside it, since a task needs the same
    // mutex to advance its phase and would otherwise never finish. A second call finds the list
    // empty and returns at once. A task must not call this itself, as it would be joining its own
    // thread.
    tasks.swap(tasks_);
  }
  for (std::thread& t : tasks) t.join();
}

void SelfUpdateProgress::SetBeforeHandover(std::function<void()> beforeHandover) {
  base::MutexLock lock(mu_);
  beforeHandover_ = std::move(beforeHandover);
}

std::function<void()> SelfUpdateProgress::beforeHandover() const {
  std::function<void()> hook;
  {
    base::MutexLock lock(mu_);
    // Copied so that the caller runs the hook without the lock held, leaving the hook free to call
    // back into this object. The copy is empty when no hook was set, and calling an empty
    // std::function throws.
    hook = beforeHandover_;
  }
  return hook;
}

SelfUpdateStatus SelfUpdateProgress::status() const {
  base::MutexLock lock(mu_);
  return status_;
}

}  // namespace core

/*
 * Keeps the trial and refusal records of guarded apps in memory with a JSON file behind them, and
 * passes trial outcomes to a worker thread. Each record call takes mu_, loads the file on first
 * need, changes a copy of the state and adopts the copy only after it has been written. Outcomes
 * travel separately: Post appends to a queue under queueMu_, and the detached worker takes them
 * out one by one. The two locks are never held together here, so posting does not wait for a file
 * write.
 */
#include "core/app_trials.h"

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/fs.h"
#include "utils/slog/logger.h"

namespace core {
namespace {

// A device has a few hundred guarded apps at most; the bound keeps a corrupt file from being read
// without end.
constexpr size_t kMaxTrialsBytes = 4 << 20;

int64_t Seconds(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
base::SysTime FromSeconds(int64_t s) { return base::SysTime(std::chrono::seconds(s)); }

// Times are stored as whole seconds since the epoch, so fractions are lost on a reload.
// ReadAppTrials demands each key written here; renaming one makes existing files unreadable.
std::string Encode(const AppTrialState& state) {
  nlohmann::ordered_json trials = nlohmann::ordered_json::object(), refused = nlohmann::ordered_json::object();
  for (const auto& [id, t] : state.trials) {
    trials[id] = {{"path", t.path},         {"checksum", t.checksum},
                  {"previous", t.previous}, {"started", Seconds(t.started)},
                  {"url", t.url},           {"third_party", t.thirdParty}};
  }
  for (const auto& [id, r] : state.refused) {
    refused[id] = {{"checksum", r.checksum}, {"at", Seconds(r.at)}, {"exit", r.exit}};
  }
  return nlohmann::ordered_json{{"trials", trials}, {"refused", refused}}.dump();
}

}  // namespace

base::Result<AppTrialState> ReadAppTrials(const std::string& file) {
  AppTrialState out;
  auto text = base::ReadStateFile(file, kMaxTrialsBytes);
  if (!text) {
    // Only a missing file counts as empty. Treating another read error that way would let the next
    // write replace records that still exist.
    if (text.error().Errno() == ENOENT) return out;
    return base::FailWrap("读取守护应用试运行文件 " + file + " 失败", text.error());
  }
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
  // and so fails the check below.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  auto bad = [&](const std::string& why) { return base::Fail("读取守护应用试运行文件 " + file + " 失败: " + why); };
  if (!doc.is_object()) return bad("不是JSON对象");
  const auto trials = doc.find("trials"), refused = doc.find("refused");
  if (trials == doc.end() || !trials->is_object() || refused == doc.end() || !refused->is_object())
    return bad("缺少 trials 或 refused 对象");
  for (const auto& [id, t] : trials->items()) {
    // The null default turns a missing key into a type mismatch, so one test covers both cases and
    // the plain lookups below cannot miss. One bad record rejects the whole file.
    if (!t.is_object() || !t.value("path", nlohmann::json()).is_string() ||
        !t.value("checksum", nlohmann::json()).is_string() || !t.value("previous", nlohmann::json()).is_string() ||
        !t.value("started", nlohmann::json()).is_number_integer() || !t.value("url", nlohmann::json()).is_string() ||
        !t.value("third_party", nlohmann::json()).is_boolean())
      return bad("试运行记录 " + id + " 不完整");
    out.trials[id] = AppTrial{t["path"],     t["checksum"],
                              t["previous"], FromSeconds(t["started"].get<int64_t>()),
                              t["url"],      t["third_party"].get<bool>()};
  }
  for (const auto& [id, r] : refused->items()) {
    if (!r.is_object() || !r.value("checksum", nlohmann::json()).is_string() ||
        !r.value("at", nlohmann::json()).is_number_integer() || !r.value("exit", nlohmann::json()).is_string())
      return bad("拒绝记录 " + id + " 不完整");
    out.refused[id] = RefusedRelease{r["checksum"], FromSeconds(r["at"].get<int64_t>()), r["exit"]};
  }
  return out;
}

AppTrials::AppTrials(base::Env& env, std::string file) : env_(env), file_(std::move(file)) {}

AppTrials::~AppTrials() { StopOutcomes(true); }

base::Status AppTrials::loadLocked() {
  if (loaded_) return {};
  auto read = ReadAppTrials(file_);
  if (!read) return std::unexpected(read.error());
  state_ = std::move(*read);
  loaded_ = true;
  return {};
}

base::Status AppTrials::writeLocked(AppTrialState next) {
  // The file goes first: if the write fails, state_ keeps its old value and the caller gets the
  // error.
  if (auto st = base::ReplaceFileAtomically(env_, file_, Encode(next), 0644); !st)
    return base::FailWrap("写入守护应用试运行文件 " + file_ + " 失败", st.error());
  state_ = std::move(next);
  return {};
}

base::Result<AppTrialState> AppTrials::State() {
  base::MutexLock lock(mu_);
  if (auto st = loadLocked(); !st) return std::unexpected(st.error());
  return state_;
}

base::Status AppTrials::Begin(const std::string& id, const AppTrial& trial) {
  base::MutexLock lock(mu_);
  if (auto st = loadLocked(); !st) return st;
  AppTrialState next = state_;
  next.trials[id] = trial;
  return writeLocked(std::move(next));
}

base::Status AppTrials::Finish(const std::string& id) {
  base::MutexLock lock(mu_);
  if (auto st = loadLocked(); !st) return st;
  // Without a trial there is nothing to change, so the file is not rewritten.
  if (!state_.trials.contains(id)) return {};
  AppTrialState next = state_;
  next.trials.erase(id);
  return writeLocked(std::move(next));
}

base::Status AppTrials::Refuse(const std::string& id, const RefusedRelease& refused) {
  base::MutexLock lock(mu_);
  if (auto st = loadLocked(); !st) return st;
  AppTrialState next = state_;
  // Both changes go into one copy, so no written file shows the trial gone without its refusal.
  next.trials.erase(id);
  next.refused[id] = refused;
  return writeLocked(std::move(next));
}

base::Result<std::optional<RefusedRelease>> AppTrials::Refused(const std::string& id, const std::string& checksum,
                                                               base::SysTime now) {
  base::MutexLock lock(mu_);
  if (auto st = loadLocked(); !st) return std::unexpected(st.error());
  auto it = state_.refused.find(id);
  // The refusal holds for one checksum only; a different release of the same app is let through at
  // once.
  if (it == state_.refused.end() || it->second.checksum != checksum) return std::nullopt;
  // A clock set back before the refusal counts from where it now stands, so that it cannot refuse
  // a release for longer than the day either way.
  const auto age = now - it->second.at;
  // At an age of 23 h 59 min the release is still refused, at exactly 24 h it is free; an age of
  // -30 h, after the clock was set back, frees it too.
  if (age >= kTrialRefusal || age <= -kTrialRefusal) return std::nullopt;
  return it->second;
}

void AppTrials::StartOutcomes(std::function<void(const utils::daemon::TrialOutcome&)> handle) {
  {
    base::MutexLock lock(queueMu_);
    // Set before the thread exists, so that a StopOutcomes(true) straight afterwards waits for it.
    running_ = true;
  }
  // Detached: the agent never destroys its update manager, so nothing would join the thread when
  // the process ends; StopOutcomes(true) waits for its end through running_ instead.
  std::thread([this, handle = std::move(handle)] {
    for (;;) {
      utils::daemon::TrialOutcome next;
      {
        base::MutexLock lock(queueMu_);
        lock.Wait(queueCv_, [this]() REQUIRES(queueMu_) { return stopping_ || !queue_.empty(); });
        if (stopping_) {
          // Under the lock: once a waiter sees it, the thread touches nothing of this object.
          running_ = false;
          queueCv_.notify_all();
          return;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without queueMu_, so Post can queue more while a slow handler works.
      handle(next);
    }
  }).detach();
}

void AppTrials::Post(const utils::daemon::TrialOutcome& outcome) {
  {
    base::MutexLock lock(queueMu_);
    // stopping_ is never reset, so outcomes posted after a stop are dropped.
    if (stopping_) return;
    queue_.push_back(outcome);
  }
  queueCv_.notify_one();
}

void AppTrials::StopOutcomes(bool join) {
  base::MutexLock lock(queueMu_);
  stopping_ = true;
  queue_.clear();
  queueCv_.notify_all();
  // Returns at once if no thread was started. Must not be reached from within the handler with
  // `join` set: the worker would wait for its own end.
  if (join) lock.Wait(queueCv_, [this]() REQUIRES(queueMu_) { return !running_; });
}

}  // namespace core

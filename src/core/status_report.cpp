/*
 * Builds the JSON text that tells a client how the agent and its apps stand. StatusJSON opens one
 * object and passes its writer through the helpers in turn, so the order of the calls is the order
 * of the keys. The facts about the process and the latest synchronisation come first; the sections
 * on apps, guarded processes, retries and self-update follow only when there is an update manager.
 * Each section asks the managers afresh, so two sections may show slightly different moments. What
 * stays between calls is the digest cache, which the apps section fills and trims.
 */
#include "core/status_report.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/hex.h"
#include "base/json_strict.h"
#include "build_settings.h"
#include "config/flags.h"
#include "core/sync_service.h"
#include "utils/file/verifier.h"

namespace core {
namespace {

std::string Time(base::SysTime t) { return base::FormatRFC3339(base::ToLocal(t)); }

// Each guarded app of the latest manifest has a record with the update manager's daemon manager,
// which is the one the guard check starts processes with.
void WriteGuarded(base::json::Writer& w, utils::daemon::Manager& daemon) {
  std::vector<std::string> ids = daemon.GetProcessList();
  // Sorted so that two answers list the apps in the same order, whatever order the manager gives.
  std::sort(ids.begin(), ids.end());
  w.Key("guarded").BeginArray();
  for (const std::string& id : ids) {
    auto rec = daemon.Record(id);
    if (!rec) continue;  // dropped since the list was taken
    w.BeginObject().Key("id").String(id);
    // A process with a cmd gives its own pid; otherwise externalPID counts, and zero or less means
    // no process. With no cmd and externalPID 4321 the answer has pid 4321 and adopted true; with
    // externalPID 0 it has pid null and adopted false.
    int64_t pid = rec->cmd ? rec->cmd->Pid() : rec->externalPID;
    w.Key("pid");
    if (pid > 0) {
      w.Int(pid);
    } else {
      w.Null();
    }
    w.Key("adopted").Bool(!rec->cmd && rec->externalPID > 0);
    // Two counters with similar names: this key takes the record's restarts, while the key
    // "restarts" below takes exitRestarts.
    w.Key("starts").Int(rec->restarts);
    w.Key("state").String(utils::daemon::GuardStateName(rec->state));
    w.Key("last_exit");
    if (rec->lastExit.empty()) {
      w.Null();
    } else {
      w.String(rec->lastExit);
    }
    w.Key("last_end");
    if (rec->lastEnd) {
      w.String(Time(*rec->lastEnd));
    } else {
      w.Null();
    }
    w.Key("restarts").Int(rec->exitRestarts);
    // The release that ended during its trial and was rolled back; null when none was.
    w.Key("refused_checksum");
    if (rec->refusedChecksum.empty()) {
      w.Null();
    } else {
      w.String(rec->refusedChecksum);
    }
    // Null once a healthy run has reset it; back-offs are whole seconds.
    w.Key("backoff_seconds");
    if (rec->backoff.count() > 0) {
      w.Int(std::chrono::duration_cast<std::chrono::seconds>(rec->backoff).count());
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
}

// Sends each app down one of three paths: outside the workspace, not a regular file, or hashed and
// compared. The first two close their object and go on to the next app, so only the third touches
// the file's content and adds to the set of paths the cache is told to keep.
void WriteApps(base::json::Writer& w, UpdateManager& um, utils::file::DigestCache& digests) {
  w.Key("apps").BeginArray();
  auto config = um.lastConfig();
  // Without a manifest the array is still closed, so a reader finds an empty list rather than a
  // missing key.
  if (!config) {
    w.EndArray();
    digests.Retain({});
    return;
  }
  std::set<std::string> hashed;
  utils::rconf::ForEachAppGroup(*config, [&](const std::string& group, const std::vector<utils::rconf::App>& apps) {
    for (const utils::rconf::App& app : apps) {
      // The plugin's own entry is never installed as an app; "self_update" tells its story.
      if (um.isSelfUpdate(app.AppID)) continue;
      w.BeginObject().Key("group").String(group).Key("app_id").String(app.AppID);
      w.Key("expected_sha256").String(app.ChecksumSha256);
      auto path = um.confinedAppPath(group, app.AppID);
      if (!path) {
        // The unconfined path is written as text only; nothing on it is inspected or opened.
        w.Key("path").String(um.getAppPathFromGroup(group, app.AppID)).Key("installed_sha256").Null();
        w.Key("state").String("outside_workspace").Key("error").String(path.error().Text());
        w.EndObject();
        continue;
      }
      if (auto at = utils::file::InspectInstallPath(*path); at.special) {
        // Never opened: a FIFO would hold the request, a link to a device would hash for ever.
        w.Key("path").String(*path).Key("installed_sha256").Null();
        w.Key("state").String("not_regular_file").Key("error").String("不是普通文件（" + at.kind + "）");
        w.EndObject();
        continue;
      }
      w.Key("path").String(*path).Key("installed_sha256");
      auto installed = digests.Hash(*path);
      // Added even when hashing failed: the set follows the apps shown, not the outcome of reading
      // them.
      hashed.insert(*path);
      if (installed) {
        w.String(utils::file::ToHex(*installed));
      } else {
        w.Null();
      }
      std::string state;
      // Compared as bytes below; a checksum that does not decode never counts as installed.
      auto expected = base::DecodeHex(app.ChecksumSha256);
      auto refused = um.releaseRefusal(group, app);
      // The order decides. A refusal of the release hides every other state, and a disabled app is
      // shown as disabled even if its file matches. The match comes before the retry limit: with
      // the limit reached, a matching file is "installed" and a differing or missing one
      // "refused".
      if (refused) {
        state = refused->state;
      } else if (!app.Status) {
        state = "disabled";
      } else if (installed && expected && std::ranges::equal(*installed, *expected)) {
        state = "installed";
      } else if (um.retryLimitReached(app.AppID)) {
        state = "refused";
      } else {
        state = "pending";
      }
      w.Key("state").String(state);
      if (refused) w.Key("error").String(refused->error.Text());
      // How the installed release came, when this process installed it.
      auto came = installed ? um.installSources().Find(*path, utils::file::ToHex(*installed)) : std::nullopt;
      w.Key("install_source");
      // Looked up by path and digest together, so a file changed since its installation does not
      // inherit the old source.
      if (came) {
        w.String(SourceName(*came)).Key("received_bytes").Int(came->bytes);
      } else {
        w.Null().Key("received_bytes").Null();
      }
      w.EndObject();
    }
  });
  w.EndArray();
  digests.Retain(hashed);
}

void WriteRetryRecords(base::json::Writer& w, UpdateManager& um) {
  w.Key("retry_records").BeginArray();
  for (const auto& [id, rec] : um.retryRecords()) {
    w.BeginObject()
        .Key("app_id")
        .String(rec.AppID)
        .Key("url")
        .String(rec.URL)
        .Key("retry_count")
        .Int(rec.RetryCount)
        .Key("first_retry")
        .String(base::FormatRFC3339(rec.FirstRetry))
        .Key("last_retry")
        .String(base::FormatRFC3339(rec.LastRetry))
        .Key("is_third_party")
        .Bool(rec.IsThirdParty)
        .Key("limit_reached")
        .Bool(um.retryLimitReached(id))
        .EndObject();
  }
  w.EndArray();
}

// Works on one copy of the status, so its keys agree with each other. The last result and its time
// are null together, while the error and the wait are left out when absent.
void WriteSelfUpdate(base::json::Writer& w, UpdateManager& um) {
  UpdateManager::SelfUpdateStatus s = um.selfUpdateStatus();
  w.Key("self_update").BeginObject().Key("state").String(s.state);
  if (s.lastResult.empty()) {
    w.Key("last_result").Null().Key("last_time").Null();
  } else {
    w.Key("last_result").String(s.lastResult).Key("last_time").String(Time(s.lastTime));
  }
  if (!s.lastError.empty()) w.Key("last_error").String(s.lastError);
  if (s.waitUntil) w.Key("wait_until").String(Time(*s.waitUntil));
  w.EndObject();
}

}  // namespace

// One resolver outside loopback is enough for "production".
std::string_view BuildFlavour() {
  bool loopback = std::ranges::all_of(build_settings::kProbeResolvers, [](std::string_view r) {
    return r.starts_with("127.") || r.starts_with("[::1]");
  });
  return loopback ? "loopback" : "production";
}

// The uptime counts from this construction, whereas "started_at" shows the time the caller passed.
// The environment is kept by reference and must outlive the report.
StatusReport::StatusReport(base::Env& env, std::shared_ptr<SyncService> syncService,
                           std::shared_ptr<UpdateManager> updateManager, std::string version, std::string deviceSN,
                           base::SysTime startedAt)
    : syncService_(std::move(syncService)),
      updateManager_(std::move(updateManager)),
      version_(std::move(version)),
      deviceSN_(std::move(deviceSN)),
      startedAt_(startedAt),
      env_(env),
      startedSteady_(env.Monotonic()),
      digests_(env) {}

void StatusReport::SyncEnded(const base::Status& outcome) {
  if (syncService_) syncService_->RecordSync("api", outcome);
}

std::string StatusReport::StatusJSON() {
  base::json::Writer w;
  w.BeginObject().Key("version").String(version_).Key("build").String(BuildFlavour());
  w.Key("started_at").String(Time(startedAt_));
  // From the monotonic clock: the wall clock may be set back while the agent runs.
  w.Key("uptime_seconds")
      .Int(std::chrono::duration_cast<std::chrono::seconds>(env_.Monotonic() - startedSteady_).count());
  // Masked as in the -config summary: the serial number identifies the device to anyone who reads it.
  const std::string& sn = deviceSN_;
  w.Key("device_sn");
  if (sn.empty()) {
    w.Null();
  } else {
    w.String(config::Mask(sn));
  }

  w.Key("last_sync");
  // LastSync returns a copy under a lock of its own, so this does not wait for a manifest being
  // applied.
  auto sync = syncService_ ? syncService_->LastSync() : std::nullopt;
  if (!sync) {
    w.Null();
  } else {
    w.BeginObject().Key("time").String(Time(sync->time)).Key("trigger").String(sync->trigger);
    w.Key("success").Bool(sync->success);
    if (!sync->success) w.Key("error").String(sync->error);
    w.EndObject();
  }

  if (updateManager_) {
    WriteApps(w, *updateManager_, digests_);
    WriteGuarded(w, *updateManager_->daemon());
    WriteRetryRecords(w, *updateManager_);
    WriteSelfUpdate(w, *updateManager_);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace core

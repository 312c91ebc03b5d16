// The file steps of a first install, a replacement, a self-update's swap and a retry-file save,
// with every file call failing in turn and with a power cut after every call (which loses whatever
// no flush of the file or of its directory covered): whatever happens, an app is absent (never
// installed), its old content or its new content, never partial, and never missing once
// installed; the retry file always reads. The same runs without a fault show how many
// calls of each kind there are to break.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>

#include "base/fs.h"
#include "base/hex.h"
#include "core/handover.h"
#include "core/retry_records.h"
#include "core/update_manager.h"
#include "support/checksum.h"
#include "support/fault_env.h"
#include "support/file_server.h"
#include "support/log_capture.h"
#include "support/scoped_workspace.h"
#include "support/temp_dir.h"
#include "support/update_runs.h"
#include "utils/file/downloader.h"

namespace {

using testsupport::FaultEnv;
namespace fs = std::filesystem;

// The names in `dir`, sorted.
std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

base::Digest Sha(const std::string& body) { return *base::DecodeHex(testsupport::Sha256Hex(body)); }

std::string ContentOr(const std::string& path, const std::string& missing) {
  auto c = base::ReadFile(path);
  return c ? *c : missing;
}

// One file step under test: `prepare` puts the state before it in place (in a fresh directory),
// `run` takes the step through `env`, `repair` is what the next start or the next install does
// first, and `check` states what must hold afterwards (`what` names the case for messages);
// `checkDone` states what a step that went through must have left, even after a power cut.
struct Scenario {
  std::string name;
  std::function<void()> prepare;
  std::function<void(base::Env& env)> run;
  std::function<void()> repair;
  std::function<void(const std::string& what, bool survived)> check;
  std::function<void(const std::string& what, bool cut)> checkDone;
};

class FaultInjectionTest : public ::testing::Test {
 protected:
  void SetUp() override { srv_.Serve("/app", kNew); }

  // Runs `s` once without faults (counting the calls), then once per call with that call failing
  // (EIO), then once per call with a power cut right before it.
  void Exercise(const Scenario& s) {
    SCOPED_TRACE(s.name);
    FaultEnv counting;
    s.prepare();
    s.run(counting);
    s.check("no fault", true);
    s.checkDone("no fault", false);
    ASSERT_GT(counting.Calls(), 0);
    // A power cut undoes the removals no directory flush followed, or keeps them: a device may
    // write a directory's blocks in any order.
    const std::pair<FaultEnv::Removals, std::string> cuts[] = {{FaultEnv::Removals::kUndone, ""},
                                                               {FaultEnv::Removals::kKept, " (removals kept)"}};
    for (const auto& [removals, flavour] : cuts) {
      // Once a step has gone through, its result is on the device.
      FaultEnv env;
      s.prepare();
      s.run(env);
      env.DropUnsyncedData(removals);
      s.repair();
      s.checkDone("power cut after the step" + flavour, true);
    }
    int cases = 0;
    for (FaultEnv::Op op : FaultEnv::kFileOps) {
      for (int k = 1; k <= counting.Calls(op); ++k) {
        const std::string what = std::string(FaultEnv::Name(op)) + " call " + std::to_string(k) + " fails";
        FaultEnv env;
        env.FailNth(op, k, EIO);
        s.prepare();
        s.run(env);
        s.check(what, true);
        s.repair();
        s.check(what + ", then repaired", true);
        ++cases;
      }
    }
    for (const auto& [removals, flavour] : cuts) {
      for (int k = 1; k <= counting.Calls(); ++k) {
        const std::string what = "power cut before file call " + std::to_string(k) + flavour;
        FaultEnv env;
        env.CutAt(k, EIO);
        s.prepare();
        s.run(env);
        env.DropUnsyncedData(removals);
        s.repair();
        s.check(what, false);
        ++cases;
      }
    }
    // Every kind of step the real run takes was broken at least once.
    EXPECT_GT(counting.Calls(FaultEnv::Op::kWrite), 0);
    EXPECT_GT(counting.Calls(FaultEnv::Op::kSync), 0);
    EXPECT_GT(counting.Calls(FaultEnv::Op::kRename), 0);
    EXPECT_GT(counting.Calls(FaultEnv::Op::kSyncDir), 0);
    std::printf("%s: %d cases\n", s.name.c_str(), cases);
  }

  // A fresh directory for the next case.
  std::string FreshDir() {
    dir_ = tmp_.Path("case" + std::to_string(++caseNo_));
    fs::create_directories(dir_);
    return dir_;
  }

  // An app's file (in the current case directory): absent when `mayBeAbsent`, else old or new.
  void CheckApp(const std::string& what, const std::string& name, const std::string& old, bool mayBeAbsent) {
    const std::string c = ContentOr(dir_ + "/" + name, "<missing>");
    if (c == "<missing>") {
      EXPECT_TRUE(mayBeAbsent) << what << ": the app is missing";
    } else {
      EXPECT_TRUE(c == kNew || (!old.empty() && c == old))
          << what << ": partial or foreign content (" << c.size() << " bytes)";
    }
  }

  static constexpr const char* kOld = "old program, the version installed before";
  // Large enough to take many writes: a cut may fall between any two of them.
  const std::string kNew = std::string(200 * 1024, 'n') + " new program";

  testsupport::TempDir tmp_;
  testsupport::ScopedWorkspace workspace_{tmp_.path() + "/ws"};
  testsupport::FileServer srv_;
  testsupport::LogCapture logs_;  // keeps the expected errors off the test's output
  std::string dir_;
  int caseNo_ = 0;
};

TEST_F(FaultInjectionTest, FirstInstallIsAbsentOrWhole) {
  Exercise({
      .name = "first install",
      .prepare = [&] { FreshDir(); },
      .run = [&](base::Env& env) { (void)utils::file::Update(env, srv_.Url("/app"), dir_ + "/app", Sha(kNew)); },
      .repair = [&] { utils::file::RepairInterrupted(base::DefaultEnv(), dir_ + "/app"); },
      .check =
          [&](const std::string& what, bool) {
            CheckApp(what, "app", "", true);
            // What a failure or a cut left beside the app is either gone or goes at the next install.
            utils::file::RepairInterrupted(base::DefaultEnv(), dir_ + "/app");
            auto names = Listing(dir_);
            names.erase("app");
            EXPECT_TRUE(names.empty()) << what << ": " << *names.begin();
          },
      .checkDone = [&](const std::string& what,
                       bool) { EXPECT_EQ(ContentOr(dir_ + "/app", "<missing>"), kNew) << what; },
  });
}

TEST_F(FaultInjectionTest, ReplacementKeepsTheOldOrTheNewContent) {
  Exercise({
      .name = "replacement",
      .prepare =
          [&] {
            FreshDir();
            tmp_.Write(dir_.substr(tmp_.path().size() + 1) + "/app", kOld, 0755);
          },
      .run = [&](base::Env& env) { (void)utils::file::Update(env, srv_.Url("/app"), dir_ + "/app", Sha(kNew)); },
      .repair = [&] { utils::file::RepairInterrupted(base::DefaultEnv(), dir_ + "/app"); },
      .check =
          [&](const std::string& what, bool) {
            CheckApp(what, "app", kOld, false);
            utils::file::RepairInterrupted(base::DefaultEnv(), dir_ + "/app");
            EXPECT_EQ(Listing(dir_), std::set<std::string>{"app"}) << what;
          },
      .checkDone = [&](const std::string& what,
                       bool) { EXPECT_EQ(ContentOr(dir_ + "/app", "<missing>"), kNew) << what; },
  });
}

TEST_F(FaultInjectionTest, SelfUpdateSwapLeavesAnAgentThatRuns) {
  // The download is done (the new executable lies verified beside the old one); what is broken here
  // is the swap: the backup copy, the rename over the executable and the way back.
  Exercise({
      .name = "self-update swap",
      .prepare =
          [&] {
            FreshDir();
            const std::string rel = dir_.substr(tmp_.path().size() + 1);
            tmp_.Write(rel + "/agent", kOld, 0755);
            tmp_.Write(rel + "/agent.new", kNew, 0755);
          },
      .run =
          [&](base::Env& env) {
            const std::string exe = dir_ + "/agent";
            const std::string backup = exe + ".backup";
            // The order of the replacement task.
            if (!core::BackupExecutable(env, exe, backup)) return;
            if (!core::ReplaceExecutable(env, dir_ + "/agent.new", exe)) core::RestoreExecutable(env, backup, exe);
          },
      .repair = [&] { (void)core::RepairInterruptedSelfUpdate(base::DefaultEnv(), dir_ + "/agent"); },
      .check =
          [&](const std::string& what, bool survived) {
            // The agent is never missing, and runs whole: the old version or the new one.
            CheckApp(what, "agent", kOld, false);
            if (survived) {
              // A failed swap never leaves a half-made backup under the name the next start trusts.
              const std::string backup = ContentOr(dir_ + "/agent.backup", kOld);
              EXPECT_EQ(backup, kOld) << what;
            }
          },
      // The new version is in place, and the backup its trial falls back on is whole; a power cut
      // before the trial ends in the version that ran before, from that backup.
      .checkDone =
          [&](const std::string& what, bool cut) {
            EXPECT_EQ(ContentOr(dir_ + "/agent", "<missing>"), cut ? kOld : kNew) << what;
            EXPECT_EQ(ContentOr(dir_ + "/agent.backup", "<missing>"), cut ? "<missing>" : kOld) << what;
          },
  });
}

TEST_F(FaultInjectionTest, RetryFileAlwaysReads) {
  // An entry whose download is refused at once (nothing listens on the port): each run of it is one
  // failed attempt, written to the retry file.
  auto failedAttempt = [&](base::Env& env, const std::string& id) {
    utils::rconf::App a;
    a.AppID = id;
    a.BinaryURL = "http://127.0.0.1:1/" + id;
    a.ChecksumSha256 = testsupport::Sha256Hex(id);
    a.Status = true;
    core::UpdateManager::Options o;
    o.executablePath = tmp_.Write("bin/agent", "exe");
    base::Context ctx;
    (void)core::NewUpdateManager(env, workspace_.flags(), "tovra", "1.0.11", o)
        ->ProcessUpdate(ctx, testsupport::Manifest({a}));
  };
  const std::string file = workspace_.path() + "/" + core::kRetryRecordsFileName;
  Exercise({
      .name = "retry-file save",
      .prepare =
          [&] {
            fs::remove(file);
            fs::remove(file + ".tmp");
            failedAttempt(base::DefaultEnv(), "first");
          },
      .run = [&](base::Env& env) { failedAttempt(env, "second"); },
      .repair = [] {},
      .check =
          [&](const std::string& what, bool survived) {
            auto text = base::ReadFile(file);
            ASSERT_TRUE(text) << what << ": " << text.error().Text();
            auto table = core::DecodeRetryRecords(*text);
            ASSERT_TRUE(table) << what << ": " << table.error().Text();
            std::set<std::string> ids;
            for (const auto& [id, rec] : *table) ids.insert(id);
            const std::set<std::string> before{"first"}, after{"first", "second"};
            EXPECT_TRUE(ids == before || ids == after) << what;
            if (survived && what.find("remove") == std::string::npos) {
              EXPECT_FALSE(fs::exists(file + ".tmp")) << what << ": temporary file left behind";
            }
          },
      .checkDone =
          [&](const std::string& what, bool) {
            auto table = core::DecodeRetryRecords(ContentOr(file, ""));
            ASSERT_TRUE(table) << what;
            EXPECT_EQ(table->size(), 2u) << what;
          },
  });
}

}  // namespace

// The daemon manager with real children in a temporary workspace: registration, adoption by name,
// starts and restarts, the reaper, dropping guarded ids, and the errors it logs.
#include "utils/daemon/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/flags.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "test_apps.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using utils::daemon::Manager;

// The manager works on its own threads when a child ends, so these tests follow it through its
// log: Start reads the pid of a new child from there, and WaitForEnd waits for the reaper's record
// of that pid. Register stands in for a new configuration, and RunExternal supplies processes that
// the manager did not start.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { flags_.Workspace = ws_.path(); }
  void TearDown() override {
    // The external processes go first, then whatever still runs under a test's name. Only then is
    // there an end for each reaper to record, so the waits below do not run into their limit.
    externals_.clear();
    daemontest::KillAllNamed(names_);
    // Let the reapers of our children finish while the log capture still exists.
    for (pid_t pid : startedPids_) WaitForEnd(pid);
  }

  std::string Name(const std::string& tag) {
    names_.push_back(daemontest::UniqueName(tag));
    return names_.back();
  }

  // Registers exactly these ids with their start commands (and variables).
  void Register(const std::vector<std::pair<std::string, std::string>>& ids, const Manager::VariableMaps& vars = {}) {
    // Update takes the complete set, not a change to it: ids left out of the list are dropped, and
    // Register({}) drops them all.
    Manager::GuardSet guarded;
    Manager::StartCommands commands;
    for (const auto& [id, command] : ids) {
      guarded[id] = true;
      commands[id] = command;
    }
    manager_->Update(guarded, commands, vars);
  }

  // Starts `id` and returns the pid its start logged (0 when nothing was started).
  pid_t Start(const std::string& id) {
    // StartProcess also reports success when the program already runs, when it adopts one or when
    // the launch fails. Whether this call launched something is therefore read from the log: the
    // number of start records has to grow.
    const size_t before = logs_.WithMsg("守护进程启动成功").size();
    auto st = manager_->StartProcess(id);
    EXPECT_TRUE(st) << st.error().Text();
    auto started = logs_.WithMsg("守护进程启动成功");
    if (started.size() == before) return 0;
    EXPECT_EQ(started.back()["id"], id);
    const pid_t pid = started.back()["pid"].get<pid_t>();
    // Remembered so that TearDown can wait for this child's reaper.
    startedPids_.push_back(pid);
    return pid;
  }

  // The reaper's record of this pid's end (bounded wait); empty when none came.
  nlohmann::ordered_json WaitForEnd(pid_t pid) {
    // A default JSON value is null, which the callers take as "no end seen". If the pid occurs in
    // several end records, the last one counts.
    nlohmann::ordered_json end;
    daemontest::WaitFor(
        [&] {
          for (const auto& r : logs_.Records())
            if ((r["msg"] == "子进程退出" || r["msg"] == "子进程正常退出") && r["pid"] == pid) end = r;
          return !end.is_null();
        },
        10s);
    return end;
  }

  size_t Count(const std::string& msg) const { return logs_.WithMsg(msg).size(); }

  // Installs the sleeping program at the given path and starts it from the test itself. The caller
  // picks the workspace, for an instance the manager should adopt, or elsewhere_, for one it
  // should leave alone.
  ChildProcess& RunExternal(const std::string& file, const std::string& name) {
    daemontest::InstallSleep(file);
    externals_.push_back(std::make_unique<ChildProcess>(file, std::vector<std::string>{"30"}));
    const pid_t pid = externals_.back()->pid();
    // Between fork and exec the new process still carries the test program's name. Without this
    // wait, a search by name right afterwards could miss it.
    EXPECT_TRUE(daemontest::WaitFor(
        [&] {
          auto pids = daemontest::PidsNamed(name);
          return std::find(pids.begin(), pids.end(), pid) != pids.end();
        },
        5s));
    return *externals_.back();
  }

  testsupport::TempDir ws_;
  testsupport::TempDir elsewhere_;  // programs of the same name that this manager did not start
  config::TsFlag flags_;
  // Declared before manager_, so it captures from the manager's creation on and is destroyed after
  // it.
  testsupport::LogCapture logs_;
  std::shared_ptr<Manager> manager_ = Manager::New(base::DefaultEnv(), flags_);
  std::vector<std::string> names_;
  std::vector<pid_t> startedPids_;
  // Held through pointers so that the references handed out by RunExternal stay valid when the
  // vector grows.
  std::vector<std::unique_ptr<ChildProcess>> externals_;
};

// With no slash or more than one, both parts come back empty, so such an id names no group and no
// app. With exactly one, an empty side is kept as it is: "/x" gives "" and "x".
TEST(ManagerSplitID, ExactlyOneSlash) {
  struct Case {
    std::string id, group, app;
  };
  for (const auto& c : std::vector<Case>{{"apps/x", "apps", "x"},
                                         {"tools/x.y", "tools", "x.y"},
                                         {"x", "", ""},
                                         {"a/b/c", "", ""},
                                         {"/x", "", "x"},
                                         {"g/", "g", ""},
                                         {"", "", ""}}) {
    EXPECT_EQ(Manager::splitID(c.id), std::make_pair(c.group, c.app)) << c.id;
  }
}

TEST_F(ManagerTest, UpdateRegistersExactlyTheGuardedIdsAndStartsNothing) {
  // All three programs can be run, so if Update started anything, the search at the end would find
  // it.
  const std::string a = Name("ua"), b = Name("ub"), c = Name("uc");
  for (const auto& n : {a, b, c}) daemontest::InstallSleep(ws_.Path(n));
  Register({{"apps/" + a, "30"}, {"apps/" + b, "30"}});
  auto list = manager_->GetProcessList();
  // Sorted before comparing, so the test does not depend on the order in which the manager lists
  // its ids.
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"apps/" + a, "apps/" + b}));
  auto rec = manager_->Record("apps/" + a);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->cmd);
  EXPECT_FALSE(rec->running);
  EXPECT_EQ(rec->restarts, 0);
  EXPECT_EQ(rec->externalPID, 0);
  // Update looks for a running instance of each new id and logs one record for each it does not
  // find: two here.
  EXPECT_EQ(Count("未找到已运行的进程"), 2u);
  auto updated = logs_.WithMsg("守护进程配置已更新");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0]["count"], 2);

  // One id goes, one stays and one is new in a single call.
  Register({{"apps/" + b, "30"}, {"apps/" + c, "30"}});
  list = manager_->GetProcessList();
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"apps/" + b, "apps/" + c}));
  EXPECT_FALSE(manager_->Record("apps/" + a));

  // An id mapped to false is not guarded.
  manager_->Update({{"apps/" + b, true}, {"apps/" + c, false}}, {}, {});
  EXPECT_EQ(manager_->GetProcessList(), std::vector<std::string>{"apps/" + b});

  // Nothing was started by any of this.
  std::this_thread::sleep_for(100ms);
  for (const auto& n : {a, b, c}) EXPECT_TRUE(daemontest::PidsNamed(n).empty()) << n;

  Register({});
  EXPECT_TRUE(manager_->GetProcessList().empty());
  // One record each for the sets {a, b}, {b, c} and {b}; the id mapped to false in the third does
  // not keep that update from counting.
  EXPECT_EQ(Count("守护进程配置已更新"), 3u);  // not for the empty set
}

TEST_F(ManagerTest, StartingAnUnknownIdIsAnError) {
  logs_.Clear();
  // An unknown id is the caller's mistake and comes back as an error without a log record. A
  // launch that fails is the reverse: it is logged and the call still succeeds.
  auto st = manager_->StartProcess("apps/nope");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "进程 apps/nope 不存在");
  EXPECT_FALSE(manager_->IsProcessRunning("apps/nope"));
  EXPECT_TRUE(logs_.Records().empty());
}

TEST_F(ManagerTest, StartRunEndAndRestartOnTheNextStart) {
  const std::string name = Name("rs");
  const std::string id = "tools/" + name;
  daemontest::InstallSleep(ws_.Path("tools/" + name));
  Register({{id, "30"}});

  const pid_t first = Start(id);
  ASSERT_GT(first, 0);
  auto started = logs_.WithMsg("守护进程启动成功");
  // The counter includes the first start, so it reads 1 now and 2 after the next one.
  EXPECT_EQ(started.back()["restarts"], 1);
  EXPECT_EQ(started.back()["level"], "DEBUG");
  EXPECT_TRUE(manager_->IsProcessRunning(id));
  auto rec = manager_->Record(id);
  ASSERT_TRUE(rec && rec->cmd);
  EXPECT_EQ(rec->cmd->Pid(), first);
  EXPECT_TRUE(rec->running);
  EXPECT_EQ(daemontest::PidsNamed(name), std::vector<pid_t>{first});

  // Running: another start starts nothing.
  EXPECT_EQ(Start(id), 0);

  // The child ends; the reaper only records it.
  ::kill(first, SIGTERM);
  // The record is read as soon as the end shows up in the log, so the reaper has to clear cmd and
  // running before it writes that line.
  auto end = WaitForEnd(first);
  ASSERT_FALSE(end.is_null());
  EXPECT_EQ(end["msg"], "子进程退出");
  EXPECT_EQ(end["id"], id);
  EXPECT_EQ(end["error"], "signal: terminated");
  rec = manager_->Record(id);
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->cmd);
  EXPECT_FALSE(rec->running);
  // The end of a child leaves the counter alone; only a successful launch raises it.
  EXPECT_EQ(rec->restarts, 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(daemontest::PidsNamed(name).empty());  // nobody restarted it
  EXPECT_FALSE(manager_->IsProcessRunning(id));

  const pid_t second = Start(id);
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(logs_.WithMsg("守护进程启动成功").back()["restarts"], 2);
  EXPECT_EQ(manager_->Record(id)->restarts, 2);
}

// A clean exit gets its own message and an exit field; a non-zero status and a death by signal
// share the other message and describe themselves in the error field. Each round registers only
// its own id, so the ids of earlier rounds, whose children have already ended, are dropped along
// the way.
TEST_F(ManagerTest, ReaperLogsHowTheChildEnded) {
  struct Case {
    std::string tag, script, msg, key;
    nlohmann::ordered_json value;
  };
  const std::vector<Case> cases = {
      {"ok", "exit 0", "子进程正常退出", "exit", 0},
      {"st", "exit 3", "子进程退出", "error", "exit status 3"},
      {"kl", "kill -9 $$", "子进程退出", "error", "signal: killed"},
  };
  for (const auto& c : cases) {
    const std::string name = Name(c.tag);
    daemontest::InstallScript(ws_.Path(name), c.script);
    Register({{"apps/" + name, "x"}});
    const pid_t pid = Start("apps/" + name);
    ASSERT_GT(pid, 0) << c.tag;
    auto end = WaitForEnd(pid);
    ASSERT_FALSE(end.is_null()) << c.tag;
    EXPECT_EQ(end["msg"], c.msg) << c.tag;
    EXPECT_EQ(end["id"], "apps/" + name);
    EXPECT_EQ(end[c.key], c.value) << c.tag;
    EXPECT_EQ(end["level"], "DEBUG");
    // The record outlives the child: it is idle again but keeps its count for the next start.
    auto rec = manager_->Record("apps/" + name);
    ASSERT_TRUE(rec);
    EXPECT_FALSE(rec->cmd) << c.tag;
    EXPECT_EQ(rec->restarts, 1) << c.tag;
  }
  EXPECT_EQ(Count("守护进程启动成功"), cases.size());  // none was restarted by the manager itself
}

// A child the manager started itself is killed when its id is no longer guarded, while an adopted
// process is merely let go. The reaper must still report the end although the record is gone by
// then.
TEST_F(ManagerTest, DroppingAnIdKillsItsOwnChild) {
  const std::string name = Name("dr");
  daemontest::InstallSleep(ws_.Path(name));
  Register({{"apps/" + name, "30"}});
  const pid_t pid = Start("apps/" + name);
  ASSERT_GT(pid, 0);

  Register({});
  EXPECT_FALSE(manager_->Record("apps/" + name));
  EXPECT_TRUE(manager_->GetProcessList().empty());
  auto end = WaitForEnd(pid);
  ASSERT_FALSE(end.is_null());
  EXPECT_EQ(end["msg"], "子进程退出");
  EXPECT_EQ(end["error"], "signal: killed");
  EXPECT_TRUE(daemontest::PidsNamed(name).empty());

  // The start command went with the record: registered again without one, nothing starts.
  manager_->Update({{"apps/" + name, true}}, {}, {});
  // The result says only that the id is known; that there was no command to start shows in the log
  // alone.
  EXPECT_TRUE(manager_->StartProcess("apps/" + name));
  EXPECT_EQ(Count("启动守护进程失败: starExec配置为空"), 1u);
}

TEST_F(ManagerTest, ReaperOfAnEarlierChildLeavesTheNewOneAlone) {
  const std::string name = Name("rn");
  const std::string id = "apps/" + name;
  daemontest::InstallSleep(ws_.Path(name));
  Register({{id, "30"}});
  // Which of the two gets the lock first varies from run to run, so several rounds give both
  // orders a chance.
  for (int round = 0; round < 3; ++round) {
    const pid_t old = Start(id);
    ASSERT_GT(old, 0);
    // The next start sees the end at once and starts anew, usually before the reaper of the old
    // child gets the lock; whichever comes first, the new child must stay the record's.
    ::kill(old, SIGKILL);
    pid_t fresh = 0;
    // SIGKILL takes a moment to work. Until then the old child still counts as running and Start
    // returns 0, so it is tried again until a new pid comes.
    ASSERT_TRUE(daemontest::WaitFor([&] { return (fresh = Start(id)) > 0; }, 5s));
    // The reaper of the old child has to have had its turn before the record is checked; otherwise
    // the check could pass before that reaper clears the wrong child.
    ASSERT_FALSE(WaitForEnd(old).is_null());
    auto rec = manager_->Record(id);
    ASSERT_TRUE(rec && rec->cmd);
    EXPECT_EQ(rec->cmd->Pid(), fresh);
    EXPECT_TRUE(rec->running);
    EXPECT_TRUE(manager_->IsProcessRunning(id));
    ::kill(fresh, SIGKILL);
    ASSERT_FALSE(WaitForEnd(fresh).is_null());
  }
}

TEST_F(ManagerTest, RunningProcessIsAdoptedAtUpdateAndLeftRunningWhenDropped) {
  const std::string name = Name("ad");
  // Only an instance of the app's own file counts: a namesake started from elsewhere (first in
  // /proc order) is neither adopted nor signalled.
  ChildProcess& namesake = RunExternal(elsewhere_.Path(name), name);
  ChildProcess& ext = RunExternal(ws_.Path(name), name);

  Register({{"apps/" + name, "30"}});
  auto adopted = logs_.WithMsg("发现已运行的进程，开始接管");
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_EQ(adopted[0]["id"], "apps/" + name);
  EXPECT_EQ(adopted[0]["pid"], ext.pid());
  auto rec = manager_->Record("apps/" + name);
  ASSERT_TRUE(rec);
  // An adopted process is known by externalPID alone. Its restarts stay at 0, because taking over
  // a process is not a start.
  EXPECT_EQ(rec->externalPID, ext.pid());
  EXPECT_TRUE(rec->running);
  EXPECT_EQ(rec->restarts, 0);
  ASSERT_TRUE(rec->processInfo);
  EXPECT_EQ(rec->processInfo->ExecutablePath, ws_.Path(name));

  // No second instance.
  EXPECT_EQ(Start("apps/" + name), 0);
  EXPECT_TRUE(manager_->IsProcessRunning("apps/" + name));
  EXPECT_EQ(daemontest::PidsNamed(name), (std::vector<pid_t>{namesake.pid(), ext.pid()}));

  Register({});
  auto stopped = logs_.WithMsg("停止守护外部进程");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["id"], "apps/" + name);
  EXPECT_EQ(stopped[0]["pid"], ext.pid());
  // No value means the process did not end within the time, which a SIGKILL like the one for the
  // manager's own children would have brought about.
  EXPECT_FALSE(ext.Wait(200ms).has_value());  // still running, not signalled
  EXPECT_FALSE(namesake.Wait(0ms).has_value());
}

TEST_F(ManagerTest, CheckAdoptsAProcessThatAppearedAndDropsItWhenItEnds) {
  const std::string name = Name("ck");
  daemontest::InstallSleep(ws_.Path(name));
  Register({{"apps/" + name, "30"}});
  RunExternal(elsewhere_.Path(name), name);  // a namesake of another file never counts
  // The check searches for a process by itself when the record has none, and here it must pass
  // over the namesake.
  EXPECT_FALSE(manager_->IsProcessRunning("apps/" + name));

  ChildProcess& ext = RunExternal(ws_.Path(name), name);
  // StartProcess makes the same search before it launches, so a process that appeared after Update
  // is taken over and not doubled.
  EXPECT_EQ(Start("apps/" + name), 0);  // adopts instead of starting
  auto adopted = logs_.WithMsg("发现并接管外部进程");
  ASSERT_EQ(adopted.size(), 1u);
  EXPECT_EQ(adopted[0]["pid"], ext.pid());
  EXPECT_EQ(manager_->Record("apps/" + name)->externalPID, ext.pid());
  EXPECT_EQ(manager_->Record("apps/" + name)->restarts, 0);

  ext.Signal(SIGKILL);
  // This process is the test's child, not the manager's. Until it is collected here it would
  // remain as a zombie, and its pid would still exist when the manager looks.
  ASSERT_TRUE(ext.Wait(5s).has_value());
  EXPECT_FALSE(manager_->IsProcessRunning("apps/" + name));
  auto rec = manager_->Record("apps/" + name);
  EXPECT_EQ(rec->externalPID, 0);
  EXPECT_FALSE(rec->processInfo);
  EXPECT_FALSE(rec->cmd);
  EXPECT_EQ(Count("发现PID存在但不是目标进程，清理状态"), 0u);  // it was dead, not renamed

  // The next start launches our own instance.
  EXPECT_GT(Start("apps/" + name), 0);
  EXPECT_EQ(manager_->Record("apps/" + name)->restarts, 1);
}

// An exec changes the program but keeps the pid, which gives the same picture as a pid that ended
// and was handed to another program. That the pid exists is therefore not enough for the manager;
// the process behind it has to be compared as well.
TEST_F(ManagerTest, AdoptedIdTakenOverByAnotherProgramIsDropped) {
  const std::string name = Name("ru");
  const std::string other = Name("ro");
  daemontest::InstallSleep(elsewhere_.Path(other));
  // Runs under our name until the flag appears, then becomes another program under the same id.
  const std::string flag = elsewhere_.Path("flag");
  daemontest::InstallScript(
      ws_.Path(name), "while [ ! -e '" + flag + "' ]; do sleep 0.02; done; exec '" + elsewhere_.Path(other) + "' 30");
  externals_.push_back(std::make_unique<ChildProcess>(ws_.Path(name), std::vector<std::string>{}));
  const pid_t reused = externals_.back()->pid();
  ASSERT_TRUE(daemontest::WaitFor([&] { return !daemontest::PidsNamed(name).empty(); }, 5s));

  Register({{"apps/" + name, "30"}});
  ASSERT_EQ(manager_->Record("apps/" + name)->externalPID, reused);

  elsewhere_.Write("flag", "");
  // The new name under the old pid shows that the exec has happened. Checking the manager earlier
  // could find the script still in place.
  ASSERT_TRUE(daemontest::WaitFor([&] { return daemontest::PidsNamed(other) == std::vector<pid_t>{reused}; }, 5s));
  // Another genuine instance runs meanwhile: it is adopted in place of the lost one.
  ChildProcess& second = RunExternal(ws_.Path(name), name);

  // One call does both steps: it drops the pid that no longer matches and then searches anew, so
  // it answers true with the second instance.
  EXPECT_TRUE(manager_->IsProcessRunning("apps/" + name));
  auto dropped = logs_.WithMsg("发现PID存在但不是目标进程，清理状态");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["id"], "apps/" + name);
  EXPECT_EQ(dropped[0]["pid"], reused);
  EXPECT_EQ(manager_->Record("apps/" + name)->externalPID, second.pid());
  ASSERT_EQ(Count("发现并接管外部进程"), 1u);
  EXPECT_EQ(logs_.WithMsg("发现并接管外部进程")[0]["pid"], second.pid());
}

TEST_F(ManagerTest, EmptyStartCommandIsLoggedAtEveryStart) {
  const std::string name = Name("em");
  daemontest::InstallSleep(ws_.Path(name));
  manager_->Update({{"apps/" + name, true}}, {{"apps/" + name, ""}}, {});
  // The failure is not remembered: the second start tries again and logs again, and both calls
  // return success.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(manager_->StartProcess("apps/" + name));
  auto failed = logs_.WithMsg("启动守护进程失败: starExec配置为空");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["id"], "apps/" + name);
  EXPECT_FALSE(manager_->Record("apps/" + name)->cmd);
  EXPECT_EQ(manager_->Record("apps/" + name)->restarts, 0);
}

TEST_F(ManagerTest, FailedLaunchIsLoggedAndTheRecordStaysIdle) {
  const std::string name = Name("fl");
  // Missing executable, and ids that do not split into group and app id.
  for (const std::string& id : {"apps/" + name, name, "a/b/" + name}) {
    Register({{id, "30"}});
    // Registering logs records of its own, and the round before left a failure; clearing makes the
    // count of 1 belong to this start.
    logs_.Clear();
    EXPECT_TRUE(manager_->StartProcess(id)) << id;
    auto failed = logs_.WithMsg("启动守护进程失败");
    ASSERT_EQ(failed.size(), 1u) << id;
    EXPECT_EQ(failed[0]["level"], "ERROR");
    EXPECT_EQ(failed[0]["id"], id);
    EXPECT_TRUE(failed[0]["error"].get<std::string>().starts_with("可执行文件不存在: ")) << failed[0]["error"];
    auto rec = manager_->Record(id);
    ASSERT_TRUE(rec);
    EXPECT_FALSE(rec->cmd);
    EXPECT_EQ(rec->restarts, 0);
  }
}

// Update replaces the command and variables of an id it already guards but leaves the child alone.
// The second launch has to resolve ":t" with the new map and so gets "31".
TEST_F(ManagerTest, NewCommandAndVariablesTakeEffectAtTheNextStart) {
  const std::string name = Name("nc");
  const std::string id = "apps/" + name;
  daemontest::InstallSleep(ws_.Path(name));
  Register({{id, "30"}});
  const pid_t first = Start(id);
  ASSERT_GT(first, 0);

  Register({{id, ":t"}}, {{id, utils::VariableMap{{":t", "31"}}}});
  EXPECT_EQ(manager_->Record(id)->cmd->Pid(), first);  // the running child stays
  // The arguments are those fixed at the launch, even though the record already holds the new
  // command.
  EXPECT_EQ(manager_->Record(id)->cmd->Args(), std::vector<std::string>{"30"});

  ::kill(first, SIGKILL);
  ASSERT_FALSE(WaitForEnd(first).is_null());
  const pid_t second = Start(id);
  ASSERT_GT(second, 0);
  EXPECT_EQ(manager_->Record(id)->cmd->Args(), std::vector<std::string>{"31"});
}

TEST_F(ManagerTest, StopDaemonChangesNothing) {
  // One id has a running child and the other has never been started, so both kinds of record are
  // covered.
  const std::string own = Name("so"), idle = Name("si");
  daemontest::InstallSleep(ws_.Path(own));
  Register({{"apps/" + own, "30"}, {"apps/" + idle, "30"}});
  const pid_t pid = Start("apps/" + own);
  ASSERT_GT(pid, 0);
  // The second count is taken after GetProcessList, Record and IsProcessRunning have been called
  // as well, so none of them may log for these two ids either.
  const size_t records = logs_.Records().size();
  for (int i = 0; i < 3; ++i) manager_->StopDaemon();
  EXPECT_EQ(manager_->GetProcessList().size(), 2u);
  EXPECT_EQ(manager_->Record("apps/" + own)->cmd->Pid(), pid);
  EXPECT_TRUE(manager_->Record("apps/" + idle));
  EXPECT_TRUE(manager_->IsProcessRunning("apps/" + own));
  EXPECT_EQ(logs_.Records().size(), records);
}

TEST_F(ManagerTest, ReaperOutlivesAReleasedManager) {
  const std::string name = Name("rl");
  daemontest::InstallSleep(ws_.Path(name));
  Register({{"apps/" + name, "30"}});
  const pid_t pid = Start("apps/" + name);
  ASSERT_GT(pid, 0);
  // The reaper has to hold on to what it needs by itself. From here on manager_ is null, and
  // TearDown gets by without it.
  manager_.reset();  // the owner lets go while its child runs
  ::kill(pid, SIGKILL);
  auto end = WaitForEnd(pid);
  ASSERT_FALSE(end.is_null());
  EXPECT_EQ(end["error"], "signal: killed");
}

// Three threads check and start while a fourth registers and drops the same id, so starts, natural
// ends and kills of dropped children overlap. The script lasts about 0.05 s, short enough for
// several children to come and go during the run.
TEST_F(ManagerTest, ConcurrentChecksStartsAndUpdates) {
  const std::string name = Name("cc");
  const std::string id = "apps/" + name;
  daemontest::InstallScript(ws_.Path(name), "sleep 0.05");
  Register({{id, "x"}});
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30 && !stop; ++i) {
        // The id may be dropped between the check and the start, in which case StartProcess
        // returns an error; that is expected here and ignored. The Start helper would not do: it
        // compares log counts and appends to startedPids_, both of which assume a single thread.
        if (!manager_->IsProcessRunning(id)) (void)manager_->StartProcess(id);
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      // Even rounds register the id and odd ones drop it. The tenth round, i = 9, drops it, which
      // is why it is registered once more after the loop.
      Register(i % 2 ? std::vector<std::pair<std::string, std::string>>{}
                     : std::vector<std::pair<std::string, std::string>>{{id, "x"}});
      std::this_thread::sleep_for(15ms);
    }
    Register({{id, "x"}});
  });
  // Once the threads have been joined, nothing starts a child any more, so the start records read
  // below are complete and startedPids_ can be filled without a lock.
  for (auto& th : threads) th.join();
  // Every started child ends and is reaped; none runs on.
  for (const auto& r : logs_.WithMsg("守护进程启动成功")) {
    const pid_t pid = r["pid"].get<pid_t>();
    startedPids_.push_back(pid);
    EXPECT_FALSE(WaitForEnd(pid).is_null()) << pid;
  }
  EXPECT_TRUE(daemontest::WaitFor([&] { return !manager_->IsProcessRunning(id); }, 5s));
}

}  // namespace

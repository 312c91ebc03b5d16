// Finding processes by name in the real /proc, the liveness test, and the task-list branch driven
// by a stand-in "tasklist" program on the search path.
#include "utils/daemon/process_finder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>

#include "support/child_process.h"
#include "support/emulation.h"
#include "support/temp_dir.h"
#include "test_apps.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using utils::daemon::ProcessFinder;

// Each test gets its own directory, finder and bookkeeping of what it started. Names go into
// `names_` before anything runs under them, so that TearDown can sweep up processes even after a
// failed ASSERT has left the test early.
class ProcessFinderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The owned children go first; the sweep by name then catches what no ChildProcess object
    // holds.
    children_.clear();  // kills and collects
    daemontest::KillAllNamed(names_);
  }

  std::string Name(const std::string& tag) {
    names_.push_back(daemontest::UniqueName(tag));
    // Handed back by value: a reference into `names_` would dangle once a later push_back moves
    // the strings.
    return names_.back();
  }

  // Starts a copy of sleep installed as `file` and waits until /proc shows its new name.
  ChildProcess& Run(const std::string& file, const std::string& comm) {
    daemontest::InstallSleep(file);
    // The argument makes sleep end by itself after 30 seconds, which bounds a leftover if TearDown
    // is not reached.
    children_.push_back(std::make_unique<ChildProcess>(file, std::vector<std::string>{"30"}));
    const pid_t pid = children_.back()->pid();
    // Until the exec is through, /proc can still describe the copy of this test program, so the
    // new name and a non-empty command line are both awaited. A failed lookup just means another
    // round. EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT.
    EXPECT_TRUE(daemontest::WaitFor(
        [&] {
          auto d = finder_.getProcessDetails(pid);
          return d && (*d)->Name == comm && !(*d)->Args.empty();
        },
        5s))
        << file;
    // The reference stays good when `children_` grows, since only the unique_ptrs move and not the
    // objects behind them.
    return *children_.back();
  }

  static std::vector<int64_t> Pids(const std::vector<std::shared_ptr<utils::daemon::ProcessInfo>>& list) {
    std::vector<int64_t> pids;
    for (const auto& p : list) pids.push_back(p->PID);
    return pids;
  }

  testsupport::TempDir dir_;
  ProcessFinder finder_{base::DefaultEnv()};
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

TEST_F(ProcessFinderTest, FindsByExactNameWithItsFacts) {
  const std::string name = Name("ex");
  ChildProcess& child = Run(dir_.Path(name), name);

  auto found = finder_.FindProcessesByName(name);
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  const auto& info = *found->front();
  EXPECT_EQ(info.PID, child.pid());
  EXPECT_EQ(info.Name, name);
  EXPECT_EQ(info.ExecutablePath, dir_.Path(name));
  EXPECT_EQ(info.Args, (std::vector<std::string>{dir_.Path(name), "30"}));
  // The child inherits the working directory of this test program, not the directory its file lies
  // in.
  EXPECT_EQ(info.WorkingDir, std::filesystem::current_path().string());

  std::string upper = name;
  upper[0] = 'T';
  // Near misses: other case, one byte short, one byte long, and empty. Each must give a successful
  // but empty result, so neither prefix nor containment counts, and an empty name does not match
  // everything.
  for (const std::string& other : {upper, name.substr(0, name.size() - 1), name + "x", std::string()}) {
    auto none = finder_.FindProcessesByName(other);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty()) << "'" << other << "'";
  }
}

TEST_F(ProcessFinderTest, NamesLongerThanFifteenBytesNeverMatch) {
  const std::string name = Name("longername16");  // tv + pid + 12: more than 15 bytes
  ASSERT_GT(name.size(), 15u);
  // Linux keeps at most 15 bytes of a process name, so the cut form is what /proc shows and what
  // the sweep in TearDown needs as well.
  names_.push_back(name.substr(0, 15));
  ChildProcess& child = Run(dir_.Path(name), name.substr(0, 15));
  auto full = finder_.FindProcessesByName(name);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->empty());
  auto cut = finder_.FindProcessesByName(name.substr(0, 15));
  ASSERT_TRUE(cut);
  EXPECT_EQ(Pids(*cut), std::vector<int64_t>{child.pid()});
}

TEST_F(ProcessFinderTest, SeveralProcessesComeInProcOrder) {
  const std::string name = Name("sv");
  std::vector<int64_t> started;
  // Three directories allow three files with the same base name, and so three processes that /proc
  // shows under one name.
  for (const char* sub : {"a", "b", "c"}) started.push_back(Run(dir_.Path(std::string(sub) + "/" + name), name).pid());
  auto found = finder_.FindProcessesByName(name);
  ASSERT_TRUE(found);
  std::vector<int64_t> listed;
  for (pid_t p : daemontest::PidsNamed(name)) listed.push_back(p);
  // Order is compared before the sorts below destroy it. The sorted lists then prove that exactly
  // the started processes were found, without assuming that ids rise in start order.
  EXPECT_EQ(Pids(*found), listed);
  std::sort(started.begin(), started.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, started);
  // Each keeps its own facts.
  for (const auto& p : *found) EXPECT_TRUE(p->ExecutablePath.ends_with("/" + name)) << p->ExecutablePath;
}

TEST_F(ProcessFinderTest, ZombieIsListedButNotRunning) {
  const std::string name = Name("zo");
  ChildProcess& child = Run(dir_.Path(name), name);
  EXPECT_TRUE(finder_.IsProcessRunning(child.pid()));
  ::kill(child.pid(), SIGKILL);  // not collected yet: a zombie
  // SIGKILL takes effect asynchronously, hence the wait. An uncollected zombie still accepts
  // signal 0, so a bare kill(pid, 0) would call it running; the finder has to look at its state
  // too.
  ASSERT_TRUE(daemontest::WaitFor([&] { return !finder_.IsProcessRunning(child.pid()); }, 5s));
  auto found = finder_.FindProcessesByName(name);
  ASSERT_TRUE(found);
  ASSERT_EQ(Pids(*found), std::vector<int64_t>{child.pid()});
  EXPECT_TRUE(found->front()->Args.empty());  // a zombie's command line is empty
  // Collecting comes last: once waited for, the process leaves /proc and the lookup above would
  // find nothing.
  EXPECT_TRUE(child.Wait(5s).has_value());
}

TEST_F(ProcessFinderTest, FindsTheProcessesOfOneFileNotOfItsName) {
  const std::string name = Name("fi");
  const std::string script = Name("fs");
  testsupport::TempDir other;
  ChildProcess& own = Run(dir_.Path(name), name);
  Run(other.Path(name), name);  // the same name, another file
  // The script waits without forking: a forked subshell runs the script too and would be found.
  ASSERT_EQ(::mkfifo(dir_.Path(script + ".fifo").c_str(), 0600), 0);
  // Opening a fifo for reading blocks until a writer opens it, and none does, so the script stays
  // alive. `$0` is the script's own path, which is why the fifo must already exist as that path
  // plus ".fifo".
  daemontest::InstallScript(dir_.Path(script), "read line < \"$0.fifo\"");
  // Not through Run, which would install a copy of sleep over the script.
  children_.push_back(std::make_unique<ChildProcess>(dir_.Path(script), std::vector<std::string>{}));
  ChildProcess& interpreted = *children_.back();
  ASSERT_TRUE(daemontest::WaitFor([&] { return !daemontest::PidsNamed(script).empty(); }, 5s));

  auto found = finder_.FindProcessesByFile(dir_.Path(name));
  ASSERT_TRUE(found);
  EXPECT_EQ(Pids(*found), std::vector<int64_t>{own.pid()});
  EXPECT_EQ(found->front()->ExecutablePath, dir_.Path(name));
  // A path with a detour through ".." names the same file.
  found = finder_.FindProcessesByFile(dir_.Path("sub/../" + name));
  ASSERT_TRUE(found);
  EXPECT_EQ(Pids(*found), std::vector<int64_t>{own.pid()});
  // A script run by its interpreter.
  found = finder_.FindProcessesByFile(dir_.Path(script));
  ASSERT_TRUE(found);
  EXPECT_EQ(Pids(*found), std::vector<int64_t>{interpreted.pid()});

  // A zombie never counts as running the file.
  ::kill(own.pid(), SIGKILL);
  ASSERT_TRUE(daemontest::WaitFor([&] { return !finder_.IsProcessRunning(own.pid()); }, 5s));
  found = finder_.FindProcessesByFile(dir_.Path(name));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

TEST_F(ProcessFinderTest, LivenessOfIds) {
  EXPECT_TRUE(finder_.IsProcessRunning(::getpid()));
  const int64_t pidMax = std::stoll(daemontest::ReadText("/proc/sys/kernel/pid_max"));
  // Ids that must be refused before they reach kill: there 0 means the caller's own group and -1
  // every process it may signal, so both could succeed. 1 << 40 has 32 zero low bits, so cutting
  // it to a 32-bit pid_t would turn it into 0.
  for (int64_t pid : {int64_t{0}, int64_t{-1}, pidMax + 1, int64_t{1} << 40})
    EXPECT_FALSE(finder_.IsProcessRunning(pid)) << pid;
  // An ended and collected child is gone.
  const std::string name = Name("lv");
  ChildProcess& child = Run(dir_.Path(name), name);
  const pid_t pid = child.pid();
  child.Signal(SIGKILL);
  ASSERT_TRUE(child.Wait(5s).has_value());
  EXPECT_FALSE(finder_.IsProcessRunning(pid));
}

TEST_F(ProcessFinderTest, ProcessWeMayNotSignalCountsAsNotRunning) {
  if (::geteuid() != 0) {
    EXPECT_FALSE(finder_.IsProcessRunning(1));  // init belongs to root
    return;
  }
  // As root every process may be signalled: ask from a forked copy that gave up its privileges.
  const pid_t parent = ::getpid();
  // The child leaves through _exit, so it neither runs the remaining tests nor the exit handlers
  // and destructors of its parent. Its verdict travels in the exit status.
  pid_t probe = ::fork();
  ASSERT_GE(probe, 0);
  if (probe == 0) {
    // The group goes first: after setuid the process no longer has the right to change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(ProcessFinder(base::DefaultEnv()).IsProcessRunning(parent) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(probe, &status, 0), probe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: counted as running, 2: could not drop privileges";
}

TEST(ProcessFinderPlatform, WindowsIsChosenByTheProgramFileName) {
  struct Case {
    const char* argv0;
    bool want;
  };
  // ".exe" counts anywhere in the last path component and in any case, so "my.exe.old" matches
  // while the directory in "/a.exe/tovra" does not. Empty and null names give false.
  for (const auto& c : std::vector<Case>{{"/opt/tovra", false},
                                         {"tovra.exe", true},
                                         {"/opt/bin/TOVRA.EXE", true},
                                         {"./my.exe.old", true},
                                         {"/a.exe/tovra", false},
                                         {"C:\\apps\\tovra.Exe", true},
                                         {"", false},
                                         {nullptr, false}}) {
    EXPECT_EQ(ProcessFinder::isWindowsName(c.argv0), c.want) << (c.argv0 ? c.argv0 : "(none)");
  }
  EXPECT_FALSE(ProcessFinder(base::DefaultEnv()).isWindows());  // this test program's own name
}

// Puts a stand-in "tasklist" first on the search path for the lifetime of the object.
class FakeTasklist {
 public:
  explicit FakeTasklist(const std::string& body) {
    daemontest::InstallScript(dir_.Path("tasklist"), body);
    const char* old = std::getenv("PATH");
    // Copied at once, because setenv may invalidate the pointer that getenv returned.
    oldPath_ = old ? old : "";
    ::setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
  }
  // Runs before `dir_` is destroyed, so PATH does not name a removed directory.
  ~FakeTasklist() { ::setenv("PATH", oldPath_.c_str(), 1); }
  std::string ArgsFile() const { return dir_.Path("args"); }
  const testsupport::TempDir& dir() const { return dir_; }

 private:
  testsupport::TempDir dir_;
  std::string oldPath_;
};

TEST(ProcessFinderWindows, ParsesTheTaskListByContainment) {
  testsupport::TempDir out;
  // The script records its arguments, then prints good and bad rows: an empty line, one without a
  // comma, an id that is no number, a name in other case, an unquoted row and one with doubled
  // quotes.
  FakeTasklist tasklist("echo \"$@\" > '" + out.Path("args") +
                        "'\n"
                        "printf '%s\\n' '\"app.exe\",\"101\",\"Console\",\"1\",\"5,000 K\"' '' 'noCommaLine'"
                        " '\"myapp\",\"102\",\"Services\"' '\"app.exe\",\"notanumber\"' '\"App.exe\",\"103\"'"
                        " '\"other.exe\",\"104\"' 'app,105' '\"\"app.exe\"\",\"\"106\"\"'");
  ProcessFinder finder{base::DefaultEnv()};
  auto found = finder.findProcessesWindows("app");
  ASSERT_TRUE(found) << found.error().Text();
  std::vector<std::pair<int64_t, std::string>> got;
  for (const auto& p : *found) {
    got.emplace_back(p->PID, p->Name);
    EXPECT_TRUE(p->ExecutablePath.empty() && p->Args.empty() && p->WorkingDir.empty());
  }
  // Containment is case-sensitive: "myapp" contains "app" and stays, "App.exe" (103) and
  // "other.exe" (104) drop out. The doubled quotes around app.exe and 106 are all stripped, and
  // rows without a usable id are skipped without an error.
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{
                     {101, "app.exe"}, {102, "myapp"}, {105, "app"}, {106, "app.exe"}}));
  EXPECT_EQ(out.Read("args"), "/FO CSV /NH\n");
}

TEST(ProcessFinderWindows, LivenessLooksForTheQuotedId) {
  testsupport::TempDir out;
  // Matching on `$2` proves that the filter arrives as one argument; the recorded line could not
  // show that, since echo joins its arguments with blanks.
  FakeTasklist tasklist("echo \"$@\" > '" + out.Path("args") +
                        "'\n"
                        "case \"$2\" in 'PID eq 4242') echo '\"x.exe\",\"4242\",\"Console\"';; "
                        "*) echo 'INFO: No tasks are running which match the criteria.';; esac");
  ProcessFinder finder{base::DefaultEnv()};
  EXPECT_TRUE(finder.isWindowsProcessRunning(4242));
  EXPECT_EQ(out.Read("args"), "/FI PID eq 4242 /FO CSV /NH\n");
  EXPECT_FALSE(finder.isWindowsProcessRunning(4243));
}

TEST(ProcessFinderWindows, FailingOrMissingTaskListIsAnErrorAndNotRunning) {
  {
    // A matching row is printed before the failure, so this shows that the output of a failed run
    // is discarded.
    FakeTasklist tasklist("echo '\"app.exe\",\"101\"'; exit 1");
    ProcessFinder finder{base::DefaultEnv()};
    auto found = finder.findProcessesWindows("app");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().Text(), "exit status 1");
    EXPECT_FALSE(finder.isWindowsProcessRunning(101));
  }
  // On Linux there is no task list at all.
  if (testsupport::UnderEmulation()) {
    GTEST_SKIP() << "under qemu-user posix_spawn cannot report a failed exec (its vfork child is a copy): "
                    "a missing program shows as exit status 127";
  }
  testsupport::TempDir empty;
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  ProcessFinder finder{base::DefaultEnv()};
  auto found = finder.findProcessesWindows("app");
  // This very process is certainly alive, so a false can only come from the missing program. Both
  // calls finish and PATH is restored before the first ASSERT, whose early return would otherwise
  // leave later tests with the empty search path.
  const bool running = finder.isWindowsProcessRunning(::getpid());
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(found);
  // A program that could not be started keeps its errno, unlike the one above that ran and failed,
  // which is reported by its exit status.
  EXPECT_EQ(found.error().Errno(), ENOENT);
  EXPECT_FALSE(running);
}

}  // namespace

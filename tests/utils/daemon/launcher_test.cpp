// Launching a guarded application: install path and its confinement, argument splitting, the
// child's standard streams, directory, files and process group, and the two error forms.
#include "utils/daemon/launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <map>

#include "config/flags.h"
#include "support/emulation.h"
#include "support/fault_env.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "test_apps.h"
#include "utils/daemon/process_finder.h"

namespace {

using namespace std::chrono_literals;
using utils::daemon::Child;
using utils::daemon::startProcess;

// Each test draws a unique name, installs a program under it in the temporary workspace and hands
// flags_ to startProcess. The names are also the means of cleaning up: children are found and
// killed by name, which works even when a failed ASSERT left the test before it could collect
// them.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flags_.Workspace = ws_.path();
    // The directory need not exist. The value is there to be recognised in the configCachePath
    // field of the launch log.
    flags_.CachePath = "/cache-for-test";
  }
  // TearDown runs before the members are destroyed, so the children are killed while the workspace
  // they run in is still there.
  void TearDown() override { daemontest::KillAllNamed(names_); }

  std::string Name(const std::string& tag) {
    // The name is recorded before anything can run under it, so TearDown covers every program
    // whose name came from here. It is returned by value because a later push_back may move the
    // strings in names_.
    names_.push_back(daemontest::UniqueName(tag));
    return names_.back();
  }

  // A script that records its directory, $0 and arguments (one per line, in brackets) in `out`.
  std::string InstallDumper(const std::string& rel, const std::string& out) {
    // The output is written to a .tmp file and then renamed, so a reader finds either no file or a
    // complete one. The brackets make the argument boundaries visible: the two arguments "p" and
    // "q" give two lines, while a single "p q" would give one. The paths stand in single quotes in
    // the script and so must not contain one.
    return daemontest::InstallScript(
        ws_.Path(rel), "{ echo \"cwd=$(pwd)\"; echo \"zero=$0\"; for a in \"$@\"; do echo \"[$a]\"; done; } > '" + out +
                           ".tmp' && mv '" + out + ".tmp' '" + out + "'");
  }

  // Waits (bounded) for the child to end and collects it.
  static base::Result<int> Finish(Child& child) {
    // The bounded wait comes first so that a child that hangs is reported with its pid before Wait
    // is called. It is an EXPECT because an ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(child.WaitExited(10s)) << "child " << child.Pid() << " did not end";
    return child.Wait();
  }

  testsupport::TempDir ws_;
  config::TsFlag flags_;
  std::vector<std::string> names_;
};

// The group "apps" and an empty group add no directory, while another group becomes a
// subdirectory. The joined path is then normalised as text: "/w" with group ".." and app "A" is
// "/w/../A", which becomes "/A". InstallPath therefore does not confine anything itself;
// startProcess refuses such paths. A relative workspace stays relative.
TEST(InstallPath, GroupAppsLiesDirectlyInTheWorkspace) {
  struct Case {
    std::string ws, group, app, want;
  };
  for (const auto& c : std::vector<Case>{{"/w", "apps", "A", "/w/A"},
                                         {"/w", "tools", "A", "/w/tools/A"},
                                         {"/w/", "apps", "A", "/w/A"},
                                         {"/w", "", "A", "/w/A"},
                                         {"/w", "apps", "", "/w"},
                                         {"/w", "..", "A", "/A"},
                                         {"/w", "apps", "../A", "/A"},
                                         {"/w", "apps", "A.bin", "/w/A.bin"},
                                         {"rel", "g", "A", "rel/g/A"}}) {
    EXPECT_EQ(utils::daemon::InstallPath(c.ws, c.group, c.app), c.want) << c.ws << " " << c.group << " " << c.app;
  }
}

TEST_F(LauncherTest, StartsTheFileAtTheInstallPathInTheWorkspace) {
  for (const std::string group : {"apps", "tools"}) {
    const std::string name = Name("ip");
    // Mirrors the rule for "apps" by hand instead of calling InstallPath, so the test would notice
    // if both the launcher and that function changed together.
    const std::string rel = group == "apps" ? name : group + "/" + name;
    const std::string out = ws_.Path(group + ".out");
    InstallDumper(rel, out);
    auto child = startProcess(base::DefaultEnv(), flags_, group, name, "x", nullptr);
    ASSERT_TRUE(child) << child.error().Text();
    EXPECT_EQ((*child)->Path(), ws_.Path(rel));
    ASSERT_TRUE(Finish(**child));
    // The working directory is the workspace root for both groups, not the directory of the
    // program: a program in tools/ still starts one level above its own file. $0 is the full
    // install path.
    EXPECT_EQ(daemontest::ReadText(out), "cwd=" + ws_.path() + "\nzero=" + ws_.Path(rel) + "\n[x]\n") << group;
  }
}

// Variables are replaced before the command is split, which is why a value with a blank yields two
// arguments: ":v x" becomes "p q x" and then three fields. No shell takes part, so quotes and
// backslashes reach the program as ordinary characters.
TEST_F(LauncherTest, SplitsTheResolvedCommandAtWhiteSpace) {
  struct Case {
    const char* name;
    std::string command;
    utils::VariableMap vars;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"tabs and repeated blanks", "a\t\tb   c\n", {}, {"a", "b", "c"}},
      {"only white space", " \t \n ", {}, {}},
      {"quotes are ordinary", "\"hello world\" 'x y'", {}, {"\"hello", "world\"", "'x", "y'"}},
      {"backslash is ordinary", "a\\ b", {}, {"a\\", "b"}},
      {"value with a blank gives two", ":v x", {{":v", "p q"}}, {"p", "q", "x"}},
      {"built-in value", "--port=:tovraPort", {}, {"--port=8596"}},
      {"unicode spaces", "a\u3000b\u00a0c\u2003d", {}, {"a", "b", "c", "d"}},
      {"other unicode stays", "\u00e9\u4e2d x", {}, {"\u00e9\u4e2d", "x"}},
  };
  const std::string name = Name("sp");
  const std::string out = ws_.Path("split.out");
  InstallDumper(name, out);
  for (const auto& c : cases) {
    testsupport::LogCapture logs;
    // The same output file serves all the cases. Without the removal, a child that wrote nothing
    // would be judged by the dump of the case before it.
    std::filesystem::remove(out);
    auto child = startProcess(base::DefaultEnv(), flags_, "apps", name, c.command, &c.vars);
    ASSERT_TRUE(child) << c.name << ": " << child.error().Text();
    // Args holds the arguments without the program path, unlike the argument list that
    // ProcessFinder reads from a running process, where the path comes first.
    EXPECT_EQ((*child)->Args(), c.want) << c.name;
    ASSERT_TRUE(Finish(**child)) << c.name;

    // Rebuilds the dump the script should have written. For a command of white space only, no
    // bracket line follows the first two lines, so the program must get no argument at all and not
    // one empty argument.
    std::string want = "cwd=" + ws_.path() + "\nzero=" + ws_.Path(name) + "\n";
    for (const auto& a : c.want) want += "[" + a + "]\n";
    EXPECT_EQ(daemontest::ReadText(out), want) << c.name;

    auto parsed = logs.WithMsg("StarExec变量解析");
    ASSERT_EQ(parsed.size(), 1u) << c.name;
    EXPECT_EQ(parsed[0]["id"], name);
    // The count is taken after splitting: "a\t\tb   c\n" logs 3, and the command of white space
    // only logs 0.
    EXPECT_EQ(parsed[0]["参数数量"], c.want.size());
    auto cmd = logs.WithMsg("进程启动命令");
    ASSERT_EQ(cmd.size(), 1u) << c.name;
    EXPECT_EQ(cmd[0]["path"], ws_.Path(name));
    // Turning the vector into JSON makes an empty argument list compare as an empty array, so the
    // log must show [] and not null in that case.
    EXPECT_EQ(cmd[0]["args"], nlohmann::ordered_json(c.want));
    // starExec is logged as configured, with its variables still in place: the log shows ":v x"
    // here while args shows p, q and x.
    EXPECT_EQ(cmd[0]["starExec"], c.command);
    EXPECT_EQ(cmd[0]["configCachePath"], "/cache-for-test");
  }
}

TEST_F(LauncherTest, MissingExecutableIsReportedWithoutLogging) {
  testsupport::LogCapture logs;
  const std::string path = ws_.Path("g/absent");
  auto child = startProcess(base::DefaultEnv(), flags_, "g", "absent", "x", nullptr);
  ASSERT_FALSE(child);
  // The cause is kept inside the text, and the error number survives the wrapping, so a caller can
  // test for ENOENT without parsing the message.
  EXPECT_EQ(child.error().Text(),
            "可执行文件不存在: " + path + ", error: stat " + path + ": No such file or directory");
  EXPECT_EQ(child.error().Errno(), ENOENT);
  // A missing file is left to the caller to log. A failed exec is different: there startProcess
  // writes an ERROR record itself.
  EXPECT_TRUE(logs.Records().empty());
}

TEST_F(LauncherTest, NothingOutsideTheWorkspaceIsLookedAtOrStarted) {
  // outer/<name> is a real program; the workspace is outer/ws.
  testsupport::TempDir outer;
  const std::string name = Name("out");
  const std::string marker = outer.Path("ran");
  daemontest::InstallScript(outer.Path(name), "touch '" + marker + "'");
  // A harmless program of the same name lies inside the workspace. If the launcher merely dropped
  // the ".." parts it would find this one and succeed, and the test would notice.
  daemontest::InstallScript(outer.Path("ws/" + name), "exit 0");
  flags_.Workspace = outer.Path("ws");

  struct Case {
    std::string group, app, path;
  };
  // The cases reach out through the group, through the app or through both. "x/../.." climbs one
  // level more than it descends, so it ends in outer. The workspace directory itself, which an
  // empty app names, is refused as well: a program has to lie strictly below it.
  const std::vector<Case> cases = {
      {"..", name, outer.Path(name)}, {"apps", "../" + name, outer.Path(name)}, {"apps", "..", outer.path()},
      {"apps", "", outer.Path("ws")}, {"x/../..", name, outer.Path(name)},      {"", "", outer.Path("ws")},
  };
  testsupport::LogCapture logs;
  for (const auto& c : cases) {
    auto child = startProcess(base::DefaultEnv(), flags_, c.group, c.app, "x", nullptr);
    ASSERT_FALSE(child) << c.group << " " << c.app;
    // The cause is the confinement, not a failed look at the file: the file was never queried.
    EXPECT_EQ(child.error().Text(), "可执行文件不存在: " + c.path + ", error: 路径不在工作目录之下")
        << c.group << " " << c.app;
  }
  // A program started by mistake would need a moment to create its marker, so checking at once
  // could pass too early.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(outer.Exists("ran"));
  EXPECT_TRUE(logs.Records().empty());
}

// Here the path as text lies inside the workspace, so the textual check lets it through and only
// resolving the links shows where it leads. One link stands for a directory on the way and one for
// the program file itself; both get the same cause, which differs from the one for a path that
// leaves the workspace by its text.
TEST_F(LauncherTest, ALinkInsideTheWorkspaceNeverStartsAProgramOutsideIt) {
  testsupport::TempDir outer;
  const std::string name = Name("lk");
  daemontest::InstallScript(outer.Path("dir/" + name), "touch '" + outer.Path("ran") + "'");
  ASSERT_EQ(::symlink(outer.Path("dir").c_str(), ws_.Path("linked").c_str()), 0);
  ASSERT_EQ(::symlink(outer.Path("dir/" + name).c_str(), ws_.Path(name).c_str()), 0);
  for (const auto& [group, app] : std::vector<std::pair<std::string, std::string>>{{"linked", name}, {"apps", name}}) {
    auto child = startProcess(base::DefaultEnv(), flags_, group, app, "x", nullptr);
    ASSERT_FALSE(child) << group;
    EXPECT_EQ(child.error().Text(), "可执行文件不存在: " + ws_.Path(group == "apps" ? name : group + "/" + name) +
                                        ", error: 路径经符号链接通向工作目录之外");
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(outer.Exists("ran"));
}

// Two variables are set so that the test can tell a filtered environment from an empty one: the
// ordinary variable must arrive and the key must not. The key is removed from the child's copy
// only, hence the look at our own environment at the end.
TEST_F(LauncherTest, ChildGetsTheEnvironmentWithoutTheSigningKey) {
  testsupport::ScopedEnv env;
  env.Set("TOVRA_SIGNING_KEY", "e2d07a3cf5b1d8e09c4a2f7b3e6d0c15");
  env.Set("TOVRA_TEST_KEPT", "kept");
  const std::string name = Name("en");
  const std::string out = ws_.Path("env-out");
  daemontest::InstallScript(ws_.Path(name), "env > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out + "'");
  auto child = startProcess(base::DefaultEnv(), flags_, "apps", name, "x", nullptr);
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_TRUE(Finish(**child));
  const std::string seen = daemontest::ReadText(out);
  EXPECT_NE(seen.find("TOVRA_TEST_KEPT=kept\n"), std::string::npos) << seen;
  // The bare name is searched for, without "=", so an entry with an empty value would be caught
  // too.
  EXPECT_EQ(seen.find("TOVRA_SIGNING_KEY"), std::string::npos) << seen;
  EXPECT_STREQ(::getenv("TOVRA_SIGNING_KEY"), "e2d07a3cf5b1d8e09c4a2f7b3e6d0c15");  // the agent keeps it
}

// These files all pass the check for existence, so the failure comes from the exec in the child
// and has to travel back to the parent. startProcess must therefore not report success before the
// new program has replaced the child's image.
TEST_F(LauncherTest, FileThatCannotBeRunFailsAtTheStart) {
  // An empty reason means that a failed exec can be observed here and the test goes on.
  if (const std::string why = testsupport::FailedExecUnseen(); !why.empty()) GTEST_SKIP() << why;
  const std::string plain = Name("np");
  ws_.Write(plain, "#!/bin/sh\nexit 0\n", 0644);  // no execute permission
  const std::string dir = Name("dir");
  std::filesystem::create_directories(ws_.Path(dir));  // exists, but is a directory
  const std::string junk = Name("fmt");
  ws_.Write(junk, "no interpreter line\n", 0755);  // executable, but not a program
  const std::string fine = Name("nul");
  daemontest::InstallScript(ws_.Path(fine), "exit 0");
  struct Case {
    std::string app, command, cause;
  };
  // The last case uses a program that runs well and puts the fault in the argument. The explicit
  // length 3 keeps the NUL byte inside the string; without it the literal would end after "a". NUL
  // is not white space, so it stays within one argument, which exec could pass on only up to that
  // byte.
  for (const auto& c : std::vector<Case>{{plain, "x", "Permission denied"},
                                         {dir, "x", "Permission denied"},
                                         {junk, "x", "Exec format error"},
                                         {fine, std::string("a\0b", 3), "Invalid argument"}}) {
    testsupport::LogCapture logs;
    auto child = startProcess(base::DefaultEnv(), flags_, "apps", c.app, c.command, nullptr);
    ASSERT_FALSE(child) << c.app;
    const std::string path = ws_.Path(c.app);
    // The same cause appears in two places: the returned error puts the launcher's own prefix in
    // front of it, while the log record has that prefix as its message and the cause alone in its
    // error field.
    const std::string cause = "fork/exec " + path + ": " + c.cause;
    EXPECT_EQ(child.error().Text(), "启动进程失败: " + cause);
    auto failed = logs.WithMsg("启动进程失败");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["level"], "ERROR");
    EXPECT_EQ(failed[0]["path"], path);
    EXPECT_EQ(failed[0]["error"], cause);
    EXPECT_FALSE(logs.Has("进程启动成功"));
  }
}

// A start the system refuses (no process slot left, say) is reported and logged like a failed
// exec, and the next start goes through.
TEST_F(LauncherTest, RefusedStartIsReportedAndTheNextOneGoesThrough) {
  const std::string name = Name("busy");
  daemontest::InstallScript(ws_.Path(name), "exit 0");
  testsupport::FaultEnv env;
  // Only the first spawn fails, with EAGAIN. The file exists and can be run, so nothing but the
  // refused spawn can cause the error below.
  env.FailNth(testsupport::FaultEnv::Op::kSpawn, 1, EAGAIN);
  testsupport::LogCapture logs;
  auto child = startProcess(env, flags_, "apps", name, "x", nullptr);
  ASSERT_FALSE(child);
  const std::string cause = "fork/exec " + ws_.Path(name) + ": Resource temporarily unavailable";
  EXPECT_EQ(child.error().Text(), "启动进程失败: " + cause);
  EXPECT_EQ(child.error().Errno(), EAGAIN);
  auto failed = logs.WithMsg("启动进程失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], cause);

  // The same environment object is used again, its one fault now spent. A start that succeeds here
  // shows that the failed one left nothing behind that blocks the launcher.
  auto again = startProcess(env, flags_, "apps", name, "x", nullptr);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE((*again)->Wait());
}

// Reads the value of a "Name:\tvalue" line of /proc/<pid>/status.
std::string StatusField(pid_t pid, const std::string& field) {
  // The colon and tab are part of the match, so a field name cannot match a longer one that begins
  // with it. Adding 2 skips them: for "State:\tZ (zombie)" the value starts at index 7. The result
  // is empty when no line matches.
  std::istringstream in(daemontest::ReadText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":\t")) return line.substr(field.size() + 2);
  return "";
}

// The parent is first put into a state a child would inherit: an extra descriptor, a blocked
// signal and an ignored one. All three survive an exec unless the launcher undoes them, so the
// running child is then inspected through /proc for traces of each.
TEST_F(LauncherTest, ChildGetsNullStreamsNoOtherFilesAndOurProcessGroup) {
  const std::string name = Name("ch");
  daemontest::InstallSleep(ws_.Path(name));
  // A descriptor without close-on-exec and signal settings a daemon typically has must not reach
  // the child.
  int leak = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leak, 0);
  // Both the signal mask and the ignored state pass through exec. A child that inherited them
  // could not be ended with SIGTERM and would not notice a broken pipe by signal.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);

  testsupport::LogCapture logs;
  auto child = startProcess(base::DefaultEnv(), flags_, "apps", name, "30", nullptr);

  ::signal(SIGPIPE, oldPipe);
  // Our own settings are put back before the first ASSERT that follows the start, because an
  // ASSERT returns from the test at once and would leave later tests with SIGTERM blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leak);
  ASSERT_TRUE(child) << child.error().Text();
  const pid_t pid = (*child)->Pid();

  // The start returns as soon as the new program replaces the child's image; its argument area
  // becomes readable a moment later.
  base::Result<std::shared_ptr<utils::daemon::ProcessInfo>> details = base::Fail("not read");
  // An unsuccessful read counts as "not yet" and is tried again, as does an empty argument list.
  // The last result is kept in details for the checks below.
  ASSERT_TRUE(daemontest::WaitFor(
      [&] {
        details = utils::daemon::ProcessFinder(base::DefaultEnv()).getProcessDetails(pid);
        return details && !(*details)->Args.empty();
      },
      5s));
  EXPECT_EQ((*details)->Name, name);
  // Read from the process itself, the list begins with the program path, followed by the one
  // argument.
  EXPECT_EQ((*details)->Args, (std::vector<std::string>{ws_.Path(name), "30"}));
  EXPECT_EQ((*details)->WorkingDir, ws_.path());
  EXPECT_EQ((*details)->ExecutablePath, ws_.Path(name));

  // The program opens a few files of its own while it starts (C library, then locale files after a
  // gap with only the three streams open); look once it is blocked in its sleep. An inherited
  // descriptor would never go away. Kernels that hide the wait channel show "0": then the list must
  // at least settle.
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  // With the error code, a directory that cannot be opened gives an empty map, and a descriptor
  // closed between the listing and the readlink gives an empty target, where an exception would
  // end the test.
  auto listFds = [&] {
    std::map<std::string, std::string> fds;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fdDir, ec))
      fds[e.path().filename().string()] = std::filesystem::read_symlink(e.path(), ec).string();
    return fds;
  };
  const std::map<std::string, std::string> nullStreams = {{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  const std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
  // The result is deliberately not asserted. If the wait runs out, the comparison of the
  // descriptor lists right after it fails with the entries that are in the way, which says more
  // than a timeout.
  daemontest::WaitFor(
      [&] {
        const std::string at = daemontest::ReadText(wchan);
        return at.find("nanosleep") != std::string::npos || (at == "0" && listFds() == nullStreams);
      },
      10s);
  EXPECT_EQ(listFds(), nullStreams);
  // The child stays in our process group and does not get one of its own, so signals sent to the
  // whole group reach it too.
  EXPECT_EQ(::getpgid(pid), ::getpgrp());
  // Sixteen hexadecimal zeros are 64 clear bits: no signal at all is blocked.
  EXPECT_EQ(StatusField(pid, "SigBlk"), "0000000000000000");
  // The C library itself leaves its two internal real-time signals (32, 33) ignored in a spawned
  // child; every ordinary signal must be back at its default.
  EXPECT_EQ(std::stoull(StatusField(pid, "SigIgn"), nullptr, 16) & 0x7fffffffULL, 0u);

  auto ok = logs.WithMsg("进程启动成功");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["path"], ws_.Path(name));
  EXPECT_EQ(ok[0]["pid"], pid);

  ASSERT_TRUE((*child)->Kill());
  auto end = Finish(**child);
  // A death by signal is reported as an error from Wait, even though Kill asked for it; success
  // stands for exit status 0.
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "signal: killed");
}

// The script tries all three streams: it writes to both outputs and then reads its input until the
// end. A child that shared our outputs would leave its text in the capture file, and one that
// shared our input could hang in cat.
TEST_F(LauncherTest, ChildOutputIsDiscarded) {
  const std::string name = Name("out");
  daemontest::InstallScript(ws_.Path(name), "echo LEAK-TO-STDOUT; echo LEAK-TO-STDERR >&2; cat");
  // Our own standard output and error go to a file while the child runs.
  const std::string capture = ws_.Path("capture.txt");
  int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Whatever is still buffered is written out first; otherwise it would land in the capture file
  // once the descriptors are switched.
  fflush(stdout);
  fflush(stderr);
  int savedOut = ::dup(STDOUT_FILENO), savedErr = ::dup(STDERR_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  // Success is not asserted until the descriptors are back: an early return would leave the test
  // program's output going to the file, and the failure message with it.
  auto child = startProcess(base::DefaultEnv(), flags_, "apps", name, "", nullptr);
  base::Result<int> end = base::Fail("not started");
  if (child) end = Finish(**child);  // cat reads the null device: it ends at once
  ::dup2(savedOut, STDOUT_FILENO);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedOut);
  ::close(savedErr);
  ::close(fd);
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_TRUE(end) << end.error().Text();
  EXPECT_EQ(daemontest::ReadText(capture).find("LEAK"), std::string::npos);
}

// The starting program has to end while its child runs on, so the start is made in a forked
// process and not in the test itself. Its exit status is the only thing it hands back, which is
// why the child is looked up by name afterwards.
TEST_F(LauncherTest, ChildOutlivesTheProgramThatStartedIt) {
  const std::string name = Name("sv");
  daemontest::InstallSleep(ws_.Path(name));
  // The orphaned child is handed to us instead of to init, so that we can collect it afterwards.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 && testsupport::UnderEmulation()) {
    GTEST_SKIP() << "qemu-user has no PR_SET_CHILD_SUBREAPER: the orphaned child could not be collected";
  }
  // Making the setting again is harmless. Outside emulation a refusal fails the test here, where
  // under emulation it is skipped.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // A separate "program": a forked copy of this test that starts the child and exits at once.
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  // The copy leaves through _exit, so it does not go through the fixture's TearDown, which would
  // kill the very child that is meant to survive.
  if (program == 0) {
    auto child = startProcess(base::DefaultEnv(), flags_, "apps", name, "30", nullptr);
    ::_exit(child ? 0 : 1);
  }
  int status = 0;
  // Once the program has been collected, its child is already an orphan and has been handed to us,
  // so the subreaper setting can be switched off right after.
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::vector<pid_t> pids;
  ASSERT_TRUE(daemontest::WaitFor([&] { return !(pids = daemontest::PidsNamed(name)).empty(); }, 5s));
  ASSERT_EQ(pids.size(), 1u);
  // A child that dies with its parent might take a moment to do so; the pause gives it time to
  // show.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(utils::daemon::ProcessFinder(base::DefaultEnv()).IsProcessRunning(pids[0]));
  EXPECT_EQ(::getpgid(pids[0]), ::getpgrp());  // it was in the program's group, which is ours
  ::kill(pids[0], SIGKILL);
  // Collecting the child works only because it was handed to us as subreaper; otherwise waitpid
  // would return -1 for a process that is not our child.
  EXPECT_EQ(::waitpid(pids[0], nullptr, 0), pids[0]);
}

TEST_F(LauncherTest, ChildIsCollectedOnceAndNeverSignalledAfterwards) {
  const std::string name = Name("wt");
  daemontest::InstallScript(ws_.Path(name), "exit 3");
  auto child = startProcess(base::DefaultEnv(), flags_, "apps", name, "", nullptr);
  ASSERT_TRUE(child);
  auto end = Finish(**child);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "exit status 3");
  // The end is remembered after the child has been collected, so WaitExited answers at once even
  // though the pid no longer belongs to it.
  EXPECT_TRUE((*child)->WaitExited(0ms));
  auto again = (*child)->Wait();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "exec: Wait was already called");
  // After collection the system may give the pid to another process, so Kill has to refuse and not
  // send a signal to the old number.
  EXPECT_FALSE((*child)->Kill());
}

TEST_F(LauncherTest, WaitExitedSeesTheEndWithoutCollectingIt) {
  const std::string name = Name("we");
  daemontest::InstallSleep(ws_.Path(name));
  auto child = startProcess(base::DefaultEnv(), flags_, "apps", name, "30", nullptr);
  ASSERT_TRUE(child);
  // The sleep is still running, so the wait must give up after its 10 ms and say no.
  EXPECT_FALSE((*child)->WaitExited(10ms));
  ::kill((*child)->Pid(), SIGTERM);
  // This only observes the end. The pid stays reserved for the zombie until Wait, which is what
  // keeps the status file readable below.
  EXPECT_TRUE((*child)->WaitExited(10s));
  // Still ours and still a zombie: the one Wait gets the real status.
  EXPECT_EQ(StatusField((*child)->Pid(), "State"), "Z (zombie)");
  auto end = (*child)->Wait();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Text(), "signal: terminated");
}

// Splitting works on whole UTF-8 characters. U+0085 is the byte pair C2 85 and separates fields,
// while a single byte 85 is not a character and stays as an argument. Leading white space gives no
// empty field.
TEST(SplitFields, MatchesTheLaunchSplitting) {
  using V = std::vector<std::string>;
  EXPECT_EQ(utils::daemon::SplitFields(""), V{});
  EXPECT_EQ(utils::daemon::SplitFields("\v\f\r a \x85"), (V{"a", "\x85"}));  // a lone byte is no space
  EXPECT_EQ(utils::daemon::SplitFields("a\u0085b\u2028c\u205fd"), (V{"a", "b", "c", "d"}));
}

}  // namespace

// The real agent against an operator's habits and a broken environment: a reader of standard output
// that goes away, a hang-up signal, standard descriptors closed at start, and a stop request while
// start-up hangs in a serial-number command.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/probe_targets.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr int kAgentPort = 8596;

std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& r : testsupport::ParseJsonLines(text)) out.push_back(r["msg"]);
  return out;
}

size_t Count(const std::vector<std::string>& msgs, const std::string& msg) {
  return static_cast<size_t>(std::count(msgs.begin(), msgs.end(), msg));
}

bool HealthAnswers() { return testsupport::Request("127.0.0.1", kAgentPort, "GET", "/health", 5s).status == 200; }

bool WaitForHealth(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (HealthAnswers()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

class AgentSignals : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(targets_.ok()) << "the loopback probe targets could not be bound"; }

  std::vector<std::string> Args() const {
    // The manifest server is a closed loopback port: every fetch fails at once, and logs that.
    return {"-w",         dir_.Path("ws"), "-d",      dir_.Path("ws/cache"), "-m", "SN12345678",
            "-log-level", "info",          "-domain", "http://127.0.0.1:9"};
  }
  std::string LogFile() const { return dir_.Read("ws/logs/tovra.log"); }

  testsupport::ProbeTargets targets_;
  testsupport::TempDir dir_;
};

TEST_F(AgentSignals, ReaderOfStandardOutputGoingAwayCostsOnlyThoseLines) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  testsupport::ChildProcess::Options opts;
  opts.stdoutFd = fds[1];
  testsupport::ChildProcess agent(testsupport::TovraBinary(), Args(), opts);
  ::close(fds[1]);
  // Read as a log collector would until the agent serves, then go away.
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (seen.find("服务已启动, 按Ctrl+C退出") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  ASSERT_NE(seen.find("服务已启动, 按Ctrl+C退出"), std::string::npos) << seen << agent.Stderr();

  // An update request logs its failed fetch: the first record with nobody reading.
  EXPECT_EQ(testsupport::Request("127.0.0.1", kAgentPort, "GET", "/api/update", 10s).status, 500);
  EXPECT_TRUE(HealthAnswers());
  EXPECT_FALSE(agent.Wait(200ms).has_value()) << "the agent ended";

  agent.Signal(SIGTERM);
  auto code = agent.Wait(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << agent.Stderr();
  // The request's failure came after the reader left: the file has one more than the reader saw.
  auto msgs = Messages(LogFile());
  EXPECT_GT(Count(msgs, "获取配置失败"), Count(Messages(seen.substr(0, seen.rfind('\n') + 1)), "获取配置失败"));
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "应用程序已停止");
}

TEST_F(AgentSignals, HangUpWritesTheLogFileOutAndTheAgentGoesOn) {
  testsupport::ChildProcess agent(testsupport::TovraBinary(), Args());
  ASSERT_TRUE(agent.WaitForStdout("服务已启动, 按Ctrl+C退出", 30s)) << agent.Stdout() << agent.Stderr();
  agent.Signal(SIGHUP);
  ASSERT_TRUE(agent.WaitForStdout("收到挂起信号，写出日志文件缓冲", 10s)) << agent.Stdout() << agent.Stderr();
  EXPECT_TRUE(HealthAnswers());

  // Without a stop, the file already holds every record up to the hang-up's own.
  std::string file;
  for (int i = 0; i < 50 && file.find("收到挂起信号") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    file = LogFile();
  }
  auto records = testsupport::ParseJsonLines(file);
  auto hangUp = std::find_if(records.begin(), records.end(),
                             [](const auto& r) { return r["msg"] == "收到挂起信号，写出日志文件缓冲"; });
  ASSERT_NE(hangUp, records.end()) << file;
  EXPECT_EQ((*hangUp)["level"], "INFO");
  EXPECT_EQ((*hangUp)["signal"], SIGHUP);
  EXPECT_EQ(Count(Messages(file), "服务已启动, 按Ctrl+C退出"), 1u);
  EXPECT_EQ(agent.Stdout().substr(0, file.size()), file);

  agent.Signal(SIGTERM);
  auto code = agent.Wait(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(LogFile(), agent.Stdout());
}

TEST_F(AgentSignals, ClosedStandardDescriptorsDoNotCaptureTheLogFile) {
  for (const std::vector<int>& closed : std::vector<std::vector<int>>{{1}, {0, 1, 2}}) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    std::filesystem::remove_all(dir_.Path("ws"));
    testsupport::ChildProcess::Options opts;
    opts.closedStd = closed;
    testsupport::ChildProcess agent(testsupport::TovraBinary(), Args(), opts);
    ASSERT_TRUE(WaitForHealth(30s)) << agent.Stderr();
    agent.Signal(SIGTERM);
    auto code = agent.Wait(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    auto msgs = Messages(LogFile());
    EXPECT_EQ(Count(msgs, "服务已启动, 按Ctrl+C退出"), 1u);
    EXPECT_EQ(Count(msgs, "应用程序已停止"), 1u);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), "应用程序已停止");
  }
}

TEST_F(AgentSignals, StopRequestEndsAStartUpThatHangs) {
  // The first serial-number probe never answers (asked about anything else, the tool fails: not Android).
  const std::string pidFile = dir_.Path("getprop.pid");
  dir_.Write("bin/getprop",
             "#!/bin/sh\n[ \"$1\" = ro.serialno ] || exit 1\necho $$ > " + pidFile + "\nexec sleep 120\n");
  ASSERT_EQ(::chmod(dir_.Path("bin/getprop").c_str(), 0755), 0);
  auto args = Args();
  args.erase(args.begin() + 4, args.begin() + 6);  // no -m: the serial number is probed
  testsupport::ChildProcess::Options opts;
  opts.env["PATH"] = dir_.Path("bin") + ":/usr/bin:/bin";
  testsupport::ChildProcess agent(testsupport::TovraBinary(), args, opts);
  pid_t probe = 0;
  for (int i = 0; i < 300 && probe == 0; ++i) {
    std::this_thread::sleep_for(50ms);
    probe = static_cast<pid_t>(std::atoi(dir_.Read("getprop.pid").c_str()));
  }
  ASSERT_GT(probe, 0) << agent.Stderr();
  std::this_thread::sleep_for(200ms);  // the agent waits for the probe's answer

  auto start = std::chrono::steady_clock::now();
  agent.Signal(SIGTERM);
  auto code = agent.Wait(10s);
  auto took = std::chrono::steady_clock::now() - start;
  ::kill(probe, SIGKILL);
  ASSERT_TRUE(code.has_value()) << "SIGTERM did not end the agent";
  EXPECT_EQ(*code, 128 + SIGTERM);
  EXPECT_LT(took, 5s);
  EXPECT_NE(agent.Stderr().find("启动未完成，收到退出信号，插件退出"), std::string::npos) << agent.Stderr();
}

}  // namespace

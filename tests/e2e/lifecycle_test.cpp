// The real agent binary (test build: the connectivity probe asks loopback targets): start-up with a
// workspace, JSON records on standard output and in the log file, the ordered stop on SIGTERM,
// a second interrupt during the stop, and the -config block.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/probe_targets.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<nlohmann::ordered_json> Records(const std::string& text) { return testsupport::ParseJsonLines(text); }

std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& r : Records(text)) out.push_back(r["msg"]);
  return out;
}

// True when `text` has the shape of `pattern`, where 'D' stands for any decimal digit.
bool Shaped(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool ok = pattern[i] == 'D' ? (text[i] >= '0' && text[i] <= '9') : text[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

const std::vector<std::string> kStopOrder{"收到退出信号，正在停止服务...", "停止守护进程管理器以防止进程重启...",
                                          "立即停止 cron 调度器...", "正在停止应用程序...", "应用程序已停止"};

// The messages of `msgs` that belong to the stop sequence, in the order they appear.
std::vector<std::string> StopRecords(const std::vector<std::string>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs)
    if (std::find(kStopOrder.begin(), kStopOrder.end(), m) != kStopOrder.end()) out.push_back(m);
  return out;
}

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(targets.ok()) << "the loopback probe targets could not be bound"; }
  std::vector<std::string> Args(std::vector<std::string> extra = {}) const {
    // The manifest server is a closed loopback port: nothing the agent fetches leaves the machine.
    std::vector<std::string> args{"-w",         dir.Path("ws"), "-d",      dir.Path("ws/cache"), "-m", "SN12345678",
                                  "-log-level", "info",         "-domain", "http://127.0.0.1:9"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  testsupport::ProbeTargets targets;
  testsupport::TempDir dir;
};

TEST_F(Lifecycle, RunsAndStopsInOrderOnSigterm) {
  testsupport::ChildProcess agent(testsupport::TovraBinary(), Args());
  ASSERT_TRUE(agent.WaitForStdout("服务已启动, 按Ctrl+C退出", 30s)) << agent.Stdout() << agent.Stderr();
  for (const char* d : {"ws", "ws/cache", "ws/logs"}) EXPECT_TRUE(fs::is_directory(dir.Path(d))) << d;
  EXPECT_TRUE(fs::is_regular_file(dir.Path("ws/logs/tovra.log")));

  agent.Signal(SIGTERM);
  auto code = agent.Wait(30s);
  ASSERT_TRUE(code.has_value()) << "still running";
  EXPECT_EQ(*code, 0) << agent.Stderr();

  std::string out = agent.Stdout();
  auto msgs = Messages(out);  // every line of standard output is one JSON record
  EXPECT_EQ(StopRecords(msgs), kStopOrder);
  EXPECT_EQ(msgs.back(), "应用程序已停止");
  auto records = Records(out);
  auto cfg = std::find_if(records.begin(), records.end(), [](const auto& r) { return r["msg"] == "应用配置"; });
  ASSERT_NE(cfg, records.end());
  EXPECT_EQ((*cfg)["config"]["device_sn"], "SN****78");
  EXPECT_EQ((*cfg)["config"]["workspace"], dir.Path("ws"));
  auto signal = std::find_if(records.begin(), records.end(), [](const auto& r) { return r["msg"] == kStopOrder[0]; });
  ASSERT_NE(signal, records.end());
  EXPECT_EQ((*signal)["signal"], SIGTERM);
  EXPECT_TRUE(Shaped(records.front()["time"].get<std::string>(), "DDDD-DD-DD DD:DD:DD"));

  // The log file holds the same records, the last ones of the run included.
  EXPECT_EQ(dir.Read("ws/logs/tovra.log"), out);
}

TEST_F(Lifecycle, SecondInterruptDuringStopDoesNotEndTheProcessEarly) {
  testsupport::ChildProcess agent(testsupport::TovraBinary(), Args());
  ASSERT_TRUE(agent.WaitForStdout("服务已启动, 按Ctrl+C退出", 30s)) << agent.Stdout() << agent.Stderr();
  agent.Signal(SIGINT);
  agent.Signal(SIGINT);
  agent.Signal(SIGTERM);
  auto code = agent.Wait(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(StopRecords(Messages(agent.Stdout())), kStopOrder);
  auto records = Records(agent.Stdout());
  auto signal = std::find_if(records.begin(), records.end(), [](const auto& r) { return r["msg"] == kStopOrder[0]; });
  ASSERT_NE(signal, records.end());
  EXPECT_EQ((*signal)["signal"], SIGINT);
}

TEST_F(Lifecycle, ConfigPrintsTheBlockWithTheMaskedSerialNumber) {
  auto r = testsupport::RunProgram(
      testsupport::TovraBinary(),
      {"-config", "-w", dir.Path("ws"), "-d", dir.Path("ws/c"), "-m", "ABCDEFGH", "-domain", "http://127.0.0.1:9"}, {},
      30s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string block =
      "=== 同步插件 v1.0.11 配置信息 ===\n"
      "工作目录     : " +
      dir.Path("ws") +
      "\n"
      "缓存目录     : " +
      dir.Path("ws/c") +
      "\n"
      "渠道ID       : 0\n"
      "设备SN       : AB****GH\n"
      "配置时间     : ";
  size_t at = r.out.find(block);
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string rest = r.out.substr(at + block.size());
  // The first synchronisation runs in the background and may log after the block (here: the
  // fetch from the closed port fails), but never inside it.
  const std::string footer = "\n" + std::string(37, '=') + "\n";
  size_t end = rest.find(footer);
  ASSERT_NE(end, std::string::npos) << rest;
  std::string stamp = rest.substr(0, end);
  EXPECT_TRUE(Shaped(stamp, "DDDD-DD-DDTDD:DD:DDZ") || Shaped(stamp, "DDDD-DD-DDTDD:DD:DD+DD:DD") ||
              Shaped(stamp, "DDDD-DD-DDTDD:DD:DD-DD:DD"))
      << stamp;
  // Initialisation ran (directories made), the service did not start.
  EXPECT_TRUE(fs::is_directory(dir.Path("ws/logs")));
  EXPECT_EQ(r.out.find("服务已启动"), std::string::npos);
}

}  // namespace

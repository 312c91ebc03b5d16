// The real agent updates itself: a copy of the built binary is started against a loopback manifest
// whose plugin entry points at a small script; the copy must be replaced by the script, the script
// started with the restart arguments, and the old process must end with status 0.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/checksum.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/probe_targets.h"
#include "support/temp_dir.h"
#include "utils/daemon/test_apps.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Writes its arguments beside itself, then stays up for a while like a real agent would.
const std::string kNewVersion =
    "#!/bin/sh\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args.tmp\" && mv \"$0.args.tmp\" \"$0.args\"\n"
    "exec sleep 30\n";

std::vector<nlohmann::ordered_json> WithMsg(const std::string& out, const std::string& msg) {
  std::vector<nlohmann::ordered_json> found;
  for (auto& r : testsupport::ParseJsonLines(out))
    if (r["msg"] == msg) found.push_back(r);
  return found;
}

class AgentSelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(targets_.ok()) << "the loopback probe targets could not be bound";
    srv_.server().Get("/api/v1/download/url", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"code":200,"message":"ok","data":{"id":7,"url":)" + manifest_ + R"(},"success":true})",
                      "application/json");
    });
    srv_.server().Get("/bin/tovra", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kNewVersion, "application/octet-stream");
    });
    ASSERT_TRUE(srv_.Start());
  }
  void TearDown() override {
    if (newPid_ > 0) ::kill(newPid_, SIGKILL);
  }

  testsupport::ProbeTargets targets_;
  testsupport::TempDir dir_;
  testsupport::LoopbackServer srv_;
  std::string manifest_;  // set before the agent starts
  pid_t newPid_ = -1;
};

TEST_F(AgentSelfUpdate, ReplacesItselfRestartsAndEnds) {
  const std::string exe = dir_.Path("bin/tovra");
  fs::create_directories(dir_.Path("bin"));
  fs::copy_file(testsupport::TovraBinary(), exe);
  fs::permissions(exe, fs::perms(0700));

  nlohmann::ordered_json m = {{"apps",
                               {{{"appId", "tovra"},
                                 {"status", true},
                                 {"version", "1.0.12"},
                                 {"binaryUrl", srv_.Url("/bin/tovra")},
                                 {"checksumSha256", testsupport::Sha256Hex(kNewVersion)}}}}};
  manifest_ = m.dump();

  testsupport::ChildProcess::Options opts;
  opts.env["TOVRA_SIGNING_KEY"] = "e2d07a3cf5b1d8e09c4a2f7b3e6d0c15";
  testsupport::ChildProcess agent(exe,
                                  {"-w", dir_.Path("ws"), "-d", dir_.Path("ws/cache"), "-m", "SN12345678", "-s",
                                   "channel 9", "-log-level", "info", "-domain", srv_.BaseUrl()},
                                  opts);
  ASSERT_TRUE(agent.WaitForStdout("自更新准备完成，将在3秒后原地替换重启", 30s))
      << agent.Stdout() << agent.Stderr() << "exit: " << agent.Wait(1s).value_or(-1);

  // The process ends by itself, about 5 s after the preparation.
  auto code = agent.Wait(10s);
  ASSERT_TRUE(code.has_value()) << "still running\n" << agent.Stdout();
  EXPECT_EQ(*code, 0) << agent.Stderr();

  const std::string out = agent.Stdout();
  auto started = WithMsg(out, "新版本已启动");
  ASSERT_EQ(started.size(), 1u) << out;
  newPid_ = started[0]["pid"].get<pid_t>();
  EXPECT_EQ(WithMsg(out, "自更新完成，新版本已启动").size(), 1u) << out;
  EXPECT_EQ(WithMsg(out, "同步服务初始化成功").size(), 1u) << out;

  EXPECT_EQ(dir_.Read("bin/tovra"), kNewVersion);
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(dir_.Exists("bin/tovra.new"));
  EXPECT_FALSE(dir_.Exists("bin/tovra.backup"));

  // The new version runs on after the old one ended, with the settings of the old one.
  ASSERT_TRUE(daemontest::WaitFor([&] { return dir_.Exists("bin/tovra.args"); }, 10s));
  std::vector<std::string> args;
  std::istringstream in(dir_.Read("bin/tovra.args"));
  for (std::string line; std::getline(in, line);) args.push_back(line);
  EXPECT_EQ(args, (std::vector<std::string>{"-s=channel 9", "-m=SN12345678", "-log-level=info",
                                            "-d=" + dir_.Path("ws/cache"), "-w=" + dir_.Path("ws")}));
  EXPECT_EQ(::kill(newPid_, 0), 0) << "the new version is not running";
}

}  // namespace

// Completing, validating and summarising the configuration, with the serial-number probes replaced
// by scripts on a test PATH.
#include "core/config_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "build_settings.h"
#include "config/flags.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using testsupport::LogCapture;
using testsupport::TempDir;

// Replaces PATH with a directory of probe scripts for the life of the object.
class FakeProbes {
 public:
  FakeProbes() : old_(std::getenv("PATH") ? std::getenv("PATH") : "") { setenv("PATH", dir_.path().c_str(), 1); }
  ~FakeProbes() { setenv("PATH", old_.c_str(), 1); }
  // A command that prints `out` and ends with `status`; `log` records that it ran.
  void Add(const std::string& name, const std::string& out, int status = 0) {
    dir_.Write(name,
               "#!/bin/sh\necho run >> " + dir_.Path("ran-" + name) + "\nprintf '%s' '" + out + "'\nexit " +
                   std::to_string(status) + "\n",
               0755);
  }
  bool Ran(const std::string& name) const { return dir_.Exists("ran-" + name); }

 private:
  TempDir dir_;
  std::string old_;
};

class ConfigManagerTest : public ::testing::Test {
 protected:
  config::TsFlag& flags() { return flags_; }
  config::TsFlag flags_;
};

TEST_F(ConfigManagerTest, DefaultsFillOnlyEmptyFields) {
  FakeProbes probes;
  flags().DeviceSN = "SN-GIVEN-1";
  core::ConfigManager cm(flags());
  ASSERT_TRUE(cm.Initialize());
  EXPECT_EQ(flags().Port, "8596");
  EXPECT_EQ(flags().UrlPath, "/api/v1/download/url");
  EXPECT_EQ(flags().Domain, std::string(build_settings::kDefaultDomain));
  EXPECT_EQ(flags().LogLevel, "error");
  EXPECT_EQ(flags().ChannelID, "0");
  EXPECT_EQ(flags().DeviceSN, "SN-GIVEN-1");
  EXPECT_FALSE(probes.Ran("getprop"));  // a given serial number runs no probe
  EXPECT_TRUE(cm.initialized());

  flags_ = config::TsFlag{};
  flags().DeviceSN = "X1234";
  flags().LogLevel = "debug";
  flags().ChannelID = "7";
  flags().Domain = "http://127.0.0.1:1/";
  core::ConfigManager cm2(flags());
  ASSERT_TRUE(cm2.Initialize());
  EXPECT_EQ(flags().LogLevel, "debug");
  EXPECT_EQ(flags().ChannelID, "7");
  EXPECT_EQ(flags().Domain, "http://127.0.0.1:1/");
}

TEST_F(ConfigManagerTest, SerialNumberProbesInOrderWithValidityRule) {
  struct Case {
    std::string getprop, unifykeys, getsn;  // "" = command missing, "!x" = prints x and fails
    std::string want, method;
  };
  const std::vector<Case> cases{
      {"SN-PROP\n", "SN-KEYS", "SN-GETSN", "SN-PROP", "getprop"},
      {"unknown", "  SN-KEYS \n", "SN-GETSN", "SN-KEYS", "unifykeys"},
      {"Unknown", "SN-KEYS", "", "Unknown", "getprop"},  // only the lower-case word is rejected
      {"", "device Not Found", "SN-GETSN", "SN-GETSN", "getsn"},
      {"!SN-PROP", "   ", "SN-GETSN", "SN-GETSN", "getsn"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    FakeProbes probes;
    auto add = [&](const std::string& name, const std::string& spec) {
      if (spec.empty()) return;
      if (spec[0] == '!') probes.Add(name, spec.substr(1), 3);
      else probes.Add(name, spec);
    };
    add("getprop", c.getprop);
    add("sh", c.unifykeys);
    add("getsn", c.getsn);
    LogCapture logs;
    core::ConfigManager cm(flags());
    EXPECT_EQ(cm.tryGetDeviceSN(), c.want) << c.getprop << "|" << c.unifykeys << "|" << c.getsn;
    if (c.want.empty()) {
      EXPECT_TRUE(logs.Has("所有获取设备SN的方法都失败了"));
    } else {
      auto ok = logs.WithMsg("成功获取设备SN");
      ASSERT_EQ(ok.size(), 1u);
      EXPECT_EQ(ok[0]["method"], c.method);
      EXPECT_EQ(ok[0]["level"], "INFO");
    }
  }
}

TEST_F(ConfigManagerTest, ProbeFailuresAreLoggedAndDetectionMovesOn) {
  FakeProbes probes;
  probes.Add("getprop", "x", 1);
  probes.Add("sh", "unknown");
  LogCapture logs;
  core::ConfigManager cm(flags());
  EXPECT_EQ(cm.tryGetDeviceSN(), "");
  auto failed = logs.WithMsg("命令执行失败");
  ASSERT_EQ(failed.size(), 2u);  // getprop exits 1, getsn is missing
  EXPECT_EQ(failed[0]["method"], "getprop");
  EXPECT_EQ(failed[0]["error"], "exit status 1");
  EXPECT_EQ(failed[1]["method"], "getsn");
  auto invalid = logs.WithMsg("命令返回无效结果");
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_EQ(invalid[0]["output"], "unknown");
  auto tried = logs.WithMsg("尝试获取设备SN");
  ASSERT_EQ(tried.size(), 3u);
  EXPECT_EQ(tried[1]["command"], "sh");
}

TEST_F(ConfigManagerTest, ValidationErrors) {
  FakeProbes probes;  // nothing to detect a serial number with
  LogCapture logs;
  core::ConfigManager cm(flags());
  auto r = cm.Initialize();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "配置验证失败: 设备SN不能为空，请使用 -m 参数指定或确保系统支持自动获取");
  EXPECT_TRUE(logs.Has("未能获取设备SN，请手动指定 -m 参数"));
  EXPECT_FALSE(cm.initialized());

  flags().DeviceSN = "SN";
  flags().LogLevel = "INFO";
  r = cm.Initialize();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "配置验证失败: 无效的日志级别: INFO，支持的级别: [debug info warn error]");
}

TEST_F(ConfigManagerTest, SecondInitializeDoesNothing) {
  FakeProbes probes;
  probes.Add("getprop", "SN-ONCE");
  core::ConfigManager cm(flags());
  ASSERT_TRUE(cm.Initialize());
  EXPECT_EQ(flags().DeviceSN, "SN-ONCE");
  flags().DeviceSN = "";
  ASSERT_TRUE(cm.Initialize());
  EXPECT_EQ(flags().DeviceSN, "");  // no probe ran again
}

TEST_F(ConfigManagerTest, DeviceIDFromWorkspaceFile) {
  struct Case {
    const char* content;  // nullptr: no file
    const char* want;
    const char* logged;  // nullptr: no record
  };
  for (const auto& c : std::vector<Case>{{" \tabc123\n", "abc123", "ab****23"},
                                         {"ABCDEFGH\n", "ABCDEFGH", "AB****GH"},
                                         {" \n\t ", "", "****"},
                                         {nullptr, "", nullptr}}) {
    TempDir ws;
    if (c.content) ws.Write("id", c.content);
    flags_ = config::TsFlag{};
    flags().Workspace = ws.path();
    flags().DeviceSN = "SN";
    LogCapture logs;
    core::ConfigManager cm(flags());
    ASSERT_TRUE(cm.Initialize());
    EXPECT_EQ(flags().DeviceID(), c.want);
    auto rec = logs.WithMsg("从文件读取到设备ID");
    if (c.logged) {
      ASSERT_EQ(rec.size(), 1u);
      EXPECT_EQ(rec[0]["id"], c.logged);
    } else {
      EXPECT_TRUE(rec.empty());
    }
  }
}

TEST(Mask, ByteLengths) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c :
       std::vector<Case>{{"", "****"}, {"ABCD", "****"}, {"ABCDE", "AB****DE"}, {"ABCDEFGH", "AB****GH"}}) {
    EXPECT_EQ(config::Mask(c.in), c.want) << c.in;
  }
}

TEST_F(ConfigManagerTest, SummaryAndDirectories) {
  TempDir tmp;
  flags().Workspace = tmp.Path("ws/deep");
  flags().CachePath = tmp.Path("cache");
  flags().ChannelID = "9";
  flags().DeviceSN = "ABCDEFGH";
  core::ConfigManager cm(flags());
  auto s = cm.GetConfigSummary();
  EXPECT_EQ(s.size(), 5u);
  EXPECT_EQ(s["workspace"], tmp.Path("ws/deep"));
  EXPECT_EQ(s["cache_path"], tmp.Path("cache"));
  EXPECT_EQ(s["channel_id"], "9");
  EXPECT_EQ(s["device_sn"], "AB****GH");
  EXPECT_TRUE(std::regex_match(s["timestamp"], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << s["timestamp"];

  ASSERT_TRUE(cm.EnsureDirectories());
  for (const char* d : {"ws/deep", "cache", "ws/deep/logs"}) {
    struct stat st {};
    ASSERT_EQ(stat(tmp.Path(d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  EXPECT_EQ(cm.GetLogFilePath(), tmp.Path("ws/deep/logs/tovra.log"));

  tmp.Write("blocker", "file");
  flags().CachePath = tmp.Path("blocker/cache");
  auto r = cm.EnsureDirectories();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("创建目录 " + tmp.Path("blocker/cache") + " 失败: ")) << r.error().Text();
}

}  // namespace

// The built agent's informational modes, malformed command lines and a failed connectivity probe.
// No probe targets are served here, so any run that probes fails it.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/child_process.h"
#include "support/probe_targets.h"
#include "support/temp_dir.h"

namespace {

using testsupport::RunProgram;
using testsupport::TempDir;

// Counts direct entries only, hidden ones included; the default-constructed iterator is the end. A
// missing directory throws, so callers pass one that exists.
size_t Entries(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(CommandLine, VersionPrintsTwoLinesWithoutProbing) {
  // The version wins over -config and over a workspace option, and the double-dash form with an
  // explicit value works as well.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-v"}, {"-v", "-config"}, {"--v=true", "-w", "/x"}}) {
    TempDir cwd;
    auto start = std::chrono::steady_clock::now();
    auto r = RunProgram(testsupport::TovraBinary(), args, {.cwd = cwd.path()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "同步插件 v1.0.11\n同步插件 进行业务的初始化\n");
    EXPECT_EQ(r.err, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));  // no 5 s probe
    EXPECT_EQ(Entries(cwd.path()), 0u);
  }
}

TEST(CommandLine, HelpListsOptionsOnStandardError) {
  for (const char* h : {"-h", "-help"}) {
    auto r = RunProgram(testsupport::TovraBinary(), {h});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    // Each text is searched for on its own, so neither the order of the options nor the text
    // between them is fixed here.
    for (const char* text :
         {"-d string", "缓存目录", "-w string", "工作目录", "-log-level string",
          "日志级别 (debug|info|warn|error) (default \"error\")", "-s string", "渠道id (default \"0\")", "-m string",
          "设备sn", "-v\t显示版本信息", "-config", "显示配置信息", "-domain string", "域名"}) {
      EXPECT_NE(r.err.find(text), std::string::npos) << text;
    }
  }
}

TEST(CommandLine, MalformedLinesExitTwoAndTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The second and third cases put the unknown flag on either side of -v: the error wins both
  // times, so the whole line is parsed before the version is printed.
  for (const auto& c : std::vector<Case>{{{"-x"}, "flag provided but not defined: -x"},
                                         {{"-v", "-x"}, "flag provided but not defined: -x"},
                                         {{"-x", "-v"}, "flag provided but not defined: -x"},
                                         {{"-w"}, "flag needs an argument: -w"},
                                         {{"-config=yes"}, "invalid boolean value \"yes\" for -config: parse error"}}) {
    TempDir cwd;
    auto r = RunProgram(testsupport::TovraBinary(), c.args, {.cwd = cwd.path()});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    // The error must open the output, with the usage text on the very next line.
    EXPECT_TRUE(r.err.starts_with(c.error + "\nUsage of ")) << r.err;
    EXPECT_NE(r.err.find("  -m string"), std::string::npos);
    EXPECT_EQ(Entries(cwd.path()), 0u);
  }
}

TEST(CommandLine, FailedProbeEndsWithStatusOne) {
  // Unlike -v, -config doesn't spare the run its probe, so both variants end the same way.
  for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"-config"}}) {
    TempDir cwd;
    // Workspace and cache lie inside the working directory, so the single entry count at the end
    // covers all three.
    std::vector<std::string> args{"-w", cwd.Path("ws"), "-d", cwd.Path("cache"), "-m", "SN123456"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = RunProgram(testsupport::TovraBinary(), args, {.cwd = cwd.path()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // The leading space and the newline pin the level and the complete message, while whatever
    // precedes them on the line is left open.
    EXPECT_NE(r.err.find(" ERROR 网络连接失败，插件退出\n"), std::string::npos) << r.err;
    EXPECT_EQ(Entries(cwd.path()), 0u);  // nothing was created before the probe failed
  }
}

}  // namespace

// The application lifecycle in process: initialisation (directories, configuration record, wrapped
// errors), the shutdown wait ended by a signal or by the context, the order of the stop records, the
// log file written out at stop, and the listen-retry loop of the local API.
#include "core/app.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/process.h"
#include "config/flags.h"
#include "core/signals.h"
#include "support/instant_sleeps.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/slog/setup.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Like the agent's main: the signal thread takes SIGINT, SIGTERM and SIGHUP for this whole program,
// so a signal sent to the process reaches the shutdown wait.
const bool kSignalThreadStarted = [] {
  core::StartSignalThread();
  return true;
}();

class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& path) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(f, STDOUT_FILENO);
    ::close(f);
  }
  ~StdoutToFile() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// `port` "0" lets the local API take any free port, so these tests never compete with the binary
// tests for the agent's fixed one.
config::TsFlag Flags(const std::string& workspace, const std::string& cache, const std::string& level = "debug",
                     const std::string& port = "") {
  config::TsFlag f;
  f.Port = port;
  f.Workspace = workspace;
  f.CachePath = cache;
  f.LogLevel = level;
  f.DeviceSN = "ABCDEFGH";
  f.ChannelID = "7";
  // Initialize starts the first synchronisation: its manifest server is a closed loopback port.
  f.Domain = "http://127.0.0.1:9";
  return f;
}

std::vector<nlohmann::ordered_json> Records(const std::string& text) { return testsupport::ParseJsonLines(text); }

std::vector<std::string> Messages(const std::vector<nlohmann::ordered_json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r["msg"]);
  return out;
}

const nlohmann::ordered_json* Find(const std::vector<nlohmann::ordered_json>& records, const std::string& msg) {
  for (const auto& r : records)
    if (r["msg"] == msg) return &r;
  return nullptr;
}

bool WaitForText(const testsupport::TempDir& dir, const std::string& rel, const std::string& needle) {
  for (int i = 0; i < 200; ++i) {
    if (dir.Read(rel).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

TEST(App, InitializePreparesDirectoriesLoggingAndConfigurationRecord) {
  testsupport::TempDir dir;
  std::string ws = dir.Path("ws");
  config::TsFlag flags = Flags(ws, "");
  auto app = core::NewApp(base::DefaultEnv(), flags, core::AppConfig{});
  {
    StdoutToFile out(dir.Path("stdout"));
    auto s = app->Initialize();
    ASSERT_TRUE(s) << s.error().Text();
  }
  EXPECT_EQ(flags.CachePath, ws + "/.cache");
  for (const char* d : {"ws", "ws/.cache", "ws/logs"}) EXPECT_TRUE(fs::is_directory(dir.Path(d))) << d;
  EXPECT_EQ(flags.Port, "8596");

  ASSERT_TRUE(utils::slog::FlushLogFile());
  auto records = Records(dir.Read("ws/logs/tovra.log"));
  // The first synchronisation logs on a task of its own from the end of Initialize on; up to the
  // host facts both sinks hold the same records.
  auto upToHost = [](const std::string& text) {
    size_t at = text.find("\"msg\":\"主机信息\"");
    return at == std::string::npos ? text : text.substr(0, text.find('\n', at) + 1);
  };
  EXPECT_EQ(upToHost(dir.Read("ws/logs/tovra.log")), upToHost(dir.Read("stdout")));
  const auto* cfg = Find(records, "应用配置");
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ((*cfg)["level"], "INFO");
  std::vector<std::string> keys;
  for (auto it = (*cfg)["config"].begin(); it != (*cfg)["config"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cache_path", "channel_id", "device_sn", "timestamp", "workspace"}));
  EXPECT_EQ((*cfg)["config"]["device_sn"], "AB****GH");
  EXPECT_EQ((*cfg)["config"]["workspace"], ws);
  EXPECT_EQ((*cfg)["config"]["channel_id"], "7");
  const auto* host = Find(records, "主机信息");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ((*host)["level"], "DEBUG");
  EXPECT_FALSE((*host)["info"]["kernelArch"].get<std::string>().empty());
}

TEST(App, EmptyWorkspaceIsTheWorkingDirectory) {
  testsupport::TempDir dir;
  std::string cwd = fs::current_path().string();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  config::TsFlag flags = Flags("", "", "error");
  auto app = core::NewApp(base::DefaultEnv(), flags, core::AppConfig{});
  auto s = app->Initialize();
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(s) << s.error().Text();
  std::string real = fs::canonical(dir.path()).string();
  EXPECT_EQ(flags.Workspace, real);
  EXPECT_EQ(flags.CachePath, real + "/.cache");
  EXPECT_TRUE(fs::is_directory(dir.Path(".cache")));
  EXPECT_TRUE(fs::is_directory(dir.Path("logs")));
}

TEST(App, InitializeErrorsCarryTheFailingStep) {
  testsupport::TempDir dir;
  std::string file = dir.Write("file", "not a directory");
  const std::string notDir = std::strerror(ENOTDIR);
  struct Case {
    std::string workspace, cache, level, want;
  };
  for (const Case& c : std::vector<Case>{
           {dir.Path("ws"), "", "INFO",
            "初始化配置管理器失败: 配置验证失败: 无效的日志级别: INFO，支持的级别: [debug info warn error]"},
           {dir.Path("ws"), file + "/cache", "error", "初始化缓存目录失败: mkdir " + file + ": " + notDir},
           {file + "/ws", dir.Path("cache"), "error",
            "创建目录失败: 创建目录 " + file + "/ws 失败: mkdir " + file + ": " + notDir}}) {
    config::TsFlag flags = Flags(c.workspace, c.cache, c.level);
    auto app = core::NewApp(base::DefaultEnv(), flags, core::AppConfig{});
    auto s = app->Initialize();
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().Text(), c.want);
  }
}

TEST(App, SignalEndsTheWaitAndStopRecordsFollowInOrder) {
  testsupport::TempDir dir;
  config::TsFlag flags = Flags(dir.Path("ws"), dir.Path("cache"), "info", "0");
  auto app = core::NewApp(base::DefaultEnv(), flags, core::AppConfig{});
  StdoutToFile out(dir.Path("stdout"));
  ASSERT_TRUE(app->Initialize());
  std::thread signaller([&] {
    if (WaitForText(dir, "stdout", "服务已启动, 按Ctrl+C退出")) ::kill(::getpid(), SIGTERM);
  });
  auto started = app->Start();
  signaller.join();
  ASSERT_TRUE(started) << started.error().Text();
  ASSERT_TRUE(app->Stop());

  // Stop wrote the log file's buffer out: the file ends with the last record of the run.
  auto records = Records(dir.Read("ws/logs/tovra.log"));
  const std::vector<std::string> want{
      "服务已启动, 按Ctrl+C退出", "收到退出信号，正在停止服务...", "停止守护进程管理器以防止进程重启...",
      "立即停止 cron 调度器...",  "正在停止应用程序...",           "应用程序已停止"};
  // The App's own records in order; the API's and the sync service's stop records come in between,
  // and the App's last record ends the run.
  auto all = Messages(records);
  std::vector<std::string> msgs;
  for (const auto& m : all)
    if (std::find(want.begin(), want.end(), m) != want.end()) msgs.push_back(m);
  ASSERT_GE(msgs.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(msgs.end() - static_cast<long>(want.size()), msgs.end()), want);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), "应用程序已停止");
  auto apiStopped = std::find(all.begin(), all.end(), "HTTP服务器停止");
  EXPECT_NE(apiStopped, all.end());
  EXPECT_LT(std::find(all.begin(), all.end(), "正在停止应用程序..."), apiStopped);
  const auto* ready = Find(records, "服务已启动, 按Ctrl+C退出");
  EXPECT_EQ((*ready)["http_port"], "0");
  EXPECT_EQ((*ready)["update_endpoint"], "GET /api/update");
  EXPECT_EQ((*ready)["health_endpoint"], "GET /health");
  EXPECT_EQ((*Find(records, "收到退出信号，正在停止服务..."))["signal"], SIGTERM);

  // The sync service's stop steps run at their places in the sequence.
  auto at = [&](const std::string& m) {
    auto it = std::find(all.begin(), all.end(), m);
    EXPECT_NE(it, all.end()) << m;
    return it - all.begin();
  };
  EXPECT_LT(at("停止守护进程管理器以防止进程重启..."), at("正在停止守护进程管理器..."));
  EXPECT_LT(at("守护进程管理器已停止"), at("立即停止 cron 调度器..."));
  EXPECT_LT(at("正在停止应用程序..."), at("正在停止同步服务..."));
  EXPECT_LT(at("同步服务已停止"), at("应用程序已停止"));
}

TEST(App, CancelledContextEndsTheWait) {
  testsupport::TempDir dir;
  config::TsFlag flags = Flags(dir.Path("ws"), dir.Path("cache"), "info", "0");
  auto app = core::NewApp(base::DefaultEnv(), flags, core::AppConfig{});
  StdoutToFile out(dir.Path("stdout"));
  ASSERT_TRUE(app->Initialize());
  std::thread stopper([&] {
    if (WaitForText(dir, "stdout", "服务已启动, 按Ctrl+C退出")) (void)app->Stop();
  });
  auto started = app->Start();
  stopper.join();
  ASSERT_TRUE(started);
  auto msgs = Messages(Records(dir.Read("stdout")));
  auto stopping = std::find(msgs.begin(), msgs.end(), "正在停止应用程序...");
  auto cancelled = std::find(msgs.begin(), msgs.end(), "应用程序上下文已取消，正在停止服务...");
  ASSERT_NE(stopping, msgs.end());
  ASSERT_NE(cancelled, msgs.end());
  EXPECT_LT(stopping, cancelled);
  EXPECT_EQ(std::find(msgs.begin(), msgs.end(), "收到退出信号，正在停止服务..."), msgs.end());
}

TEST(App, CommandsStartWithoutTheBlockedOrIgnoredSignals) {
  // This program blocks SIGINT, SIGTERM and SIGHUP and ignores SIGPIPE like the agent; a command it
  // runs must inherit neither.
  auto blocked = base::CommandOutput("sh", {"-c", "grep SigBlk /proc/self/status"});
  ASSERT_TRUE(blocked) << blocked.error().Text();
  EXPECT_EQ(*blocked, "SigBlk:\t0000000000000000\n");
  // Only SIGPIPE: a test runner may hand down other ignored signals.
  auto ignored = base::CommandOutput("sh", {"-c", "sed -n 's/^SigIgn:\t//p' /proc/self/status"});
  ASSERT_TRUE(ignored) << ignored.error().Text();
  EXPECT_EQ((std::stoull(*ignored, nullptr, 16) >> (SIGPIPE - 1)) & 1, 0u) << *ignored;
}

// ---- listen retries --------------------------------------------------------------------------------

int ListenOn(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A real listen attempt on a loopback port, closed again at once.
base::Status TryListenOn(uint16_t port) {
  int fd = ListenOn(port);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "listen tcp 127.0.0.1:" + std::to_string(port)));
  ::close(fd);
  return {};
}

TEST(ListenWithRetry, BusyPortGivesFourWarningsThenOneErrorAndTheLastError) {
  int blocker = ListenOn(0);
  ASSERT_GE(blocker, 0);
  uint16_t port = PortOf(blocker);
  testsupport::LogCapture logs;
  std::vector<std::chrono::milliseconds> waits;
  testsupport::InstantSleeps env(
      [&](std::chrono::nanoseconds d) { waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d)); });
  auto s = core::ListenWithRetry(env, std::to_string(port), [&] { return TryListenOn(port); });
  ::close(blocker);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Errno(), EADDRINUSE);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(4, 2000ms));
  auto warns = logs.WithMsg("HTTP服务器监听失败，重试");
  ASSERT_EQ(warns.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(warns[i]["level"], "WARN");
    EXPECT_EQ(warns[i]["attempt"], i + 1);
    EXPECT_EQ(warns[i]["port"], std::to_string(port));
    EXPECT_EQ(warns[i]["error"], s.error().Text());
  }
  auto errors = logs.WithMsg("HTTP服务器最终仍无法监听，放弃");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["level"], "ERROR");
  EXPECT_EQ(errors[0]["attempt"], 5);
  EXPECT_FALSE(logs.Has("HTTP服务器已启动"));
}

TEST(ListenWithRetry, SucceedsOnceThePortIsFree) {
  int blocker = ListenOn(0);
  ASSERT_GE(blocker, 0);
  uint16_t port = PortOf(blocker);
  testsupport::LogCapture logs;
  int waits = 0;
  testsupport::InstantSleeps env([&](std::chrono::nanoseconds) {
    if (++waits == 2) ::close(blocker);  // freed before the third attempt
  });
  auto s = core::ListenWithRetry(env, std::to_string(port), [&] { return TryListenOn(port); });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(waits, 2);
  EXPECT_EQ(logs.WithMsg("HTTP服务器监听失败，重试").size(), 2u);
  auto ok = logs.WithMsg("HTTP服务器已启动");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0]["port"], std::to_string(port));
  EXPECT_FALSE(logs.Has("HTTP服务器最终仍无法监听，放弃"));
}

}  // namespace

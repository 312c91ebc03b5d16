// The real agent on a nearly full disk: its workspace is a small tmpfs in a mount namespace of the
// test's own, a few MiB above the free-space reserve every download must leave. A download larger
// than the space left above the reserve stops without leaving part of the file, keeps the installed
// release, says why and counts one attempt; the log file and the retry records stay whole; once
// space is freed the next attempt installs the new release.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>

#include "build_settings.h"
#include "core/clock_floor.h"
#include "core/retry_records.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/manifest_server.h"
#include "support/probe_targets.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppEntry;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

class DiskFull : public ::testing::Test {
 protected:
  // A mount namespace is entered before any thread exists: the fixture's servers start threads,
  // and the agents the test starts inherit the namespace of the thread that forks them.
  static void SetUpTestSuite() {
    if (::unshare(CLONE_NEWNS) != 0) {
      unavailable_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      unavailable_ = std::string("making / private: ") + std::strerror(errno);
    }
  }

  void SetUp() override {
    if (unavailable_) GTEST_SKIP() << "no private mount namespace here: " << *unavailable_;
    ASSERT_TRUE(targets_.ok()) << "the loopback probe targets could not be bound";
    ASSERT_TRUE(srv_.Start());
    ws_ = dir_.Path("ws");
    fs::create_directories(ws_);
    if (::mount("tovra-test", ws_.c_str(), "tmpfs", 0, Size(6).c_str()) != 0) {
      GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
    }
  }
  void TearDown() override {
    if (!ws_.empty()) ::umount2(ws_.c_str(), MNT_DETACH);
  }

  // One run of the agent through its first synchronisation; its output.
  std::string Run() {
    ChildProcess::Options opts;
    opts.env["TOVRA_SIGNING_KEY"] = "e2d07a3cf5b1d8e09c4a2f7b3e6d0c15";
    ChildProcess agent(testsupport::TovraBinary(),
                       {"-w", ws_, "-m", "SN12345678", "-log-level", "info", "-domain", srv_.BaseUrl()}, opts);
    EXPECT_TRUE(agent.WaitForStdout("同步服务初始化成功", 60s)) << agent.Stdout() << agent.Stderr();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(30s).value_or(-1), 0) << agent.Stderr();
    return agent.Stdout();
  }

  std::string Read(const std::string& rel) { return dir_.Read("ws/" + rel); }

  // tmpfs options for `mib` MiB above the free-space reserve of downloads.
  static std::string Size(int64_t mib) {
    return "size=" + std::to_string((build_settings::kFreeSpaceReserve >> 20) + mib) + "m,mode=0755";
  }

  static inline std::optional<std::string> unavailable_;
  testsupport::ProbeTargets targets_;
  testsupport::TempDir dir_;
  testsupport::ManifestServer srv_;
  std::string ws_;
};

TEST_F(DiskFull, ADownloadThatWouldEatTheReserveKeepsTheOldAppAndTheNextAttemptSucceeds) {
  std::mt19937 gen(7);
  std::string v1(1 << 20, '\0'), v2(8 << 20, '\0');  // the second is larger than the room above the reserve
  for (auto& c : v1) c = static_cast<char>(gen());
  for (auto& c : v2) c = static_cast<char>(gen());
  srv_.SetManifest({{"apps", {AppEntry("app", true, srv_.Serve("v1", v1), v1)}}});
  Run();
  ASSERT_TRUE(Read("app") == v1);

  srv_.SetManifest({{"apps", {AppEntry("app", true, srv_.Serve("v2", v2), v2)}}});
  const std::string out = Run();
  EXPECT_TRUE(Read("app") == v1) << "the installed release was lost";
  for (const auto& e : fs::directory_iterator(ws_)) {
    const std::string name = e.path().filename();
    // The clock floor is written after the manifest fetch, before any download.
    EXPECT_TRUE(name == "app" || name == "id" || name == "logs" || name == core::kRetryRecordsFileName ||
                name == core::kClockFloorFile)
        << name << " was left on the full disk";
  }
  bool said = false;
  for (const auto& r : testsupport::ParseJsonLines(out)) {
    if (r.value("level", "") == "ERROR" && r.contains("error") && r["error"].is_string() &&
        r["error"].get<std::string>().find("磁盘剩余空间不足") != std::string::npos) {
      said = true;
    }
  }
  EXPECT_TRUE(said) << "no Error names the reserve:\n" << out;
  auto records = core::DecodeRetryRecords(Read(core::kRetryRecordsFileName));
  ASSERT_TRUE(records.has_value()) << Read(core::kRetryRecordsFileName);
  EXPECT_EQ((*records)["app"].RetryCount, 1);

  // Space comes back: the next attempt installs the new release.
  ASSERT_EQ(::mount(nullptr, ws_.c_str(), nullptr, MS_REMOUNT, Size(32).c_str()), 0) << std::strerror(errno);
  Run();
  EXPECT_TRUE(Read("app") == v2);

  // The log file kept whole records from all three runs, the full disk's included.
  const std::string log = Read("logs/tovra.log");
  size_t lines = 0;
  for (size_t at = 0; at < log.size();) {
    const size_t end = log.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the log file ends in a partial record";
    EXPECT_FALSE(nlohmann::json::parse(log.substr(at, end - at), nullptr, false).is_discarded())
        << log.substr(at, end - at);
    at = end + 1;
    ++lines;
  }
  size_t starts = 0;
  for (size_t at = log.find("同步服务初始化成功"); at != std::string::npos; at = log.find("同步服务初始化成功", at + 1))
    ++starts;
  EXPECT_EQ(starts, 3u) << log;
  std::cout << lines << " log records kept\n";
}

}  // namespace

// The sync service against a real manifest server on loopback: the retried first synchronisation
// (attempt counts, the waits asked for, cancellation by Stop), the lock held by an attempt, the
// registration with the service's own daemon manager, and the stop operations.
#include "core/sync_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "support/checksum.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/sync_service_fixture.h"
#include "utils/daemon/test_apps.h"

namespace {

using core::SyncService;
using namespace std::chrono_literals;

using daemontest::WaitFor;

class SyncServiceTest : public testsupport::SyncServiceFixture {
 protected:
  void SetUp() override {
    workspace_.flags().SetDeviceID("dev-42");
    workspace_.flags().DeviceSN = "SN-0001";

    srv_.server().Get("/api/v1/download/url", [this](const httplib::Request&, httplib::Response& res) {
      int n = ++requests_;
      {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 10s, [&] { return !hold_; });
      }
      if (n <= failFirst_.load()) {
        res.status = 500;
        res.set_content("unavailable", "text/plain");
        return;
      }
      std::lock_guard lock(mu_);
      res.set_content(R"({"code":200,"message":"ok","data":{"id":1,"url":)" + manifest_ + R"(},"success":true})",
                      "application/json");
    });
    ASSERT_TRUE(srv_.Start());
    SetManifest(R"({"apps":[{"appId":"app","status":true,"hasGuard":true,"starExec":"run","binaryUrl":")" +
                files_.Url("/bin/app") + R"(","checksumSha256":")" + testsupport::Sha256Hex(kAppContent) + R"("}]})");
  }
  void TearDown() override {
    Release();
    service_.reset();  // joins the retry task while the server still answers
    srv_.Stop();
  }

  void SetManifest(const std::string& m) {
    std::lock_guard lock(mu_);
    manifest_ = m;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }

  // A service whose waits between attempts are recorded and skipped.
  std::shared_ptr<SyncService> Make(bool realWaits = false) {
    base::Env& env = realWaits ? base::DefaultEnv() : static_cast<base::Env&>(recordedWaits_);
    return NewService(env, srv_.Url("/api/v1/download/url"));
  }

  testsupport::LoopbackServer srv_;
  std::atomic<int> requests_{0};
  std::atomic<int> failFirst_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;     // guarded by mu_
  std::string manifest_;  // guarded by mu_
};

TEST_F(SyncServiceTest, RetriesUntilAnAttemptSucceeds) {
  failFirst_ = 2;
  testsupport::LogCapture logs;
  auto s = Make();
  s->InitializeWithRetry();
  ASSERT_TRUE(WaitFor([&] { return logs.Has("同步服务初始化成功"); }));
  EXPECT_EQ(requests_.load(), 3);
  EXPECT_EQ(Waits(), (std::vector<std::chrono::nanoseconds>{2s, 4s}));
  auto warns = logs.WithMsg("同步服务初始化失败，将重试");
  ASSERT_EQ(warns.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(warns[i]["level"], "WARN");
    EXPECT_EQ(warns[i]["attempt"], i + 1);
    EXPECT_EQ(warns[i]["max_attempts"], 5);
    EXPECT_EQ(warns[i]["retry_delay"], int64_t{2000000000} * (i + 1));
    EXPECT_EQ(warns[i]["error"].get<std::string>().rfind("获取配置失败: ", 0), 0u) << warns[i].dump();
  }
  EXPECT_EQ(logs.WithMsg("正在初始化同步服务...").size(), 3u);
  EXPECT_EQ(logs.WithMsg("同步服务初始化完成").size(), 1u);
  EXPECT_EQ(tmp_.Read("ws/app"), "app content");
  // Both daemon managers received the guarded app.
  EXPECT_EQ(s->daemon()->GetProcessList(), std::vector<std::string>{"apps/app"});
  EXPECT_EQ(s->GetUpdateManager()->daemon()->GetProcessList(), std::vector<std::string>{"apps/app"});
  ASSERT_NE(s->GetUpdateManager()->lastConfig(), nullptr);
}

TEST_F(SyncServiceTest, FirstAttemptSucceeding) {
  testsupport::LogCapture logs;
  auto s = Make();
  s->InitializeWithRetry();
  s->InitializeWithRetry();  // only the first call starts the task
  ASSERT_TRUE(WaitFor([&] { return logs.Has("同步服务初始化成功"); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(requests_.load(), 1);
  EXPECT_TRUE(Waits().empty());
  EXPECT_FALSE(logs.Has("同步服务初始化失败，将重试"));
}

TEST_F(SyncServiceTest, GivesUpAfterFiveAttempts) {
  failFirst_ = 100;
  testsupport::LogCapture logs;
  auto s = Make();
  s->InitializeWithRetry();
  ASSERT_TRUE(WaitFor([&] { return logs.Has("同步服务初始化失败，已达到最大重试次数"); }));
  EXPECT_EQ(requests_.load(), 5);
  EXPECT_EQ(Waits(), (std::vector<std::chrono::nanoseconds>{2s, 4s, 6s, 8s, 10s}));
  auto final = logs.WithMsg("同步服务初始化失败，已达到最大重试次数");
  EXPECT_EQ(final[0]["level"], "ERROR");
  EXPECT_EQ(final[0]["max_attempts"], 5);
  EXPECT_EQ(logs.WithMsg("同步服务初始化失败，将重试").back()["attempt"], 5);
  EXPECT_EQ(s->GetUpdateManager()->lastConfig(), nullptr);
}

TEST_F(SyncServiceTest, StopDuringAWaitCancelsTheRetries) {
  failFirst_ = 100;
  testsupport::LogCapture logs;
  auto s = Make(/*realWaits=*/true);  // the real 2 s wait, cut short by Stop
  s->InitializeWithRetry();
  ASSERT_TRUE(WaitFor([&] { return logs.Has("同步服务初始化失败，将重试"); }));
  s->Stop();  // the waiting task has ended when Stop returns
  std::vector<std::string> tail;
  bool inStop = false;
  for (auto& r : logs.Records()) {
    std::string m = r["msg"];
    inStop = inStop || m == "正在停止同步服务...";
    if (inStop) tail.push_back(m);
  }
  EXPECT_EQ(tail, (std::vector<std::string>{"正在停止同步服务...", "同步服务初始化被取消", "正在停止更新管理器...",
                                            "同步服务已停止"}));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(requests_.load(), 1);
  EXPECT_FALSE(logs.Has("同步服务初始化失败，已达到最大重试次数"));
}

TEST_F(SyncServiceTest, StopDuringAnAttemptEndsTheTaskAfterIt) {
  failFirst_ = 1;
  testsupport::LogCapture logs;
  auto s = Make(/*realWaits=*/true);
  Hold();
  s->InitializeWithRetry();
  ASSERT_TRUE(WaitFor([&] { return requests_ == 1; }));
  s->Stop();  // takes no lock: returns while the attempt is still running
  Release();
  ASSERT_TRUE(WaitFor([&] { return logs.Has("同步服务初始化被取消"); }));
  EXPECT_EQ(requests_.load(), 1);
}

// The fetch of an attempt holds no lock: the guard check and the update manager's readers go on
// while a manifest server keeps the attempt waiting.
TEST_F(SyncServiceTest, AFetchInProgressHoldsUpNoReader) {
  auto s = Make();
  Hold();
  std::thread attempt([&] { EXPECT_TRUE(s->Initialize()); });
  ASSERT_TRUE(WaitFor([&] { return requests_ == 1; }));
  std::atomic<bool> checked{false};
  std::thread reader([&] {
    s->GetUpdateManager();
    s->CheckDaemons();
    checked = true;
  });
  EXPECT_TRUE(WaitFor([&] { return checked.load(); }));
  Release();
  attempt.join();
  reader.join();
}

TEST_F(SyncServiceTest, AttemptErrorsAreWrapped) {
  auto s = Make();
  // The plugin's own entry with a different checksum and nothing to download makes the run fail.
  SetManifest(R"({"apps":[{"appId":"TOVRA","status":true,"checksumSha256":")" + testsupport::Sha256Hex("new") +
              R"("}]})");
  auto st = s->Initialize();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("处理更新失败: 下载新版本失败: 下载更新失败: ")) << st.error().Text();

  failFirst_ = 100;
  st = s->Initialize();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("获取配置失败: ", 0), 0u) << st.error().Text();
}

TEST_F(SyncServiceTest, ManifestWithoutGuardedAppsKeepsBothRegistrations) {
  auto s = Make();
  ASSERT_TRUE(s->Initialize());
  SetManifest(R"({"apps":[]})");
  testsupport::LogCapture logs;
  ASSERT_TRUE(s->Initialize());
  EXPECT_EQ(logs.WithMsg("没有需要守护的应用").size(), 2u);  // the update manager's and the service's
  EXPECT_EQ(s->daemon()->GetProcessList(), std::vector<std::string>{"apps/app"});
  EXPECT_EQ(s->GetUpdateManager()->daemon()->GetProcessList(), std::vector<std::string>{"apps/app"});

  logs.Clear();
  s->StopDaemonManager();
  std::vector<std::string> msgs;
  for (auto& r : logs.Records()) msgs.push_back(r["msg"]);
  EXPECT_EQ(msgs, (std::vector<std::string>{"正在停止守护进程管理器...", "正在停止更新管理器的守护进程管理器...",
                                            "更新管理器的守护进程管理器已停止", "守护进程管理器已停止"}));
  EXPECT_EQ(s->daemon()->GetProcessList(), std::vector<std::string>{"apps/app"});
}

}  // namespace

// Download retry records: the limit and its 24-hour window (on a fake clock), third-party apps,
// the clean-up, and the file ".retry_records.json" byte for byte, read back in every form it may
// be found in.
#include "core/retry_records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/fs.h"
#include "config/flags.h"
#include "core/update_manager.h"
#include "support/checksum.h"
#include "support/fake_clock.h"
#include "support/file_server.h"
#include "support/log_capture.h"
#include "support/scoped_workspace.h"
#include "support/temp_dir.h"
#include "support/update_runs.h"

namespace {

using core::DownloadRetryRecord;
using core::RetryRecordTable;
using core::UpdateManager;
using testsupport::RunEntry;
using namespace std::chrono_literals;

base::ZonedTime T(const char* rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

std::string Golden() {
  std::string dir = std::filesystem::path(__FILE__).parent_path().string();
  return base::ReadFile(dir + "/testdata/retry_records.golden.json").value();
}

// The table the golden file holds.
RetryRecordTable GoldenTable() {
  RetryRecordTable t;
  t["Zeta"] = {"Zeta",
               "http://127.0.0.1:9/下载/zeta \"q\" \\ tab\there",
               1,
               T("2025-03-01T00:00:00Z"),
               T("2025-03-01T00:00:00Z"),
               false};
  t["alpha"] = {"alpha",
                "http://127.0.0.1:9/bin/alpha?a=1&b=<x>",
                5,
                T("2025-03-01T08:15:30.1234567+08:00"),
                T("2025-03-01T08:00:00+08:00"),
                false};
  t["beta"] = {
      "beta", "line\u2028sep\u2029end", 12, T("2025-02-27T23:59:59.500Z"), T("2025-02-24T00:00:00.000000001-05:30"),
      true};
  return t;
}

// The fixture's clock and files, noting each text the retry file `file` is replaced with, and the
// bytes and flushes that went into it.
class RetryFileSaves final : public base::EnvWrapper {
 public:
  RetryFileSaves(base::Env& env, std::string file) : EnvWrapper(env), file_(std::move(file)) {}
  base::Status Rename(const std::string& from, const std::string& to) override {
    if (to == file_) {
      std::lock_guard lock(mu_);
      saves_.push_back(base::ReadFile(from).value_or("<unreadable>"));
    }
    return EnvWrapper::Rename(from, to);
  }
  base::Status Write(int fd, std::span<const char> data, const std::string& path) override {
    if (path.starts_with(file_)) {
      std::lock_guard lock(mu_);
      bytes_ += data.size();
    }
    return EnvWrapper::Write(fd, data, path);
  }
  base::Status Sync(int fd, const std::string& path) override {
    if (path.starts_with(file_)) {
      std::lock_guard lock(mu_);
      ++syncs_;
    }
    return EnvWrapper::Sync(fd, path);
  }
  std::vector<std::string> Saves() const {
    std::lock_guard lock(mu_);
    return saves_;
  }
  // Bytes written to the file (or beside it, under its name and a suffix), and its flushes.
  size_t Bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  int Syncs() const {
    std::lock_guard lock(mu_);
    return syncs_;
  }

 private:
  const std::string file_;
  mutable std::mutex mu_;
  std::vector<std::string> saves_;  // guarded by mu_
  size_t bytes_ = 0;                // guarded by mu_
  int syncs_ = 0;                   // guarded by mu_
};

class RetryRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.Set(T("2025-03-01T08:15:30.5+08:00").instant.ToSys());
    srv_.Serve("/bin/broken", "served content");
    srv_.Serve("/bin/fine", "fine");
  }
  std::shared_ptr<UpdateManager> Make() { return Make(clock_); }
  std::shared_ptr<UpdateManager> Make(base::Env& env) {
    UpdateManager::Options o;
    o.executablePath = tmp_.Write("bin/agent", "exe");
    return core::NewUpdateManager(env, workspace_.flags(), "tovra", "1.0.11", o);
  }

  // An entry whose download always fails its checksum.
  utils::rconf::App Broken(const std::string& id, bool thirdParty = false) {
    utils::rconf::App a;
    a.AppID = id;
    a.Status = true;
    a.BinaryURL = srv_.Url("/bin/broken");
    a.ChecksumSha256 = testsupport::Sha256Hex("what the manifest promised");
    a.IsThirdParty = thirdParty;
    return a;
  }
  utils::rconf::App Fine(const std::string& id) {
    utils::rconf::App a;
    a.AppID = id;
    a.Status = true;
    a.BinaryURL = srv_.Url("/bin/fine");
    a.ChecksumSha256 = testsupport::Sha256Hex("fine");
    return a;
  }

  std::string File() const { return tmp_.Read("ws/.retry_records.json"); }
  std::string FilePath() const { return ws_ + "/.retry_records.json"; }

  testsupport::TempDir tmp_;
  testsupport::ScopedWorkspace workspace_{tmp_.path() + "/ws"};
  const std::string ws_ = workspace_.path();
  testsupport::FileServer srv_;
  testsupport::FakeClock clock_;
  std::shared_ptr<base::Context> ctx_ = base::NewContext();
};

TEST_F(RetryRecordsTest, FiveFailuresThenRefusalUntilTheWindowHasPassed) {
  testsupport::LogCapture logs;
  auto um = Make();
  utils::rconf::App app = Broken("flaky");
  const base::SysTime first = clock_.Now();
  for (int i = 1; i <= 5; ++i) {
    auto err = RunEntry(*um, "apps", app, logs);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("下载更新失败: ", 0), 0u) << *err;
    auto rec = um->retryRecords().at("flaky");
    EXPECT_EQ(rec.RetryCount, i);
    EXPECT_EQ(rec.FirstRetry.instant, base::Instant::FromSys(first));
    EXPECT_EQ(rec.LastRetry.instant, base::Instant::FromSys(clock_.Now()));
    clock_.Advance(1min);
  }
  auto noted = logs.WithMsg("记录下载失败重试");
  ASSERT_EQ(noted.size(), 5u);
  EXPECT_EQ(noted[4]["level"], "WARN");
  EXPECT_EQ(noted[4]["appId"], "flaky");
  EXPECT_EQ(noted[4]["retryCount"], 5);
  EXPECT_EQ(noted[4]["isThirdParty"], false);
  EXPECT_EQ(noted[4]["timeSinceFirst"], int64_t{4 * 60} * 1000000000);
  EXPECT_EQ(srv_.Hits("/bin/broken"), 5);

  // The sixth is refused without a request, also at exactly 24 h after the first failure.
  for (base::SysTime at : {clock_.Now(), first + 24h}) {
    clock_.Set(at);
    auto err = RunEntry(*um, "apps", app, logs);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "应用 flaky 在24小时内已重试 5 次，已达到最大重试限制");
  }
  EXPECT_EQ(srv_.Hits("/bin/broken"), 5);
  auto skipped = logs.WithMsg("跳过下载，已达重试限制");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0]["retryCount"], 5);
  EXPECT_EQ(skipped[0]["isThirdParty"], false);

  // Just after 24 h the window restarts: the attempt is made and counts as the first of the new window.
  clock_.Set(first + 24h + 1ns);
  const base::SysTime restart = clock_.Now();
  ASSERT_TRUE(RunEntry(*um, "apps", app, logs));
  EXPECT_EQ(srv_.Hits("/bin/broken"), 6);
  auto rec = um->retryRecords().at("flaky");
  EXPECT_EQ(rec.RetryCount, 1);
  EXPECT_EQ(rec.FirstRetry.instant, base::Instant::FromSys(restart));
  auto onDisk = core::DecodeRetryRecords(File()).value();
  EXPECT_EQ(onDisk.at("flaky"), rec);

  // A success ends the record; the file then holds an empty table.
  utils::rconf::App fixed = Fine("flaky");
  EXPECT_FALSE(RunEntry(*um, "apps", fixed, logs));
  EXPECT_TRUE(um->retryRecords().empty());
  EXPECT_EQ(File(), "{}");
}

TEST_F(RetryRecordsTest, ThirdPartyAppsAreNeverRefusedAndKeepTheirRecordsFlag) {
  testsupport::LogCapture logs;
  auto um = Make();
  utils::rconf::App third = Broken("vendor", true);
  for (int i = 0; i < 7; ++i) {
    (void)RunEntry(*um, "apps", third, logs);
    EXPECT_EQ(srv_.Hits("/bin/broken"), i + 1) << i;  // the download was allowed
  }
  EXPECT_EQ(um->retryRecords().at("vendor").RetryCount, 7);
  EXPECT_EQ(srv_.Hits("/bin/broken"), 7);

  // The manifest changes the flag; the record keeps the one it was made with.
  third.IsThirdParty = false;
  clock_.Advance(25h);  // no window restart for third-party records either
  (void)RunEntry(*um, "apps", third, logs);
  EXPECT_EQ(srv_.Hits("/bin/broken"), 8);  // allowed
  auto rec = um->retryRecords().at("vendor");
  EXPECT_EQ(rec.RetryCount, 8);
  EXPECT_TRUE(rec.IsThirdParty);

  utils::rconf::App own = Broken("own", false);
  for (int i = 0; i < 5; ++i) (void)RunEntry(*um, "apps", own, logs);
  own.IsThirdParty = true;
  logs.Clear();
  auto refused = RunEntry(*um, "apps", own, logs);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "应用 own 在24小时内已重试 5 次，已达到最大重试限制");
  auto skipped = logs.WithMsg("跳过下载，已达重试限制");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["retryCount"], 5);
  EXPECT_EQ(skipped[0]["isThirdParty"], false);
  EXPECT_EQ(srv_.Hits("/bin/broken"), 13);  // no request for the refused one
}

TEST_F(RetryRecordsTest, AnAppIdInTwoGroupsSharesOneRecord) {
  auto um = Make();
  utils::rconf::App dup = Broken("dup");
  utils::rconf::Config manifest;
  manifest.Apps = {dup};
  manifest.RawData["extra"] = "[" + dup.ToJson().dump() + "]";
  ASSERT_TRUE(um->ProcessUpdate(*ctx_, manifest));
  ASSERT_TRUE(um->ProcessUpdate(*ctx_, manifest));
  EXPECT_EQ(um->retryRecords().at("dup").RetryCount, 4);
  ASSERT_TRUE(um->ProcessUpdate(*ctx_, manifest));  // fifth allowed, sixth refused
  EXPECT_EQ(um->retryRecords().at("dup").RetryCount, 5);
  EXPECT_EQ(srv_.Hits("/bin/broken"), 5);
}

// The status answer asks whether an app is refused without the side effects of asking before a
// download (a new window, a future record dropped): same answer at the window's edges, nothing changed.
TEST_F(RetryRecordsTest, TheReadOnlyRefusalFollowsTheWindowAndChangesNothing) {
  testsupport::LogCapture logs;
  auto um = Make();
  const base::SysTime first = clock_.Now();
  utils::rconf::App app = Broken("a"), third = Broken("t", /*thirdParty=*/true);
  for (int i = 0; i < 5; ++i) {
    (void)RunEntry(*um, "apps", app, logs);
    (void)RunEntry(*um, "apps", third, logs);
  }
  const std::string file = File();
  const RetryRecordTable table = um->retryRecords();
  struct Case {
    const char* name;
    base::SysTime at;
    bool refused;
  };
  for (const Case& c : {Case{"inside the window", first + 1h, true}, Case{"at its very end", first + 24h, true},
                        Case{"just past it", first + 24h + 1ns, false}, Case{"clock set back", first - 1s, false}}) {
    SCOPED_TRACE(c.name);
    clock_.Set(c.at);
    EXPECT_EQ(um->retryLimitReached("a"), c.refused);
    EXPECT_FALSE(um->retryLimitReached("t"));  // third-party apps are never refused
    EXPECT_FALSE(um->retryLimitReached("unknown"));
    EXPECT_EQ(um->retryRecords(), table);
    EXPECT_EQ(File(), file);
  }
}

TEST_F(RetryRecordsTest, ARecordDatedInTheFutureCountsAsExpired) {
  RetryFileSaves saves(clock_, FilePath());
  testsupport::LogCapture logs;
  auto um = Make(saves);
  utils::rconf::App app = Broken("a");
  for (int i = 0; i < 5; ++i) (void)RunEntry(*um, "apps", app, logs);
  auto refused = RunEntry(*um, "apps", app, logs);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "应用 a 在24小时内已重试 5 次，已达到最大重试限制");
  clock_.Advance(-48h);  // the clock was set back: the record now lies in the future
  logs.Clear();
  const size_t before = saves.Saves().size();
  (void)RunEntry(*um, "apps", app, logs);
  // The check before the download dropped the record; the run's one save holds what followed.
  auto saved = saves.Saves();
  ASSERT_EQ(saved.size(), before + 1);
  EXPECT_EQ(core::DecodeRetryRecords(saved[before]).value().at("a").RetryCount, 1);
  auto warned = logs.WithMsg("重试记录时间晚于当前时间，按过期处理");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["appId"], "a");
  EXPECT_EQ(warned[0]["level"], "WARN");
  // Then the download was made, and its failure starts a new record.
  EXPECT_EQ(srv_.Hits("/bin/broken"), 6);
  EXPECT_EQ(um->retryRecords().at("a").RetryCount, 1);
}

TEST_F(RetryRecordsTest, FileMatchesTheGoldenBytes) {
  EXPECT_EQ(core::EncodeRetryRecords(GoldenTable()), Golden());
  EXPECT_EQ(core::EncodeRetryRecords({}), "{}");
  EXPECT_EQ(core::DecodeRetryRecords(Golden()).value(), GoldenTable());

  // Loaded at construction and written back unchanged (offsets as read) at the next save.
  tmp_.Write("ws/.retry_records.json", Golden(), 0600);
  testsupport::LogCapture logs;
  auto um = Make();
  auto loaded = logs.WithMsg("成功加载重试记录");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]["记录数量"], 3);
  EXPECT_EQ(um->retryRecords(), GoldenTable());
  EXPECT_FALSE(RunEntry(*um, "apps", Fine("unrelated"), logs));  // a success saves the table
  EXPECT_EQ(File(), Golden());
  struct stat st {};
  ASSERT_EQ(::stat(FilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~0022u);  // a new file of ours, whatever the old one had
  auto saved = logs.WithMsg("重试记录已保存到文件");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["文件路径"], FilePath());
  EXPECT_FALSE(tmp_.Exists("ws/.retry_records.json.tmp"));
}

TEST_F(RetryRecordsTest, RecordsMadeByTheProcessUseLocalTime) {
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  testsupport::LogCapture logs;
  auto um = Make();
  clock_.Set(T("2025-03-01T00:15:30.120Z").instant.ToSys());
  (void)RunEntry(*um, "apps", Broken("a"), logs);
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(File(), "{\n  \"a\": {\n    \"AppID\": \"a\",\n    \"URL\": \"" + srv_.Url("/bin/broken") +
                        "\",\n    \"RetryCount\": 1,\n    \"LastRetry\": \"2025-03-01T08:15:30.12+08:00\",\n"
                        "    \"FirstRetry\": \"2025-03-01T08:15:30.12+08:00\",\n    \"IsThirdParty\": false\n  }\n}");
}

TEST_F(RetryRecordsTest, HandWrittenFilesAreReadLeniently) {
  struct Case {
    std::string name, text;
    RetryRecordTable want;
  };
  DownloadRetryRecord folded{"a", "u", 3, T("2025-03-01T08:00:00+08:00"), T("2025-03-01T07:00:00.25-01:30"), true};
  DownloadRetryRecord sparse;
  sparse.AppID = "";
  sparse.RetryCount = 2;
  const Case cases[] = {
      {"other letter case and unknown members",
       R"({"a":{"appid":"a","url":"u","retrycount":3,"LASTRETRY":"2025-03-01T08:00:00+08:00",)"
       R"("firstRetry":"2025-03-01T07:00:00.25-01:30","isthirdparty":true,"extra":[1,{"x":null}]}})",
       {{"a", folded}}},
      {"null file", "null", {}},
      {"empty object", " {} ", {}},
      {"null record left out",
       R"({"gone":null,"a":{"AppID":"a","URL":"u","RetryCount":3,"LastRetry":"2025-03-01T08:00:00+08:00","FirstRetry":"2025-03-01T07:00:00.25-01:30","IsThirdParty":true}})",
       {{"a", folded}}},
      {"null and missing members",
       R"({"s":{"AppID":null,"RetryCount":2,"LastRetry":null,"URL":null}})",
       {{"s", sparse}}},
      {"later spelling wins",
       R"({"a":{"AppID":"x","appID":"a","URL":"u","RetryCount":3,"LastRetry":"2025-03-01T08:00:00+08:00","FirstRetry":"2025-03-01T07:00:00.25-01:30","IsThirdParty":true}})",
       {{"a", folded}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = core::DecodeRetryRecords(c.text);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // A record without times is written with the zero time, and that text reads back as it.
  std::string text = core::EncodeRetryRecords({{"s", sparse}});
  EXPECT_NE(text.find(R"("LastRetry": "0001-01-01T00:00:00Z")"), std::string::npos) << text;
  EXPECT_EQ(core::DecodeRetryRecords(text).value().at("s"), sparse);
  // Times far from today (any year RFC 3339 can write) read and write back byte for byte.
  for (const char* when : {"0000-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "1600-01-01T00:00:00Z",
                           "9999-12-31T23:59:59.999999999-23:59"}) {
    std::string far =
        std::string(R"({"a":{"AppID":"a","LastRetry":")") + when + R"(","FirstRetry":")" + when + R"("}})";
    auto got = core::DecodeRetryRecords(far);
    ASSERT_TRUE(got) << when << ": " << got.error().Text();
    std::string again = core::EncodeRetryRecords(*got);
    EXPECT_NE(again.find(std::string(R"("FirstRetry": ")") + when + "\""), std::string::npos) << again;
  }
}

TEST_F(RetryRecordsTest, BrokenFilesStartAnEmptyTableAndAreOverwritten) {
  const std::pair<std::string, std::string> bad[] = {
      {"truncated", R"({"a":{"AppID":"a","RetryCount":)"},
      {"garbage", "\x01\x02 not json"},
      {"empty", ""},
      {"invalid time", R"({"a":{"AppID":"a","LastRetry":"yesterday"}})"},
      {"count as text", R"({"a":{"RetryCount":"3"}})"},
      {"count with fraction", R"({"a":{"RetryCount":1.5}})"},
      {"record not an object", R"({"a":[1]})"},
      {"array", "[]"},
  };
  for (const auto& [name, text] : bad) {
    SCOPED_TRACE(name);
    std::filesystem::remove(ws_ + "/x");  // the run below downloads it afresh
    tmp_.Write("ws/.retry_records.json", text);
    testsupport::LogCapture logs;
    auto um = Make();
    auto err = logs.WithMsg("解析重试记录文件失败");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0]["level"], "ERROR");
    EXPECT_FALSE(err[0]["error"].get<std::string>().empty());
    EXPECT_TRUE(um->retryRecords().empty());
    EXPECT_EQ(File(), text);                               // left alone until the next save
    EXPECT_FALSE(RunEntry(*um, "apps", Fine("x"), logs));  // a success saves the table
    EXPECT_EQ(File(), "{}");
  }

  // Unreadable (a directory in its place) and missing files.
  std::filesystem::remove(FilePath());
  {
    testsupport::LogCapture logs;
    auto um = Make();
    EXPECT_TRUE(logs.WithMsg("读取重试记录文件失败").empty());
    EXPECT_TRUE(logs.WithMsg("成功加载重试记录").empty());
    EXPECT_FALSE(tmp_.Exists("ws/.retry_records.json"));
  }
  std::filesystem::create_directory(FilePath());
  testsupport::LogCapture logs;
  auto um = Make();
  ASSERT_EQ(logs.WithMsg("读取重试记录文件失败").size(), 1u);
  EXPECT_TRUE(um->retryRecords().empty());
}

TEST_F(RetryRecordsTest, FailedSaveKeepsTheTableInMemory) {
  testsupport::LogCapture logs;
  auto um = Make();
  std::filesystem::create_directories(FilePath() + "/occupied");
  (void)RunEntry(*um, "apps", Broken("a"), logs);
  auto err = logs.WithMsg("保存重试记录文件失败");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_NE(err[0]["error"].get<std::string>().find("rename"), std::string::npos) << err[0].dump();
  EXPECT_FALSE(tmp_.Exists("ws/.retry_records.json.tmp"));
  EXPECT_EQ(um->retryRecords().at("a").RetryCount, 1);

  std::filesystem::remove_all(FilePath());
  (void)RunEntry(*um, "apps", Broken("b"), logs);
  auto onDisk = core::DecodeRetryRecords(File()).value();
  EXPECT_EQ(onDisk.size(), 2u);
}

TEST_F(RetryRecordsTest, CleanupDropsRecordsThatHaveRunOut) {
  const base::ZonedTime now = base::ToLocal(clock_.Now());
  auto ago = [&](std::chrono::nanoseconds d) { return base::ZonedTime{now.instant - d, now.offsetSeconds}; };
  RetryRecordTable table;
  auto put = [&](const std::string& id, std::chrono::nanoseconds age, bool third) {
    table[id] = {id, "u", 1, ago(age), ago(age), third};
  };
  put("own-expired", 24h + 1ns, false);
  put("own-at-24h", 24h, false);
  put("own-recent", 1h, false);
  put("own-future", -2h, false);
  put("third-expired", 7 * 24h + 1ns, true);
  put("third-at-7d", 7 * 24h, true);
  put("third-25h", 25h, true);
  tmp_.Write("ws/.retry_records.json", core::EncodeRetryRecords(table));

  testsupport::LogCapture logs;
  auto um = Make();
  um->CleanupExpiredRetryRecords();
  auto dropped = logs.WithMsg("清理过期重试记录");
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped[0]["appId"], "own-expired");
  EXPECT_EQ(dropped[1]["appId"], "own-future");  // dated in the future: expired, with a warning
  EXPECT_EQ(dropped[2]["appId"], "third-expired");
  auto warned = logs.WithMsg("重试记录时间晚于当前时间，按过期处理");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["appId"], "own-future");
  auto done = logs.WithMsg("清理过期重试记录完成");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["清理数量"], 3);
  EXPECT_EQ(done[0]["level"], "DEBUG");
  table.erase("own-expired");
  table.erase("own-future");
  table.erase("third-expired");
  EXPECT_EQ(um->retryRecords(), table);
  EXPECT_EQ(File(), core::EncodeRetryRecords(table));

  // Nothing to drop: the file is not written.
  tmp_.Write("ws/.retry_records.json", "sentinel");
  logs.Clear();
  um->CleanupExpiredRetryRecords();
  EXPECT_EQ(File(), "sentinel");
  EXPECT_TRUE(logs.WithMsg("清理过期重试记录完成").empty());
}

TEST_F(RetryRecordsTest, ConcurrentBookkeepingLosesNothing) {
  testsupport::LogCapture logs;
  auto um = Make();
  utils::rconf::App third = Broken("shared", true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        EXPECT_TRUE(um->ProcessUpdate(*ctx_, testsupport::Manifest({third})));
        if (i % 10 == 0) um->CleanupExpiredRetryRecords();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(srv_.Hits("/bin/broken"), 100);  // every run was allowed its download
  EXPECT_FALSE(logs.Has("跳过下载，已达重试限制"));
  EXPECT_EQ(um->retryRecords().at("shared").RetryCount, 100);
  EXPECT_EQ(core::DecodeRetryRecords(File()).value().at("shared").RetryCount, 100);
}

// Every failed download used to rewrite and flush the whole file, so a run of n failing entries
// wrote O(n^2) bytes. A run, and a guard check's update pass, now write the file once each,
// whatever the number of entries.
TEST_F(RetryRecordsTest, ARunWritesTheFileOnceWhateverTheNumberOfFailures) {
  constexpr int kEntries = 2000;
  RetryFileSaves saves(clock_, FilePath());
  testsupport::LogCapture logs;
  auto um = Make(saves);
  std::vector<utils::rconf::App> apps;
  for (int i = 0; i < kEntries; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "app%04d", i);
    apps.push_back(Broken(id));
    apps.back().UpdateInDaemon = true;
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(um->ProcessUpdate(*ctx_, testsupport::Manifest(apps)));
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout << "[ figures  ] " << kEntries << " failing entries, one run: " << saves.Bytes()
            << " bytes written to the retry file in " << saves.Saves().size() << " saves and " << saves.Syncs()
            << " flushes, " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_EQ(srv_.Hits("/bin/broken"), kEntries);
  ASSERT_EQ(saves.Saves().size(), 1u);
  EXPECT_EQ(saves.Syncs(), 1);
  EXPECT_EQ(saves.Bytes(), saves.Saves()[0].size());
  auto onDisk = core::DecodeRetryRecords(File()).value();
  ASSERT_EQ(onDisk.size(), size_t{kEntries});
  EXPECT_EQ(onDisk.at("app1999").RetryCount, 1);
  // The same failures met again by the guard check: one more write.
  um->CheckDaemons();
  EXPECT_EQ(srv_.Hits("/bin/broken"), 2 * kEntries);
  EXPECT_EQ(saves.Saves().size(), 2u);
  EXPECT_EQ(core::DecodeRetryRecords(File()).value().at("app0000").RetryCount, 2);
  // A stop writes nothing more when nothing has changed since.
  um->Stop();
  EXPECT_EQ(saves.Saves().size(), 2u);
}

// The file is read back only up to a bound; a table that would pass it loses its least useful
// records first (those that no longer refuse anything, then the oldest windows), never one that a
// restart needs to keep refusing an app, and the next start reads back what was written.
TEST_F(RetryRecordsTest, ATableAboveTheReadBoundKeepsTheLimitsThatStillApply) {
  const base::ZonedTime now = base::ToLocal(clock_.Now());
  auto ago = [&](std::chrono::nanoseconds d) { return base::ZonedTime{now.instant - d, now.offsetSeconds}; };
  const std::string longURL = "http://127.0.0.1:9/bin/app?pad=" + std::string(3000, 'p');
  struct Kind {
    const char* prefix;
    int64_t count;
    bool thirdParty;
    bool refuses;
  };
  // Refusing records outnumber what fits in a quarter of the bound, so trimming reaches them only
  // when nothing else is left.
  const Kind kinds[] = {
      {"refused", core::kMaxDownloadRetries, false, true}, {"counting", 2, false, false}, {"vendor", 9, true, false}};
  RetryRecordTable table;
  size_t size = 0;
  int n = 0;
  // Records of all three kinds, interleaved, each a minute older than the one before, until the
  // file is just under the bound.
  for (;; ++n) {
    const Kind& k = kinds[n % 3];
    char id[32];
    std::snprintf(id, sizeof id, "%s%05d", k.prefix, n);
    DownloadRetryRecord rec{id,          longURL, k.count, ago(std::chrono::minutes(n)), ago(std::chrono::minutes(n)),
                            k.thirdParty};
    const size_t grown = core::EncodeRetryRecords({{id, rec}}).size() - 2;  // "{\n" "\n}" off, ",\n" on
    if (size + grown + 8 * 1024 > core::kRetryRecordsFileMaxBytes) break;
    table[id] = rec;
    size += grown;
  }
  ASSERT_LT(n, 24 * 60) << "every window must still be open";
  tmp_.Write("ws/.retry_records.json", core::EncodeRetryRecords(table));
  ASSERT_LE(File().size(), core::kRetryRecordsFileMaxBytes);

  testsupport::LogCapture logs;
  {
    auto um = Make();
    ASSERT_EQ(um->retryRecords().size(), table.size());
    // Three new failures with long URLs in one run push the table past the bound.
    std::vector<utils::rconf::App> apps;
    for (const char* id : {"new1", "new2", "new3"}) {
      apps.push_back(Broken(id));
      apps.back().BinaryURL += "?pad=" + std::string(6000, 'q');
    }
    ASSERT_TRUE(um->ProcessUpdate(*ctx_, testsupport::Manifest(apps)));
    EXPECT_EQ(logs.WithMsg("应用更新失败").size(), 3u);
  }
  const std::string written = File();
  EXPECT_LE(written.size(), core::kRetryRecordsFileMaxBytes);
  auto trimmed = logs.WithMsg("重试记录超出文件上限，已删除部分记录");
  ASSERT_EQ(trimmed.size(), 1u) << "one warning for the trimming, however many records went";
  EXPECT_EQ(trimmed[0]["level"], "WARN");

  // The next start reads back everything that was written.
  logs.Clear();
  auto um = Make();
  EXPECT_TRUE(logs.WithMsg("读取重试记录文件失败").empty());
  const RetryRecordTable back = um->retryRecords();
  EXPECT_EQ(back, core::DecodeRetryRecords(written).value());
  for (const char* id : {"new1", "new2", "new3"}) EXPECT_TRUE(back.contains(id)) << id;
  // Every limit still in force survived; what went were records that refuse nothing, oldest first.
  size_t dropped = 0;
  std::chrono::nanoseconds oldestKept{-1}, youngestDropped = std::chrono::hours(1000);
  for (const auto& [id, rec] : table) {
    const bool refuses = rec.RetryCount >= core::kMaxDownloadRetries && !rec.IsThirdParty;
    const std::chrono::nanoseconds age = now.instant - rec.FirstRetry.instant;
    if (refuses) {
      EXPECT_TRUE(back.contains(id)) << "the limit of " << id << " was forgotten";
      EXPECT_TRUE(um->retryLimitReached(id)) << id;
    } else if (back.contains(id)) {
      oldestKept = std::max(oldestKept, age);
    } else {
      ++dropped;
      youngestDropped = std::min(youngestDropped, age);
    }
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(trimmed[0]["删除数量"], dropped);
  EXPECT_GE(oldestKept, std::chrono::nanoseconds(0)) << "every record that refuses nothing went";
  EXPECT_LT(oldestKept, youngestDropped) << "a younger record went before an older one";
}

// With nothing but limits in force, the oldest windows (those closest to their end) go first.
TEST_F(RetryRecordsTest, WhenOnlyLimitsRemainTheOldestWindowsGoFirst) {
  const base::ZonedTime now = base::ToLocal(clock_.Now());
  const std::string longURL = "http://127.0.0.1:9/bin/app?pad=" + std::string(3000, 'p');
  RetryRecordTable table;
  size_t size = 0;
  for (int n = 0;; ++n) {
    char id[32];
    std::snprintf(id, sizeof id, "refused%05d", n);
    base::ZonedTime at{now.instant - std::chrono::seconds(n * 10), now.offsetSeconds};
    DownloadRetryRecord rec{id, longURL, core::kMaxDownloadRetries, at, at, false};
    const size_t grown = core::EncodeRetryRecords({{id, rec}}).size() - 2;  // "{\n" "\n}" off, ",\n" on
    if (size + grown + 2 * 1024 > core::kRetryRecordsFileMaxBytes) break;
    table[id] = rec;
    size += grown;
  }
  // One app is a failure short of its limit; its fifth failure, from a long URL, passes the bound.
  table["newest"] = {"newest", "http://127.0.0.1:9/bin/newest", core::kMaxDownloadRetries - 1, now, now, false};
  tmp_.Write("ws/.retry_records.json", core::EncodeRetryRecords(table));
  ASSERT_LE(File().size(), core::kRetryRecordsFileMaxBytes);
  table.erase("newest");
  testsupport::LogCapture logs;
  {
    auto um = Make();
    utils::rconf::App a = Broken("newest");
    a.BinaryURL += "?pad=" + std::string(9000, 'q');
    ASSERT_TRUE(RunEntry(*um, "apps", a, logs));
  }
  ASSERT_EQ(logs.WithMsg("重试记录超出文件上限，已删除部分记录").size(), 1u);
  auto um = Make();
  const RetryRecordTable back = um->retryRecords();
  EXPECT_LE(File().size(), core::kRetryRecordsFileMaxBytes);
  ASSERT_TRUE(back.contains("newest"));
  EXPECT_TRUE(um->retryLimitReached("newest"));
  // Ids count up with age: the kept ones are exactly the youngest.
  ASSERT_LT(back.size() - 1, table.size());
  size_t kept = 0;
  for (const auto& [id, rec] : table) {
    if (back.contains(id)) {
      ++kept;
      EXPECT_TRUE(um->retryLimitReached(id)) << id;
    }
  }
  EXPECT_EQ(kept, back.size() - 1);
  int i = 0;
  for (const auto& [id, rec] : table) {
    EXPECT_EQ(back.contains(id), static_cast<size_t>(i) < kept) << id;
    ++i;
  }
}

}  // namespace

// The retry table on its own: attempts are kept in memory until a flush writes them once, the limit
// and its window, and bookkeeping from many tasks at once that loses no attempt.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/fs.h"
#include "core/retry_records.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

class RetryTableTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.Set(base::ParseRFC3339("2025-03-01T08:15:30+08:00")->instant.ToSys()); }
  core::RetryRecordTable OnDisk() const { return core::DecodeRetryRecords(base::ReadFile(file_).value()).value(); }

  testsupport::TempDir tmp_;
  testsupport::FakeClock clock_;
  const std::string file_ = tmp_.Path(core::kRetryRecordsFileName);
  core::RetryTable table_{clock_, file_};
};

TEST_F(RetryTableTest, AttemptsReachTheFileAtTheFlush) {
  table_.Record("a", "http://127.0.0.1:9/a", false, false);
  table_.Record("b", "http://127.0.0.1:9/b", true, false);
  EXPECT_FALSE(tmp_.Exists(core::kRetryRecordsFileName));
  table_.Flush();
  EXPECT_EQ(OnDisk(), table_.records());
  EXPECT_EQ(OnDisk().at("b").IsThirdParty, true);

  // Nothing changed: no write (the file's removal stays unnoticed).
  ::unlink(file_.c_str());
  table_.Flush();
  EXPECT_FALSE(tmp_.Exists(core::kRetryRecordsFileName));

  // A success drops the record; another table loads what was written.
  table_.Record("a", "http://127.0.0.1:9/a", false, true);
  table_.Flush();
  core::RetryTable next(clock_, file_);
  next.Load();
  EXPECT_EQ(next.records(), table_.records());
  EXPECT_EQ(next.records().count("a"), 0u);
  EXPECT_EQ(next.records().count("b"), 1u);
}

TEST_F(RetryTableTest, LimitHoldsForItsWindowOnly) {
  for (int i = 0; i < core::kMaxDownloadRetries; ++i) {
    EXPECT_TRUE(table_.CanRetry("a")) << i;
    table_.Record("a", "u", false, false);
  }
  core::RetryVerdict refused = table_.CanRetry("a");
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.retryCount, core::kMaxDownloadRetries);
  EXPECT_TRUE(table_.LimitReached("a"));
  EXPECT_FALSE(table_.LimitReached("other"));

  clock_.Advance(core::kRetryWindow + 1s);
  EXPECT_FALSE(table_.LimitReached("a"));
  core::RetryVerdict again = table_.CanRetry("a");  // a new window begins
  EXPECT_TRUE(again);
  EXPECT_EQ(again.retryCount, 0);
  EXPECT_EQ(table_.records().at("a").RetryCount, 0);

  // Expired records go at the clean-up, which writes the table.
  clock_.Advance(core::kRetryWindow + 1s);
  table_.CleanupExpired();
  EXPECT_TRUE(table_.records().empty());
  EXPECT_TRUE(OnDisk().empty());
}

TEST_F(RetryTableTest, AttemptsFromManyTasksAreAllCounted) {
  constexpr int kTasks = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        table_.Record("shared", "u", true, false);
        table_.Record("own" + std::to_string(t), "u", true, false);
        (void)table_.CanRetry("shared");
        if (i % 50 == 0) table_.Flush();
      }
    });
  }
  for (auto& t : tasks) t.join();
  table_.Flush();
  auto records = OnDisk();
  EXPECT_EQ(records.at("shared").RetryCount, kTasks * kEach);
  for (int t = 0; t < kTasks; ++t) EXPECT_EQ(records.at("own" + std::to_string(t)).RetryCount, kEach);
  EXPECT_EQ(records, table_.records());
}

}  // namespace

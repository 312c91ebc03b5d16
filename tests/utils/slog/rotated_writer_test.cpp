// The rotating log file with an injected date: rotation at the first record of a new day, names
// after the date the file was opened, background gzip compression, clean-up of old dated files,
// the 4096-byte buffer and recovery after failed writes.
#include "utils/slog/rotated_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "support/fake_clock.h"
#include "support/fault_env.h"
#include "support/temp_dir.h"
#include "utils/slog/logger.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class FakeClock final : public base::EnvWrapper {
 public:
  explicit FakeClock(base::SysTime t) : EnvWrapper(base::DefaultEnv()), now_(t.time_since_epoch().count()) {}
  base::SysTime Now() const override { return base::SysTime(base::SysTime::duration(now_.load())); }
  void Set(base::SysTime t) { now_ = t.time_since_epoch().count(); }

 private:
  std::atomic<base::SysTime::duration::rep> now_;
};

// Local times are read in a fixed zone, UTC+8 (a POSIX rule: no zone files needed).
class RotatedWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  static base::SysTime Local(int y, int mo, int d, int h, int mi, int s) {
    return testsupport::LocalTime(y, mo, d, h, mi, s);
  }
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.Path("logs"))) out.insert(e.path().filename().string());
    return out;
  }
  std::string Log() const { return dir.Path("logs/tovra.log"); }

  testsupport::TempDir dir;
};

std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return "<unreadable>";
  std::string out;
  char buf[8192];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  int rc = gzclose(f);
  return n < 0 || rc != Z_OK ? "<corrupt>" : out;
}

TEST_F(RotatedWriterTest, FirstRecordAfterMidnightGoesToTheNewFile) {
  FakeClock clock(Local(2025, 3, 10, 23, 59, 59));
  auto w = utils::slog::NewRotatedWriter(Log(), 7, false, true, clock);
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Write("before midnight\n"));
  clock.Set(Local(2025, 3, 11, 0, 0, 1));
  ASSERT_TRUE((*w)->Write("after midnight\n"));
  ASSERT_TRUE((*w)->Flush());
  EXPECT_EQ(dir.Read("logs/tovra.log.2025-03-10"), "before midnight\n");
  EXPECT_EQ(dir.Read("logs/tovra.log"), "after midnight\n");
}

TEST_F(RotatedWriterTest, AfterDaysWithoutRecordsTheFileKeepsTheDateItWasOpenedOn) {
  FakeClock clock(Local(2025, 3, 10, 9, 0, 0));
  auto w = utils::slog::NewRotatedWriter(Log(), 7, false, true, clock);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("day one\n"));
  clock.Set(Local(2025, 3, 13, 9, 0, 0));  // three quiet days
  ASSERT_TRUE((*w)->Write("three days later\n"));
  clock.Set(Local(2025, 3, 14, 0, 0, 0));
  ASSERT_TRUE((*w)->Write("next day\n"));
  ASSERT_TRUE((*w)->Flush());
  EXPECT_EQ(Names(), (std::set<std::string>{"tovra.log", "tovra.log.2025-03-10", "tovra.log.2025-03-13"}));
  EXPECT_EQ(dir.Read("logs/tovra.log.2025-03-10"), "day one\n");
  EXPECT_EQ(dir.Read("logs/tovra.log.2025-03-13"), "three days later\n");
  EXPECT_EQ(dir.Read("logs/tovra.log"), "next day\n");
}

TEST_F(RotatedWriterTest, RotatedFileIsCompressedAndTheSourceRemoved) {
  FakeClock clock(Local(2025, 3, 10, 12, 0, 0));
  auto w = utils::slog::NewRotatedWriter(Log(), 7, true, true, clock);
  ASSERT_TRUE(w);
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    std::string line = "{\"msg\":\"记录\",\"seq\":" + std::to_string(i) + "}\n";
    expected += line;
    ASSERT_TRUE((*w)->Write(line));
  }
  clock.Set(Local(2025, 3, 11, 0, 0, 5));
  ASSERT_TRUE((*w)->Write("new day\n"));
  (*w)->WaitForBackgroundTasks();
  EXPECT_EQ(Names(), (std::set<std::string>{"tovra.log", "tovra.log.2025-03-10.gz"}));
  std::string gz = dir.Read("logs/tovra.log.2025-03-10.gz");
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);  // gzip magic
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_EQ(gz[2], 8);  // deflate
  EXPECT_LT(gz.size(), expected.size() / 4);
  EXPECT_EQ(Gunzip(dir.Path("logs/tovra.log.2025-03-10.gz")), expected);
}

// A clock set back brings a day round again: what is written then is added to that day's archive
// (a further gzip member when compressed), never written over it.
TEST_F(RotatedWriterTest, AClockSetBackAddsToADaysArchiveInsteadOfReplacingIt) {
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    fs::remove_all(dir.Path("logs"));
    FakeClock clock(Local(2025, 3, 10, 12, 0, 0));
    auto w = utils::slog::NewRotatedWriter(Log(), 7, compress, true, clock);
    ASSERT_TRUE(w);
    const auto write = [&](base::SysTime t, const std::string& line) {
      clock.Set(t);
      ASSERT_TRUE((*w)->Write(line));
      ASSERT_TRUE((*w)->Flush());
      (*w)->WaitForBackgroundTasks();
    };
    write(Local(2025, 3, 10, 12, 0, 0), "tenth, first\n");
    write(Local(2025, 3, 11, 0, 0, 5), "eleventh, first\n");
    write(Local(2025, 3, 10, 23, 59, 50), "tenth, again\n");  // the clock goes back
    write(Local(2025, 3, 11, 0, 0, 1), "eleventh, again\n");
    write(Local(2025, 3, 12, 0, 0, 1), "twelfth\n");
    const std::string ext = compress ? ".gz" : "";
    EXPECT_EQ(Names(),
              (std::set<std::string>{"tovra.log", "tovra.log.2025-03-10" + ext, "tovra.log.2025-03-11" + ext}));
    // gzread reads a plain file as it is and concatenated gzip members as one stream, as zcat does.
    EXPECT_EQ(Gunzip(dir.Path("logs/tovra.log.2025-03-10" + ext)), "tenth, first\ntenth, again\n");
    EXPECT_EQ(Gunzip(dir.Path("logs/tovra.log.2025-03-11" + ext)), "eleventh, first\neleventh, again\n");
    EXPECT_EQ(dir.Read("logs/tovra.log"), "twelfth\n");
  }
}

TEST_F(RotatedWriterTest, CompressionFailureKeepsTheSourceAndLeavesNoPartialFile) {
  // The compressed name is taken by a directory: nothing can be written there.
  std::string src = dir.Write("logs/tovra.log.2025-03-01", "content\n");
  fs::create_directories(dir.Path("logs/tovra.log.2025-03-01.gz"));
  EXPECT_FALSE(utils::slog::compressFile(base::DefaultEnv(), src));
  EXPECT_EQ(dir.Read("logs/tovra.log.2025-03-01"), "content\n");
  fs::remove(dir.Path("logs/tovra.log.2025-03-01.gz"));

  // Reading the source fails half-way (it is a directory): the started .gz is removed again.
  fs::create_directories(dir.Path("logs/tovra.log.2025-03-02"));
  EXPECT_FALSE(utils::slog::compressFile(base::DefaultEnv(), dir.Path("logs/tovra.log.2025-03-02")));
  EXPECT_FALSE(dir.Exists("logs/tovra.log.2025-03-02.gz"));
  EXPECT_TRUE(fs::is_directory(dir.Path("logs/tovra.log.2025-03-02")));

  // A missing source does nothing.
  EXPECT_FALSE(utils::slog::compressFile(base::DefaultEnv(), dir.Path("logs/tovra.log.2025-03-03")));
  EXPECT_FALSE(dir.Exists("logs/tovra.log.2025-03-03.gz"));
}

// The source of an archive goes only once the archive is on the device under its name: a power
// cut at any step, or after the last, leaves the day's records whole in one of the two.
TEST_F(RotatedWriterTest, CompressionSurvivesAPowerCutAtAnyStep) {
  std::string content;
  for (int i = 0; content.size() < 64 * 1024; ++i) content += "record " + std::to_string(i) + "\n";
  auto run = [&](const std::string& rel, std::optional<int> cutAt, testsupport::FaultEnv::Removals removals) {
    const std::string src = dir.Write(rel, content);
    testsupport::FaultEnv env;
    if (cutAt) env.CutAt(*cutAt, EIO);
    const bool ok = utils::slog::compressFile(env, src).has_value();
    env.DropUnsyncedData(removals);
    return std::pair{ok, env.Calls()};
  };
  const int calls = run("count/tovra.log.2025-03-01", std::nullopt, testsupport::FaultEnv::Removals::kUndone).second;
  ASSERT_GT(calls, 0);
  int n = 0;
  for (auto removals : {testsupport::FaultEnv::Removals::kUndone, testsupport::FaultEnv::Removals::kKept}) {
    for (int k = 1; k <= calls + 1; ++k) {
      const std::string what =
          (k > calls ? std::string("power cut after the last call") : "power cut before call " + std::to_string(k)) +
          (removals == testsupport::FaultEnv::Removals::kKept ? " (removals kept)" : "");
      const std::string rel = "cut" + std::to_string(++n) + "/tovra.log.2025-03-01";
      const bool ok = run(rel, k > calls ? std::nullopt : std::optional<int>(k), removals).first;
      const bool plain = dir.Exists(rel);
      const bool archive = dir.Exists(rel + ".gz");
      EXPECT_TRUE(plain || archive) << what << ": the day's records are gone";
      if (plain) {
        EXPECT_EQ(dir.Read(rel), content) << what;
      }
      if (archive) {
        EXPECT_EQ(Gunzip(dir.Path(rel + ".gz")), content) << what;
      }
      if (k > calls) {
        EXPECT_TRUE(ok && archive) << what;
      }
    }
  }
}

TEST_F(RotatedWriterTest, CleanupTable) {
  const std::vector<std::string> entries{"tovra.log",
                                         "tovra.log.old",
                                         "tovra.log.2025-03-01",
                                         "tovra.log.2025-03-02.gz",
                                         "tovra.log.2025-03-03",
                                         "tovra.log.2025-03-04.gz",
                                         "tovra.log.2025-3-01",
                                         "tovra.log.2025-02-30",
                                         "tovra.log.2025-03-01.gz.gz",
                                         "tovra.log.2025-03-01.tmp",
                                         "other.log.2025-03-01",
                                         "tovra.log2025-03-01"};
  struct Case {
    const char* name;
    base::SysTime now;
    int maxAge;
    std::set<std::string> deleted;
  };
  // UTC+8: at 06:00 local the cut-off (7 days back) is 22:00 UTC two days before the 3rd, so the 2nd
  // is the newest date removed; at 09:00 local it is 01:00 UTC on the 3rd, which removes the 3rd too.
  const std::vector<Case> cases{
      {"morning", Local(2025, 3, 10, 6, 0, 0), 7, {"tovra.log.2025-03-01", "tovra.log.2025-03-02.gz"}},
      {"later",
       Local(2025, 3, 10, 9, 0, 0),
       7,
       {"tovra.log.2025-03-01", "tovra.log.2025-03-02.gz", "tovra.log.2025-03-03"}},
      {"one day",
       Local(2025, 3, 5, 12, 0, 0),
       1,
       {"tovra.log.2025-03-01", "tovra.log.2025-03-02.gz", "tovra.log.2025-03-03", "tovra.log.2025-03-04.gz"}},
      {"zero keeps all", Local(2025, 3, 10, 9, 0, 0), 0, {}},
      {"negative keeps all", Local(2025, 3, 10, 9, 0, 0), -1, {}},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir.Path("logs"));
    for (const auto& e : entries) dir.Write("logs/" + e, "x");
    utils::slog::cleanupOldLogs(Log(), c.maxAge, c.now);
    std::set<std::string> want;
    for (const auto& e : entries)
      if (!c.deleted.count(e)) want.insert(e);
    EXPECT_EQ(Names(), want) << c.name;
  }
}

TEST_F(RotatedWriterTest, NewWriterCleansUpOnceInTheBackground) {
  dir.Write("logs/tovra.log.2020-01-01.gz", "old");
  dir.Write("logs/tovra.log.old", "kept");
  dir.Write("logs/tovra.log", "active\n");
  FakeClock clock(Local(2025, 3, 10, 12, 0, 0));
  auto w = utils::slog::NewRotatedWriter(Log(), 7, true, true, clock);
  ASSERT_TRUE(w);
  (*w)->WaitForBackgroundTasks();
  EXPECT_EQ(Names(), (std::set<std::string>{"tovra.log", "tovra.log.old"}));
  ASSERT_TRUE((*w)->Write("appended\n"));
  ASSERT_TRUE((*w)->Flush());
  EXPECT_EQ(dir.Read("logs/tovra.log"), "active\nappended\n");
}

TEST_F(RotatedWriterTest, BufferHoldsUpTo4096BytesAndLargeRecordsGoStraightThrough) {
  FakeClock clock(Local(2025, 3, 10, 12, 0, 0));
  auto w = utils::slog::NewRotatedWriter(Log(), 7, false, true, clock);
  ASSERT_TRUE(w);
  auto size = [&] { return fs::file_size(Log()); };
  ASSERT_EQ(*(*w)->Write(std::string(4000, 'a')), 4000u);
  EXPECT_EQ(size(), 0u);
  ASSERT_EQ(*(*w)->Write(std::string(200, 'b')), 200u);
  EXPECT_EQ(size(), 4096u);  // topped up and written out; 104 bytes wait
  ASSERT_TRUE((*w)->Flush());
  EXPECT_EQ(size(), 4200u);
  ASSERT_EQ(*(*w)->Write(std::string(10000, 'c')), 10000u);  // empty buffer: written directly
  EXPECT_EQ(size(), 14200u);
  ASSERT_TRUE((*w)->Write("tail\n"));
  ASSERT_TRUE((*w)->Close());  // writes out the rest
  EXPECT_EQ(size(), 14205u);
  EXPECT_FALSE((*w)->Write("after close\n"));
  EXPECT_TRUE((*w)->Flush());
}

TEST_F(RotatedWriterTest, AfterAFailedWriteTheNextWriteReopensAndRetries) {
  // The log file first points at a device that is always full.
  fs::create_directories(dir.Path("logs"));
  fs::create_symlink("/dev/full", Log());
  FakeClock clock(Local(2025, 3, 10, 12, 0, 0));
  auto w = utils::slog::NewRotatedWriter(Log(), 7, false, true, clock);
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE((*w)->Write("pending record\n"));
  auto flushed = (*w)->Flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().Errno(), ENOSPC);
  EXPECT_FALSE((*w)->Write(std::string(5000, 'x')));  // a direct write fails too

  // Space again (a regular file in its place): the pending record is not lost.
  fs::remove(Log());
  ASSERT_TRUE((*w)->Write("next record\n"));
  ASSERT_TRUE((*w)->Flush());
  EXPECT_EQ(dir.Read("logs/tovra.log"), "pending record\nnext record\n");
}

TEST_F(RotatedWriterTest, AfterAFailedRotationTheNextWriteRecovers) {
  FakeClock clock(Local(2025, 3, 10, 12, 0, 0));
  auto w = utils::slog::NewRotatedWriter(Log(), 7, false, true, clock);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("day one\n"));
  // The log directory disappears: the rotation can neither rename nor open a file.
  fs::rename(dir.Path("logs"), dir.Path("logs-away"));
  clock.Set(Local(2025, 3, 11, 12, 0, 0));
  EXPECT_FALSE((*w)->Write("lost while away\n"));
  // Back again: the next write rotates and opens a file as usual.
  fs::create_directories(dir.Path("logs"));
  ASSERT_TRUE((*w)->Write("day two\n"));
  clock.Set(Local(2025, 3, 12, 12, 0, 0));
  ASSERT_TRUE((*w)->Write("day three\n"));
  ASSERT_TRUE((*w)->Flush());
  EXPECT_EQ(dir.Read("logs-away/tovra.log"), "day one\n");
  EXPECT_EQ(dir.Read("logs/tovra.log.2025-03-10"), "day two\n");  // the rename waited for the file
  EXPECT_EQ(dir.Read("logs/tovra.log"), "day three\n");
}

TEST_F(RotatedWriterTest, CreationFailsWhenTheDirectoryCannotBeMade) {
  dir.Write("file", "not a directory");
  auto w = utils::slog::NewRotatedWriter(dir.Path("file/logs/tovra.log"), 7, true, true, base::DefaultEnv());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Errno(), ENOTDIR);
}

TEST_F(RotatedWriterTest, ConcurrentRecordsThroughAJsonHandlerStayWholeLines) {
  FakeClock clock(Local(2025, 3, 10, 12, 0, 0));
  auto made = utils::slog::NewRotatedWriter(Log(), 7, false, true, clock);
  ASSERT_TRUE(made);
  std::shared_ptr<utils::slog::RotatedWriter> w = std::move(*made);
  struct WriterSink final : utils::slog::Sink {
    std::shared_ptr<utils::slog::RotatedWriter> w;
    bool Write(std::string_view line) override { return w->Write(line).has_value(); }
  };
  auto sink = std::make_shared<WriterSink>();
  sink->w = w;
  utils::slog::JsonHandler h(sink, utils::slog::Level::Info);
  constexpr int kThreads = 6, kRecords = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Some records are larger than the whole buffer.
      std::string fill(t % 2 ? 5000 : 100, 'x');
      for (int i = 0; i < kRecords; ++i)
        utils::slog::LogTo(h, utils::slog::Level::Info, "并发", "thread", t, "seq", i, "fill", fill);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(w->Flush());
  std::string content = dir.Read("logs/tovra.log");
  size_t start = 0, lines = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    ASSERT_TRUE(nlohmann::json::accept(content.substr(start, nl - start))) << "line " << lines;
    start = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kRecords));
}

}  // namespace

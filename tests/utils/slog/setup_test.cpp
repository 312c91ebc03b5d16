// The log set-up: level selection, records on standard output and in the log file, the fallback
// when the log file cannot be made, and a failed standard-output write that loses the record only
// there.
#include "utils/slog/setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/slog/logger.h"

namespace {

// Points a standard descriptor at a file for the scope.
class Redirect {
 public:
  // Flushing all stdio streams first sends text already buffered to the old target instead of into
  // the file. The default flags truncate, so redirecting twice to one path leaves just the second
  // run's output.
  Redirect(int fd, const std::string& path, int flags = O_WRONLY | O_CREAT | O_TRUNC) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = ::dup(fd);
    int f = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    ::dup2(f, fd);
    ::close(f);
  }
  // Puts the original target back, which also closes the file behind fd_; the tests read that file
  // after the scope has ended.
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_, saved_;
};

std::vector<nlohmann::ordered_json> Records(const std::string& text) { return testsupport::ParseJsonLines(text); }

// Keeps order and repeats, so comparing the result also checks how many records came and in which
// sequence.
std::vector<std::string> Levels(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& r : Records(text)) out.push_back(r["level"]);
  return out;
}

// Severity rises from call to call, so a minimum level leaves an unbroken tail: "warn" leaves WARN
// and ERROR.
void LogOneOfEach() {
  utils::slog::Debug("调试");
  utils::slog::Info("信息");
  utils::slog::Warn("警告");
  utils::slog::Error("错误");
}

TEST(Setup, LevelSelection) {
  testsupport::TempDir dir;
  struct Case {
    const char* level;
    std::vector<std::string> want;
  };
  // An unknown or empty level must act as info: "verbose" drops DEBUG and keeps the other three.
  // Each row calls Setup again, so a later level has to replace the earlier one.
  for (const Case& c : std::vector<Case>{{"debug", {"DEBUG", "INFO", "WARN", "ERROR"}},
                                         {"info", {"INFO", "WARN", "ERROR"}},
                                         {"INFO", {"INFO", "WARN", "ERROR"}},
                                         {"verbose", {"INFO", "WARN", "ERROR"}},
                                         {"", {"INFO", "WARN", "ERROR"}},
                                         {"warn", {"WARN", "ERROR"}},
                                         {"error", {"ERROR"}}}) {
    {
      Redirect out(STDOUT_FILENO, dir.Path("stdout"));
      utils::slog::Setup(base::DefaultEnv(), {.Level = c.level});
      LogOneOfEach();
    }
    EXPECT_EQ(Levels(dir.Read("stdout")), c.want) << c.level;
  }
}

TEST(Setup, RecordsGoToStandardOutputAndTheLogFile) {
  testsupport::TempDir dir;
  {
    Redirect out(STDOUT_FILENO, dir.Path("stdout"));
    utils::slog::Setup(base::DefaultEnv(), {.Level = "warn", .FilePath = dir.Path("ws/logs/tovra.log")});
    LogOneOfEach();
    utils::slog::Warn("带属性", "attempt", 1, "path", "/a");
  }
  std::string stdoutText = dir.Read("stdout");
  EXPECT_EQ(Levels(stdoutText), (std::vector<std::string>{"WARN", "ERROR", "WARN"}));
  EXPECT_EQ(dir.Read("ws/logs/tovra.log"), "") << "buffered until flushed";
  ASSERT_TRUE(utils::slog::FlushLogFile());
  // Equal byte for byte: a record must look the same in both places, its time included.
  EXPECT_EQ(dir.Read("ws/logs/tovra.log"), stdoutText);
  auto last = Records(stdoutText).back();
  // ordered_json keeps the keys as they were written, so this checks their order in the line.
  std::vector<std::string> keys;
  for (auto it = last.begin(); it != last.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "attempt", "path"}));
}

TEST(Setup, UnusableLogFileFallsBackToStandardOutputWithOneWarning) {
  testsupport::TempDir dir;
  // A regular file where a directory is needed makes the creation fail with ENOTDIR even for root,
  // which missing permissions would not.
  dir.Write("ws", "a file where the workspace should be");
  std::string path = dir.Path("ws/logs/tovra.log");
  {
    Redirect out(STDOUT_FILENO, dir.Path("stdout"));
    Redirect err(STDERR_FILENO, dir.Path("stderr"));
    utils::slog::Setup(base::DefaultEnv(), {.Level = "info", .FilePath = path});
    utils::slog::Info("仍然输出");
    utils::slog::Error("错误");
  }
  // The whole text is compared, so a second warning, for instance one per record, would fail here.
  EXPECT_EQ(dir.Read("stderr"), "警告: 无法创建轮转日志文件 " + path + ": mkdir " + dir.Path("ws") + ": " +
                                    std::strerror(ENOTDIR) + "，将使用标准输出\n");
  EXPECT_EQ(Levels(dir.Read("stdout")), (std::vector<std::string>{"INFO", "ERROR"}));
  EXPECT_TRUE(utils::slog::FlushLogFile());  // no file: nothing to write out
}

TEST(Setup, RecordThatStandardOutputRefusedStillReachesTheFile) {
  testsupport::TempDir dir;
  // Made beforehand because O_RDONLY without O_CREAT opens existing files only.
  dir.Write("readonly", "");
  // Set up once, outside both redirections: they swap what lies behind the descriptor, so the
  // second record reaches the new target without another Setup.
  utils::slog::Setup(base::DefaultEnv(), {.Level = "info", .FilePath = dir.Path("logs/tovra.log")});
  {
    Redirect out(STDOUT_FILENO, dir.Path("readonly"), O_RDONLY);  // writes to stdout now fail
    utils::slog::Info("标准输出失败");
  }
  {
    Redirect out(STDOUT_FILENO, dir.Path("stdout"));
    utils::slog::Info("标准输出正常");
  }
  ASSERT_TRUE(utils::slog::FlushLogFile());
  auto records = Records(dir.Read("logs/tovra.log"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["msg"], "标准输出失败");
  EXPECT_EQ(records[1]["msg"], "标准输出正常");
  auto shown = Records(dir.Read("stdout"));
  // One record: the refused line is not sent again once writing works.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["msg"], "标准输出正常");
}

TEST(Setup, AddSourceWritesTheCallSite) {
  testsupport::TempDir dir;
  int line;
  {
    Redirect out(STDOUT_FILENO, dir.Path("stdout"));
    utils::slog::Setup(base::DefaultEnv(), {.Level = "info", .AddSource = true});
    // Must stay directly above the Info call, whose line number it works out.
    line = __LINE__ + 1;
    utils::slog::Info("带位置");
  }
  auto rec = Records(dir.Read("stdout")).at(0);
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "call", "msg"}));
  EXPECT_EQ(rec["call"], utils::slog::getRelativePath(__FILE__) + ":" + std::to_string(line));
}

}  // namespace

// The record format of the JSON handler, level selection and filtering, the attribute rewriter,
// call-site paths, and whole lines under concurrent logging.
#include "utils/slog/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "base/path.h"
#include "support/temp_dir.h"
#include "utils/s_sys/sys.h"

namespace {

using namespace std::chrono_literals;

// Logs records through the JSON and text handlers and checks the lines that come out, as raw text
// or as parsed JSON. LogTo takes a handler, a level, a message and then alternating keys and
// values; a record that passes the handler's level reaches the sink as one finished line.
// MemorySink appends a copy of that line under its mutex, and the tests read the vector without
// the lock once their own thread has finished logging. The concurrency test writes to a real file
// through FdSink instead. Level parsing, the attribute rewriter and the path functions are also
// called directly.
struct MemorySink final : utils::slog::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  bool Write(std::string_view line) override {
    std::lock_guard lock(mu);
    // Stores an owned copy, since a string_view does not keep the handler's buffer alive.
    lines.emplace_back(line);
    return true;
  }
};

TEST(JsonHandler, RecordFormat) {
  auto sink = std::make_shared<MemorySink>();
  utils::slog::JsonHandler h(sink, utils::slog::Level::Debug);
  // std::map iterates in key order, so the output has cache_path first although workspace is
  // listed first here.
  std::map<std::string, std::string> summary{
      {"workspace", "/w"}, {"cache_path", "/w/.cache"}, {"device_sn", "AB****GH"}};
  // nlohmann::json also sorts its keys by default, which puts alpha before zeta in the expected
  // line.
  nlohmann::json unsorted = nlohmann::json::object({{"zeta", 1}, {"alpha", "工作"}});
  base::Error err = base::Error::Wrap("获取配置失败", base::Error("connection refused"));
  std::string owned = "拥有的文本";
  // The second may change while the record is written, so the time is accepted if it matches the
  // reading taken before or the one taken after.
  auto before = std::chrono::system_clock::now();
  utils::slog::LogTo(h, utils::slog::Level::Warn, "同步服务初始化失败，将重试", "attempt", 2, "max_attempts", 5u, "ok",
                     true, "retry_delay", 1500ms, "error", err, "config", summary, "raw", unsorted, "text", owned,
                     "ratio", 0.5, "signal", 15, "quote", "a\"b\\c\n");
  auto after = std::chrono::system_clock::now();
  ASSERT_EQ(sink->lines.size(), 1u);
  const std::string& line = sink->lines[0];
  const std::string head = "{\"time\":\"";
  ASSERT_EQ(line.substr(0, head.size()), head);
  // A time such as "2024-01-02 03:04:05" is 19 characters long.
  std::string time = line.substr(head.size(), 19);
  EXPECT_TRUE(time == base::FormatLocal(before, "%Y-%m-%d %H:%M:%S") ||
              time == base::FormatLocal(after, "%Y-%m-%d %H:%M:%S"))
      << time;
  // Everything after the time is compared byte for byte, including the final newline. Durations
  // are written as integer nanoseconds, so 1500 ms becomes 1500000000, and a wrapped error reads
  // as outer text, colon, inner text.
  EXPECT_EQ(line.substr(head.size() + 19),
            "\",\"level\":\"WARN\",\"msg\":\"同步服务初始化失败，将重试\",\"attempt\":2,\"max_attempts\":5,\"ok\":true,"
            "\"retry_delay\":1500000000,\"error\":\"获取配置失败: connection refused\","
            "\"config\":{\"cache_path\":\"/w/.cache\",\"device_sn\":\"AB****GH\",\"workspace\":\"/w\"},"
            "\"raw\":{\"alpha\":\"工作\",\"zeta\":1},\"text\":\"拥有的文本\",\"ratio\":0.5,\"signal\":15,"
            "\"quote\":\"a\\\"b\\\\c\\n\"}\n");
  // The line is valid JSON and keeps the member order.
  auto parsed = nlohmann::ordered_json::parse(line);
  // The parse uses ordered_json because plain nlohmann::json would sort the members and lose the
  // order being checked.
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "time");
  EXPECT_EQ(keys[1], "level");
  EXPECT_EQ(keys[2], "msg");
}

TEST(JsonHandler, BytesThatAreNotUtf8BecomeReplacementCharactersInEveryKindOfText) {
  auto sink = std::make_shared<MemorySink>();
  utils::slog::JsonHandler h(sink, utils::slog::Level::Debug);
  const std::string cut = std::string("序列号").substr(0, 2);  // half a character, as masking by bytes leaves
  std::map<std::string, std::string> summary{{"device_sn", cut + "****"}};
  std::vector<std::string> args{"-x", "\xff"};
  utils::slog::LogTo(h, utils::slog::Level::Info, "应用配置", "config", summary, "args", args, "text", cut);
  ASSERT_EQ(sink->lines.size(), 1u);
  // The parser rejects invalid UTF-8, so getting past this line already shows that the stray bytes
  // were replaced.
  auto rec = nlohmann::json::parse(sink->lines[0]);
  // Inside a map value the two leftover bytes become a single replacement character, unlike the
  // plain text attribute below, where they become two.
  EXPECT_EQ(rec["config"]["device_sn"], "\uFFFD****");
  EXPECT_EQ(rec["args"][1], "\uFFFD");
  EXPECT_EQ(rec["text"], "\uFFFD\uFFFD");  // plain text: one per stray byte
}

TEST(JsonHandler, RecordAttributeIsAnObjectWithItsFieldNames) {
  auto sink = std::make_shared<MemorySink>();
  utils::slog::JsonHandler h(sink, utils::slog::Level::Debug);
  utils::s_sys::HostInfoStat info;
  info.hostname = "edge-1";
  info.kernelArch = "aarch64";
  utils::slog::LogTo(h, utils::slog::Level::Debug, "主机信息", "info", info);
  auto rec = nlohmann::ordered_json::parse(sink->lines.at(0));
  EXPECT_EQ(rec["level"], "DEBUG");
  EXPECT_EQ(rec["info"], info.ToJson());
  // Checks one field by value too, so the comparison above cannot pass on two equally incomplete
  // objects.
  EXPECT_EQ(rec["info"]["hostname"], "edge-1");
}

TEST(Levels, NamesAndSelection) {
  EXPECT_EQ(utils::slog::LevelName(utils::slog::Level::Debug), "DEBUG");
  EXPECT_EQ(utils::slog::LevelName(utils::slog::Level::Info), "INFO");
  EXPECT_EQ(utils::slog::LevelName(utils::slog::Level::Warn), "WARN");
  EXPECT_EQ(utils::slog::LevelName(utils::slog::Level::Error), "ERROR");
  struct Case {
    const char* text;
    utils::slog::Level want;
  };
  // Only the four lowercase names are recognised. Anything else falls back to Info, so "WARN"
  // selects Info rather than Warn, and "Debug" does not enable debug output.
  for (const Case& c : std::vector<Case>{{"debug", utils::slog::Level::Debug},
                                         {"info", utils::slog::Level::Info},
                                         {"warn", utils::slog::Level::Warn},
                                         {"error", utils::slog::Level::Error},
                                         {"INFO", utils::slog::Level::Info},
                                         {"Debug", utils::slog::Level::Info},
                                         {"WARN", utils::slog::Level::Info},
                                         {"", utils::slog::Level::Info},
                                         {"trace", utils::slog::Level::Info}}) {
    EXPECT_EQ(utils::slog::ParseLevel(c.text), c.want) << c.text;
  }
}

TEST(Levels, FilteringTable) {
  using L = utils::slog::Level;
  struct Case {
    L handler;
    std::vector<std::string> want;
  };
  // The handler's own level is included: a Warn handler keeps WARN and ERROR and drops the two
  // below.
  for (const Case& c : std::vector<Case>{{L::Debug, {"DEBUG", "INFO", "WARN", "ERROR"}},
                                         {L::Info, {"INFO", "WARN", "ERROR"}},
                                         {L::Warn, {"WARN", "ERROR"}},
                                         {L::Error, {"ERROR"}}}) {
    auto sink = std::make_shared<MemorySink>();
    utils::slog::JsonHandler h(sink, c.handler);
    // One record goes out at each level, from lowest to highest, so the names collected below must
    // match in order as well as in content.
    for (L l : {L::Debug, L::Info, L::Warn, L::Error}) utils::slog::LogTo(h, l, "m");
    std::vector<std::string> got;
    for (const auto& line : sink->lines) got.push_back(nlohmann::json::parse(line)["level"]);
    EXPECT_EQ(got, c.want) << utils::slog::LevelName(c.handler);
  }
}

TEST(ReplaceAttr, RewritesTimeAndSourceOnly) {
  // The returned function yields a new attribute when it rewrites one and an empty result when it
  // declines, so a result has to be tested before it is dereferenced.
  auto replace = utils::slog::createReplaceAttrFunc("%Y-%m-%d %H:%M:%S");
  base::SysTime t = std::chrono::system_clock::now();

  auto time = replace(utils::slog::Attr{"time", t});
  ASSERT_TRUE(time);
  EXPECT_EQ(time->key, "time");
  EXPECT_EQ(std::get<std::string>(time->value), base::FormatLocal(t, "%Y-%m-%d %H:%M:%S"));

  // The location is captured once, so the expected text and the rewritten attribute refer to the
  // same line.
  auto here = std::source_location::current();
  auto source = replace(utils::slog::Attr{"source", here});
  ASSERT_TRUE(source);
  EXPECT_EQ(source->key, "call");
  EXPECT_EQ(std::get<std::string>(source->value),
            utils::slog::getRelativePath(here.file_name()) + ":" + std::to_string(here.line()));

  // The key alone is not enough: the value must also have the matching type, or the rewriter
  // declines.
  EXPECT_FALSE(replace(utils::slog::Attr{"time", std::string_view("yesterday")}));  // not a point in time
  EXPECT_FALSE(replace(utils::slog::Attr{"source", std::string_view("a.cpp:1")}));  // not a call site
  EXPECT_FALSE(replace(utils::slog::Attr{"started", t}));                           // other key

  // Through the handler: a "time" attribute reads like the record's time; other instants are
  // written in RFC 3339 with the local offset.
  auto sink = std::make_shared<MemorySink>();
  // Automatic call sites are switched off here, so the "call" member read below comes from the
  // explicit "source" attribute.
  utils::slog::JsonHandler h(sink, utils::slog::Level::Info, false, replace);
  utils::slog::LogTo(h, utils::slog::Level::Info, "m", "time", t, "started", t, "source", here);
  auto rec = nlohmann::ordered_json::parse(sink->lines.at(0));
  EXPECT_EQ(rec["time"], base::FormatLocal(t, "%Y-%m-%d %H:%M:%S"));
  EXPECT_EQ(rec["started"], base::FormatRFC3339Nano(base::ToLocal(t)));
  EXPECT_EQ(rec["call"], std::get<std::string>(source->value));
}

TEST(AddSource, CallComesBetweenLevelAndMsgAndPointsAtTheCaller) {
  auto sink = std::make_shared<MemorySink>();
  utils::slog::JsonHandler h(sink, utils::slog::Level::Info, true);
  // Holds the line number of the LogTo call, which therefore has to stay directly below this line.
  int line = __LINE__ + 1;
  utils::slog::LogTo(h, utils::slog::Level::Info, "带位置");
  auto rec = nlohmann::ordered_json::parse(sink->lines.at(0));
  std::vector<std::string> keys;
  for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "call", "msg"}));
  std::string call = rec["call"];
  std::string suffix = ":" + std::to_string(line);
  // Stops the test on a mismatch, because the next substr subtracts the suffix length and relies
  // on the suffix being there.
  ASSERT_TRUE(call.ends_with(suffix)) << call;
  std::string path = call.substr(0, call.size() - suffix.size());
  // The path is relative to the working directory and leads to this very file.
  ASSERT_NE(path.front(), '/');
  // Joining the working directory back on undoes the relative step, so a path starting with ../ is
  // accepted too, as when the test runs from a build directory.
  EXPECT_EQ(base::JoinPath({utils::slog::getWorkDir(), path}), base::CleanPath(__FILE__));
}

TEST(RelativePath, Table) {
  struct Case {
    std::string workDir, path, want;
  };
  // Shared leading directories are dropped and each remaining working directory level becomes one
  // "..": from /work/repo/build to /work/repo/src/a.cpp only build is left over, giving
  // ../src/a.cpp. /a/b shares nothing but the root with /c/d.cpp, hence two steps up. Doubled
  // slashes and "." parts do not count as levels.
  for (const Case& c :
       std::vector<Case>{{"/work/repo", "/work/repo/src/core/app.cpp", "src/core/app.cpp"},
                         {"/work/repo/build", "/work/repo/src/a.cpp", "../src/a.cpp"},
                         {"/a/b", "/c/d.cpp", "../../c/d.cpp"},
                         {"/", "/x/y.cpp", "x/y.cpp"},
                         {"/work/repo/", "/work/repo//src/./a.cpp", "src/a.cpp"},
                         {"", "/work/src/a.cpp", "a.cpp"},  // no working directory: the file name alone
                         {"/work", "src/a.cpp", "a.cpp"},   // one absolute, one relative: cannot be formed
                         {"work", "/work/src/a.cpp", "a.cpp"},
                         {"a", "b/c.cpp", "../b/c.cpp"}}) {
    EXPECT_EQ(utils::slog::RelativePath(c.workDir, c.path), c.want) << c.workDir << " " << c.path;
  }
  // getRelativePath measures from getWorkDir, so a path built on that directory must come back
  // without it.
  EXPECT_EQ(utils::slog::getRelativePath(base::JoinPath({utils::slog::getWorkDir(), "src", "x.cpp"})), "src/x.cpp");
}

TEST(TextHandler, KeyValueLine) {
  auto sink = std::make_shared<MemorySink>();
  utils::slog::TextHandler h(sink, utils::slog::Level::Info);
  // Debug is below the handler's Info level, so the single line expected below belongs to the next
  // call.
  utils::slog::LogTo(h, utils::slog::Level::Debug, "dropped");
  utils::slog::LogTo(h, utils::slog::Level::Error, "网络连接失败，插件退出", "attempt", 3, "path", "/a b", "error",
                     base::Error("x"));
  ASSERT_EQ(sink->lines.size(), 1u);
  const std::string& line = sink->lines[0];
  // Guards the fixed indexes and the substr below, which would be out of range on a short line.
  ASSERT_GT(line.size(), 20u);
  // The text format writes its date with slashes, as in 2024/01/02 03:04:05. That is again 19
  // characters, so the level starts after the space at index 19.
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[7], '/');
  EXPECT_EQ(line[10], ' ');
  // A value containing a space is quoted, while simple values stay bare.
  EXPECT_EQ(line.substr(19), " ERROR 网络连接失败，插件退出 attempt=3 path=\"/a b\" error=x\n");
}

TEST(JsonHandler, ConcurrentRecordsStayWholeLines) {
  testsupport::TempDir dir;
  std::string path = dir.Path("out.log");
  // With O_APPEND each write goes to the current end of the file, so no write lands on top of an
  // earlier one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  utils::slog::JsonHandler h(std::make_shared<utils::slog::FdSink>(fd), utils::slog::Level::Info);
  constexpr int kThreads = 8, kRecords = 2000;
  // Makes every record more than 300 bytes long, so that a line written in pieces would have more
  // chance to be mixed with others.
  const std::string filler(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop variable t is captured by value because it changes while the threads run. The rest
    // is captured by reference and outlives the threads, which are joined in this function.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i)
        utils::slog::LogTo(h, utils::slog::Level::Info, "并发", "thread", t, "seq", i, "fill", filler);
    });
  }
  // All writers must be finished before the descriptor is closed and the file is read.
  for (auto& th : threads) th.join();
  ::close(fd);
  std::string content = dir.Read("out.log");
  // One set of sequence numbers per thread; a repeated number would not make its set grow.
  std::vector<std::set<int>> seen(kThreads);
  size_t start = 0, lines = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    // Also fails if the file ends in a partial line without its newline.
    ASSERT_NE(nl, std::string::npos);
    auto rec = nlohmann::json::parse(content.substr(start, nl - start));  // throws on a torn line
    seen[rec["thread"].get<int>()].insert(rec["seq"].get<int>());
    start = nl + 1;
    ++lines;
  }
  // 8 threads with 2000 records each give 16000 lines. Together with 2000 distinct numbers per
  // thread, this rules out both lost and duplicated records. Order between threads is not checked.
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kRecords));
  for (const auto& s : seen) EXPECT_EQ(s.size(), static_cast<size_t>(kRecords));
}

}  // namespace

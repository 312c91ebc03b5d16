// Verified download and replacement against a loopback server, with real files and real processes.
#include "utils/file/downloader.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "base/env.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/time.h"
#include "build_settings.h"
#include "support/child_process.h"
#include "support/fault_env.h"
#include "support/file_permissions.h"
#include "support/file_server.h"
#include "support/http_server.h"
#include "support/limits_env.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/file/verifier.h"

namespace {

using testsupport::ChildProcess;
using utils::file::Digest;
using namespace std::chrono_literals;

constexpr int kExitBySigterm = 128 + SIGTERM;

Digest Sha(const std::string& data) {
  Digest out(32);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string Hex(const std::string& data) { return utils::file::ToHex(Sha(data)); }

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string Slurp(const std::string& path) {
  auto r = base::ReadFile(path);
  return r ? *r : "<missing>";
}

// Names in `dir`, sorted, separated by blanks.
std::string Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

// A process-name unique to this test run, so that the terminate step never reaches anything else.
std::string UniqueName(const std::string& tag) {
  static int counter = 0;
  return "tv" + tag + std::to_string(::getpid() % 100000) + "_" + std::to_string(++counter);
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Starts a copy of sleep(1) saved at `path` (the copy is made unless it exists), so that the kernel's
// command name of the process is the file name of `path`, cut to 15 bytes.
std::unique_ptr<ChildProcess> StartProgramAt(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0) {
    std::filesystem::copy_file("/bin/sleep", path);
    ::chmod(path.c_str(), 0755);
  }
  auto child = std::make_unique<ChildProcess>(path, std::vector<std::string>{"60"});
  std::string comm = std::filesystem::path(path).filename().string().substr(0, 15);
  std::string commPath = "/proc/" + std::to_string(child->pid()) + "/comm";
  bool named = WaitFor([&] { return std::string(base::TrimSpace(Slurp(commPath))) == comm; });
  EXPECT_TRUE(named) << "process never showed the name " << comm;
  return child;
}

bool StillRunning(ChildProcess& p) { return !p.Wait(200ms).has_value(); }

unsigned CurrentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The real environment with its renames and flushes handed to the test where it sets a hook.
struct HookedEnv final : base::EnvWrapper {
  explicit HookedEnv(base::Env& target) : EnvWrapper(target) {}
  base::Status Rename(const std::string& from, const std::string& to) override {
    return rename ? rename(from, to) : target().Rename(from, to);
  }
  base::Status Sync(int fd, const std::string& path) override {
    return sync ? sync(fd, path) : target().Sync(fd, path);
  }
  base::Status SyncDir(const std::string& dir) override { return syncDir ? syncDir(dir) : target().SyncDir(dir); }

  std::function<base::Status(const std::string& from, const std::string& to)> rename;
  std::function<base::Status(int fd, const std::string& path)> sync;
  std::function<base::Status(const std::string& dir)> syncDir;
};

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.limits.stallSeconds = 1;  // a silent server is abandoned after one second
  }

  std::string Target(const std::string& name) const { return dir.Path(name); }
  std::string Staging(const std::string& name) const { return dir.Path("." + name + ".new"); }

  testsupport::TempDir dir;
  testsupport::FileServer server;
  testsupport::LogCapture logs;
  testsupport::LimitsEnv env_;  // the real environment, with a short stall bound
};

// ---- successful installs -------------------------------------------------------------------------

TEST_F(UpdateTest, FirstInstallStreamsBesideTheTargetAndSignalsNothing) {
  const std::string name = UniqueName("f");
  const std::string target = Target(name);
  testsupport::TempDir elsewhere;
  auto namesake = StartProgramAt(elsewhere.Path(name));  // same name as the target: must be left alone

  std::string body = RandomBytes(4 << 20, 7);
  std::string midwayListing;
  testsupport::FileServer::Reply reply;
  reply.body = body;
  reply.midwayAfter = 256 << 10;
  reply.midway = [&] {
    WaitFor([&] {
      struct stat st {};
      return ::stat(Staging(name).c_str(), &st) == 0 && st.st_size > 0;
    });
    midwayListing = Listing(dir.path());
  };
  server.Serve("/bin/app", reply);

  testing::internal::CaptureStdout();
  auto st = utils::file::Update(env_, server.Url("/bin/app"), target, Sha(body));
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().Text();

  // A cut at any moment leaves either no file under the app's name or the whole verified one.
  EXPECT_EQ(midwayListing, "." + name + ".new") << "the body grows beside the target, never under its name";
  EXPECT_EQ(Listing(dir.path()), name);
  EXPECT_TRUE(Slurp(target) == body);
  EXPECT_EQ(Mode(target), 0755u);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(StillRunning(*namesake));
  ASSERT_EQ(logs.WithMsg("文件写入且校验成功").size(), 1u);
  EXPECT_EQ(logs.WithMsg("文件写入且校验成功")[0]["target"], target);
  for (const char* msg : {"更新文件成功", "杀死进程成功", "已删除备份文件", "更新失败, 尝试回滚"}) {
    EXPECT_FALSE(logs.Has(msg)) << msg;
  }
}

TEST_F(UpdateTest, ReplacementSwapsInTheNewFileAndTerminatesTheProgram) {
  const std::string name = UniqueName("r");
  const std::string target = Target(name);
  auto running = StartProgramAt(target);  // the installed program itself is running
  const std::string old = Slurp(target);

  std::string body = RandomBytes(4 << 20, 8);
  std::string midwayListing, midwayTarget;
  testsupport::FileServer::Reply reply;
  reply.body = body;
  reply.midwayAfter = 256 << 10;
  reply.midway = [&] {
    WaitFor([&] {
      struct stat st {};
      return ::stat(Staging(name).c_str(), &st) == 0 && st.st_size > 0;
    });
    midwayListing = Listing(dir.path());
    midwayTarget = Slurp(target);
  };
  server.Serve("/bin/app", reply);

  std::string before = base::FormatLocal(base::SystemClock().Now(), "%Y%m%d%H%M%S");
  testing::internal::CaptureStdout();
  auto st = utils::file::Update(env_, server.Url("/bin/app"), target, Sha(body));
  std::string out = testing::internal::GetCapturedStdout();
  std::string after = base::FormatLocal(base::SystemClock().Now(), "%Y%m%d%H%M%S");
  ASSERT_TRUE(st) << st.error().Text();

  // During the transfer the old program stays in place; the new one grows beside it.
  EXPECT_EQ(midwayListing, "." + name + ".new " + name);
  EXPECT_TRUE(midwayTarget == old);
  // Afterwards only the target is left, with the new content and the staging file's bits.
  EXPECT_EQ(Listing(dir.path()), name);
  EXPECT_TRUE(Slurp(target) == body);
  EXPECT_EQ(Mode(target), 0755u & ~CurrentUmask());

  EXPECT_EQ(running->Wait(5s), kExitBySigterm);
  EXPECT_EQ(out, "找到进程 " + name + " (PID " + std::to_string(running->pid()) + ")，准备杀掉\n");

  auto removed = logs.WithMsg("已删除备份文件");
  ASSERT_EQ(removed.size(), 1u);
  std::string backup = removed[0]["backup"];
  EXPECT_TRUE(backup == target + "-t" + before || backup == target + "-t" + after) << backup;
  std::vector<std::string> order;
  for (const auto& r : logs.Records()) order.push_back(r["msg"]);
  std::erase_if(order, [](const std::string& m) { return m == "同步目录失败"; });
  EXPECT_EQ(order, (std::vector<std::string>{"已删除备份文件", "更新文件成功", "杀死进程成功"}));
  EXPECT_EQ(logs.WithMsg("更新文件成功")[0]["target"], target);
  EXPECT_EQ(logs.WithMsg("杀死进程成功")[0]["target"], name);
  EXPECT_EQ(logs.WithMsg("杀死进程成功")[0]["level"], "DEBUG");
}

TEST_F(UpdateTest, GzipRepliesAreHashedDecodedAndRedirectsFollowed) {
  std::string plain = std::string(300000, 'a') + "tail";
  server.ServeGzip("/real", plain);
  server.Redirect("/hop1", "/hop2");
  server.Redirect("/hop2", "/real");
  struct Case {
    std::string what;
    bool exists;
  };
  for (const auto& c : std::vector<Case>{{"first install", false}, {"replacement", true}}) {
    const std::string name = UniqueName("g");
    if (c.exists) dir.Write(name, "old");
    auto st = utils::file::Update(env_, server.Url("/hop1"), Target(name), Sha(plain));
    ASSERT_TRUE(st) << c.what << ": " << st.error().Text();
    EXPECT_TRUE(Slurp(Target(name)) == plain) << c.what;
    EXPECT_EQ(Listing(dir.path()).find(".new"), std::string::npos) << c.what;
  }
}

// ---- content that does not match ---------------------------------------------------------------

TEST_F(UpdateTest, ContentThatDoesNotMatchChangesNothing) {
  server.Serve("/wrong", "this is not the binary you want");
  server.ServeGzip("/gz", "decoded body");
  const std::string wanted = "the real binary";
  struct Case {
    std::string what, path;
    Digest expected;
    std::string gotHex;
  };
  std::vector<Case> cases = {
      {"wrong body", "/wrong", Sha(wanted), Hex("this is not the binary you want")},
      {"404 page", "/nothing-here", Sha(wanted), Hex(testsupport::kNotFoundPage)},
      {"gzip compared after decoding", "/gz", Sha(testsupport::Gzip("decoded body")), Hex("decoded body")},
      {"empty expected", "/wrong", Digest{}, Hex("this is not the binary you want")},
  };
  for (const auto& c : cases) {
    for (bool exists : {false, true}) {
      SCOPED_TRACE(c.what + (exists ? " (replacement)" : " (first install)"));
      logs.Clear();
      const std::string name = UniqueName("m");
      if (exists) dir.Write(name, "old content", 0700);
      std::string listing = Listing(dir.path());
      std::string wantHex = utils::file::ToHex(c.expected);

      auto st = utils::file::Update(env_, server.Url(c.path), Target(name), c.expected);
      ASSERT_FALSE(st);
      std::string text = st.error().Text();
      std::string prefix = exists ? "Updated file has wrong checksum. Expected: " + wantHex + ", got: "
                                  : "checksum mismatch: want=" + wantHex + " got=";
      ASSERT_TRUE(text.starts_with(prefix)) << text;
      std::string got = text.substr(prefix.size());
      EXPECT_EQ(got, c.gotHex);

      EXPECT_EQ(Listing(dir.path()), listing);
      if (exists) {
        EXPECT_EQ(Slurp(Target(name)), "old content");
        EXPECT_EQ(Mode(Target(name)), 0700u);
        ASSERT_EQ(logs.WithMsg("更新失败, 尝试回滚").size(), 1u);
        EXPECT_EQ(logs.WithMsg("更新失败, 尝试回滚")[0]["error"], text);
        EXPECT_EQ(logs.WithMsg("回滚成功")[0]["target"], Target(name));
      } else {
        EXPECT_FALSE(logs.Has("更新失败, 尝试回滚"));
      }
    }
  }
}

// ---- transfers that fail -------------------------------------------------------------------------

TEST_F(UpdateTest, FailedTransfersChangeNothing) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 100000\r\n\r\n";
  testsupport::RawReplyServer truncated(head + std::string(5000, 'x'), testsupport::RawReplyServer::Then::kClose);
  testsupport::RawReplyServer headersOnly(head, testsupport::RawReplyServer::Then::kClose);
  testsupport::RawReplyServer stalled(head + "x", testsupport::RawReplyServer::Then::kHold);
  std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort()) + "/app";

  struct Case {
    std::string what, url, errorPart;
    bool replyArrived;
  };
  for (const auto& c : std::vector<Case>{
           {"body cut short", truncated.Url("/app"), "partial file", true},
           {"connection closed after the headers", headersOnly.Url("/app"), "partial file", true},
           {"server stalls", stalled.Url("/app"), "Timeout", true},
           {"connection refused", refused, "Get \"" + refused + "\": Couldn't connect", false},
           {"empty url", "", "Get \"\": ", false},
       }) {
    for (bool exists : {false, true}) {
      SCOPED_TRACE(c.what + (exists ? " (replacement)" : " (first install)"));
      logs.Clear();
      const std::string name = UniqueName("t");
      if (exists) dir.Write(name, "old content");
      std::string listing = Listing(dir.path());

      auto st = utils::file::Update(env_, c.url, Target(name), Sha(std::string(100000, 'x')));
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find(c.errorPart), std::string::npos) << st.error().Text();
      EXPECT_EQ(Listing(dir.path()), listing);
      if (exists) {
        EXPECT_EQ(Slurp(Target(name)), "old content");
      }
      // A reply that arrived makes it a failed replacement (logged); a failed request touches nothing.
      EXPECT_EQ(logs.Has("更新失败, 尝试回滚"), exists && c.replyArrived);
    }
  }
}

// A download that trickles too slowly to ever finish is abandoned once the grace period has passed
// with the average rate below the minimum, and leaves nothing behind.
TEST_F(UpdateTest, DownloadsBelowTheMinimumAverageRateAreAbandoned) {
  env_.limits.rateGrace = std::chrono::seconds(1);
  env_.limits.downloadMinAverage = 1024;
  testsupport::LoopbackServer srv;
  srv.server().Get("/slow", [&srv](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&srv](size_t, httplib::DataSink& sink) {
      if (srv.WaitForStop(std::chrono::milliseconds(200))) return false;
      return sink.write("x", 1);
    });
  });
  ASSERT_TRUE(srv.Start());
  auto start = std::chrono::steady_clock::now();
  auto st = utils::file::Update(env_, srv.Url("/slow"), Target("slow"), Sha("whatever"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("平均下载速度低于 1024 字节/秒"), std::string::npos) << st.error().Text();
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_FALSE(std::filesystem::exists(Target("slow")));
}

// ---- bounds on the bytes a download writes --------------------------------------------------------

// A server that answered without a length and never stopped used to fill the disk until the two-hour
// bound ended the transfer. Each case stops early, leaves no staging file and keeps the old target.
TEST_F(UpdateTest, DownloadsStopAtTheirSizeTheBoundAndTheFreeSpaceReserve) {
  constexpr size_t kPiece = 64 * 1024;
  constexpr size_t kServerGivesUpAfter = size_t{256} << 20;  // an agent that never stops fails here
  const std::string piece(kPiece, 'z');
  // Bytes sent per request, by its "n" parameter: a handler may still be finishing its last piece
  // when the next case begins.
  std::array<std::atomic<size_t>, 64> sent{};
  testsupport::LoopbackServer srv;
  // Endless bodies: chunked, and (no length, no chunks) delimited by the connection's end.
  auto endless = [&](const httplib::Request& req) {
    std::atomic<size_t>& count = sent.at(std::stoul(req.get_param_value("n")));
    return [&count, &piece](size_t, httplib::DataSink& sink) {
      if (count >= kServerGivesUpAfter) return false;
      count += kPiece;
      return sink.write(piece.data(), piece.size());
    };
  };
  srv.server().Get("/chunked", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", endless(req));
  });
  srv.server().Get("/unframed", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content_provider("application/octet-stream", endless(req));
  });
  const std::string twoThousand(2000, 'k');
  srv.server().Get("/2000", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(twoThousand, "application/octet-stream");
  });
  ASSERT_TRUE(srv.Start());

  constexpr std::int64_t kUnbounded = std::int64_t{1} << 50;
  struct Case {
    std::string what, path;
    std::optional<std::int64_t> size;
    std::int64_t max, reserve;
    std::string errorPart;
    size_t maxSent;  // what the server may have sent before the agent stopped it
  };
  const std::vector<Case> cases = {
      {"no length, no size: the build's bound", "/chunked", std::nullopt, 1 << 20, 0, "下载内容超过上限 1048576 字节",
       16 << 20},
      {"unframed, no size: the build's bound", "/unframed", std::nullopt, 1 << 20, 0, "下载内容超过上限 1048576 字节",
       16 << 20},
      {"no length: the entry's size", "/chunked", 1000, kUnbounded, 0, "下载内容超过清单声明的大小 1000 字节",
       16 << 20},
      {"unframed: the entry's size", "/unframed", 1000, kUnbounded, 0, "下载内容超过清单声明的大小 1000 字节",
       16 << 20},
      {"announced length other than the size", "/2000", 1000, kUnbounded, 0,
       "服务器声明的长度 2000 字节与清单声明的大小 1000 字节不符", 0},
      {"announced length other than the size, larger", "/2000", 3000, kUnbounded, 0,
       "服务器声明的长度 2000 字节与清单声明的大小 3000 字节不符", 0},
      {"announced length beyond the bound", "/2000", std::nullopt, 1999, 0,
       "服务器声明的长度 2000 字节超过下载上限 1999 字节", 0},
      {"announced length, reserve larger than the disk", "/2000", std::nullopt, kUnbounded, kUnbounded,
       "磁盘剩余空间不足", 0},
      {"no length, reserve larger than the disk", "/chunked", std::nullopt, kUnbounded, kUnbounded, "磁盘剩余空间不足",
       16 << 20},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    for (bool exists : {false, true}) {
      ++n;
      SCOPED_TRACE(c.what + (exists ? " (replacement)" : " (first install)"));
      env_.limits.maxDownloadBytes = c.max;
      env_.limits.freeSpaceReserveBytes = c.reserve;
      const std::string name = UniqueName("b");
      if (exists) dir.Write(name, "old content");
      const std::string listing = Listing(dir.path());
      const auto start = std::chrono::steady_clock::now();
      auto st =
          utils::file::Update(env_, srv.Url(c.path + "?n=" + std::to_string(n)), Target(name), Sha("whatever"), c.size);
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find(c.errorPart), std::string::npos) << st.error().Text();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
      EXPECT_LE(sent.at(n).load(), c.maxSent);
      EXPECT_EQ(Listing(dir.path()), listing) << "a staging file or backup was left";
      if (exists) {
        EXPECT_EQ(Slurp(Target(name)), "old content");
      }
    }
  }

  // Within its bounds the same download goes through: a size equal to the announced length, and a
  // bound and reserve the download leaves room for.
  env_.limits.maxDownloadBytes = 2000;
  env_.limits.freeSpaceReserveBytes = 1 << 20;
  for (std::optional<std::int64_t> size : {std::optional<std::int64_t>(2000), std::optional<std::int64_t>()}) {
    const std::string name = UniqueName("b");
    ASSERT_TRUE(utils::file::Update(env_, srv.Url("/2000"), Target(name), Sha(twoThousand), size));
    EXPECT_EQ(Slurp(Target(name)), twoThousand);
  }
}

TEST_F(UpdateTest, BadTargetsFailAndKeepWhatIsThere) {
  server.Serve("/app", "new program");
  dir.Write("adir/inside", "keep me");
  dir.Write("ro/app", "old content");
  ASSERT_EQ(::chmod(dir.Path("ro").c_str(), 0555), 0);

  struct Case {
    std::string what, target;
    int wantErrno;
  };
  for (const auto& c : std::vector<Case>{{"target is a directory", dir.Path("adir"), EISDIR},
                                         {"unwritable directory, first install", dir.Path("ro/new"), EACCES},
                                         {"unwritable directory, replacement", dir.Path("ro/app"), EACCES}}) {
    SCOPED_TRACE(c.what);
    std::string listing = Listing(dir.path()) + "|" + Listing(dir.Path("ro")) + "|" + Listing(dir.Path("adir"));
    base::Status st = [&] {
      testsupport::PermissionsEnforced enforced;
      return utils::file::Update(env_, server.Url("/app"), c.target, Sha("new program"));
    }();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Errno(), c.wantErrno) << st.error().Text();
    EXPECT_EQ(Listing(dir.path()) + "|" + Listing(dir.Path("ro")) + "|" + Listing(dir.Path("adir")), listing);
  }
  EXPECT_EQ(Slurp(dir.Path("adir/inside")), "keep me");
  EXPECT_EQ(Slurp(dir.Path("ro/app")), "old content");
}

TEST_F(UpdateTest, ALinkAtTheStagingNameIsReplacedNotFollowed) {
  testsupport::TempDir outside;
  outside.Write("victim", "keep me");
  server.Serve("/app", "new program");
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "replacement" : "first install");
    const std::string name = UniqueName("l");
    if (exists) dir.Write(name, "old");
    ASSERT_EQ(::symlink(outside.Path("victim").c_str(), Staging(name).c_str()), 0);
    ASSERT_TRUE(utils::file::Update(env_, server.Url("/app"), Target(name), Sha("new program")));
    EXPECT_EQ(Slurp(Target(name)), "new program");
    EXPECT_EQ(outside.Read("victim"), "keep me");
  }
}

// ---- failures of the swap ----------------------------------------------------------------------

TEST_F(UpdateTest, FailedRenamesRollBack) {
  const std::string body = "new program";
  server.Serve("/app", body);
  const std::regex backupName(".*-t[0-9]{14}");

  struct Case {
    std::string what;
    std::vector<std::string> failing;  // "target", "staging", "backup": renames whose source this is
    bool targetRestored;
  };
  for (const auto& c : std::vector<Case>{{"target cannot be moved aside", {"target"}, true},
                                         {"staging file cannot take the target's name", {"staging"}, true},
                                         {"the way back fails as well", {"staging", "backup"}, false}}) {
    SCOPED_TRACE(c.what);
    logs.Clear();
    const std::string name = UniqueName("x");
    const std::string target = Target(name);
    auto running = StartProgramAt(target);
    const std::string old = Slurp(target);

    std::vector<std::string> attempted;
    std::string firstError;
    HookedEnv seams(env_);
    seams.rename = [&](const std::string& from, const std::string& to) -> base::Status {
      std::string role = from == target ? "target" : from == Staging(name) ? "staging" : "backup";
      attempted.push_back(role);
      if (std::ranges::find(c.failing, role) == c.failing.end()) {
        if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(base::Error::FromErrno(errno, "rename"));
        return {};
      }
      int err = role == "backup" ? EROFS : EIO;
      auto e = base::Error::FromErrno(err, "rename " + from + " " + to);
      if (firstError.empty()) firstError = e.Text();
      return base::Fail(e);
    };

    testing::internal::CaptureStdout();
    auto st = utils::file::Update(seams, server.Url("/app"), target, Sha(body));
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), firstError);

    // The new content always stays in the staging file; nothing was signalled.
    EXPECT_EQ(Slurp(Staging(name)), body);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(StillRunning(*running));
    std::vector<std::string> backups;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      std::string p = e.path().string();
      if (p.starts_with(target + "-t")) backups.push_back(p);
    }
    ASSERT_EQ(logs.WithMsg("更新失败, 尝试回滚").size(), 1u);
    EXPECT_EQ(logs.WithMsg("更新失败, 尝试回滚")[0]["error"], firstError);
    EXPECT_EQ(logs.WithMsg("更新失败, 尝试回滚")[0]["level"], "ERROR");
    if (c.targetRestored) {
      EXPECT_TRUE(Slurp(target) == old);
      EXPECT_TRUE(backups.empty());
      EXPECT_EQ(logs.WithMsg("回滚成功")[0]["target"], target);
      EXPECT_FALSE(logs.Has("回滚失败"));
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));
      ASSERT_EQ(backups.size(), 1u);
      EXPECT_TRUE(std::regex_match(backups[0], backupName)) << backups[0];
      EXPECT_TRUE(Slurp(backups[0]) == old);
      auto failed = logs.WithMsg("回滚失败");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0]["rollback_error"], "rename " + backups[0] + " " + target + ": Read-only file system");
      EXPECT_FALSE(logs.Has("回滚成功"));
      EXPECT_EQ(st.error().Errno(), EROFS);  // both errors are carried; the second is the cause
    }
  }
}

// ---- durability -----------------------------------------------------------------------------------

TEST_F(UpdateTest, ContentIsFlushedBeforeItTakesTheTargetsName) {
  const std::string body = "new program";
  server.Serve("/app", body);

  struct Case {
    std::string what;
    bool exists;
    std::string failing;
  };  // failing: "", "file", "dir"
  for (const auto& c : std::vector<Case>{{"first install", false, ""},
                                         {"replacement", true, ""},
                                         {"first install, file flush fails", false, "file"},
                                         {"replacement, file flush fails", true, "file"},
                                         {"first install, directory flush fails", false, "dir"},
                                         {"replacement, directory flush fails", true, "dir"}}) {
    SCOPED_TRACE(c.what);
    logs.Clear();
    const std::string name = UniqueName("d");
    const std::string target = Target(name);
    if (c.exists) dir.Write(name, "old content");

    std::vector<std::string> events;
    HookedEnv seams(env_);
    seams.rename = [&](const std::string& from, const std::string& to) -> base::Status {
      events.push_back("rename " + from + " " + to);
      if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(base::Error::FromErrno(errno, "rename"));
      return {};
    };
    seams.sync = [&](int fd, const std::string& path) -> base::Status {
      events.push_back("sync " + path);
      if (c.failing == "file") return base::Fail(base::Error::FromErrno(EIO, "sync " + path));
      return base::DefaultEnv().Sync(fd, path);
    };
    seams.syncDir = [&](const std::string& path) -> base::Status {
      events.push_back("sync " + path);
      if (c.failing == "dir") return base::Fail(base::Error::FromErrno(EIO, "sync " + path));
      return base::DefaultEnv().SyncDir(path);
    };
    auto st = utils::file::Update(seams, server.Url("/app"), target, Sha(body));

    std::string backup = events.size() > 1 && events[1].starts_with("rename ")
                             ? events[1].substr(events[1].rfind(' ') + 1)
                             : "<no backup>";
    std::vector<std::string> want = {"sync " + Staging(name)};
    if (c.failing != "file") {
      if (c.exists) want.push_back("rename " + target + " " + backup);
      want.push_back("rename " + Staging(name) + " " + target);
      want.push_back("sync " + dir.path());
    }
    EXPECT_EQ(events, want);

    if (c.failing == "file") {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "sync " + Staging(name) + ": Input/output error");
      EXPECT_EQ(Slurp(target), c.exists ? "old content" : "<missing>");
      EXPECT_FALSE(std::filesystem::exists(Staging(name)));
      EXPECT_EQ(logs.Has("更新失败, 尝试回滚"), c.exists);
    } else {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(Slurp(target), body);
      // A directory that cannot be flushed is reported, but the verified file stays installed.
      EXPECT_EQ(logs.Has("同步目录失败"), c.failing == "dir");
    }
  }
}

// ---- what a crash leaves -----------------------------------------------------------------------

// The process that dies between the renames is this test program started afresh to run only
// DiesBetweenTheRenames below, not a fork that goes on running the test: a fork of this program
// (the file server's threads run) can inherit a lock another thread held at that moment, in the
// sanitizers' allocators for instance, and would then hang instead of dying where it should.
constexpr const char* kCrashUrl = "TOVRA_TEST_CRASH_URL";
constexpr const char* kCrashTarget = "TOVRA_TEST_CRASH_TARGET";
constexpr const char* kCrashBody = "TOVRA_TEST_CRASH_BODY";  // what the download must hash to
constexpr const char* kCrashStaging = "TOVRA_TEST_CRASH_STAGING";

// Not a test of its own: the process ACrashBetweenTheRenamesIsRepairedAfterwards starts.
TEST(UpdateCrash, DISABLED_DiesBetweenTheRenames) {
  const char* url = std::getenv(kCrashUrl);
  const char* target = std::getenv(kCrashTarget);
  const char* body = std::getenv(kCrashBody);
  const char* staging = std::getenv(kCrashStaging);
  if (!url || !target || !body || !staging) GTEST_SKIP() << "started by ACrashBetweenTheRenamesIsRepairedAfterwards";
  HookedEnv seams(base::DefaultEnv());
  seams.rename = [&](const std::string& from, const std::string& to) -> base::Status {
    if (from == staging) ::raise(SIGKILL);
    if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(base::Error::FromErrno(errno, "rename"));
    return {};
  };
  (void)utils::file::Update(seams, url, target, Sha(body));
  ::_exit(0);
}

TEST_F(UpdateTest, ACrashBetweenTheRenamesIsRepairedAfterwards) {
  const std::string name = UniqueName("c");
  const std::string target = Target(name);
  dir.Write(name, "old program", 0755);
  server.Serve("/app", "new program");

  // A real crash: a process of its own dies by SIGKILL right after the target was moved aside.
  ChildProcess crash(std::filesystem::read_symlink("/proc/self/exe").string(),
                     {"--gtest_also_run_disabled_tests", "--gtest_filter=UpdateCrash.DISABLED_DiesBetweenTheRenames"},
                     {.env = {{kCrashUrl, server.Url("/app")},
                              {kCrashTarget, target},
                              {kCrashBody, "new program"},
                              {kCrashStaging, Staging(name)}}});
  ASSERT_EQ(crash.Wait(60s), 128 + SIGKILL) << crash.Stdout() << crash.Stderr();
  ASSERT_FALSE(std::filesystem::exists(target));
  const std::regex backupName(std::regex_replace(name, std::regex("[.]"), "\\.") + "-t[0-9]{14}");
  std::vector<std::string> backups;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (std::regex_match(e.path().filename().string(), backupName)) backups.push_back(e.path().string());
  ASSERT_EQ(backups.size(), 1u) << Listing(dir.path());
  EXPECT_EQ(Slurp(Staging(name)), "new program");

  utils::file::RepairInterrupted(base::DefaultEnv(), target);
  EXPECT_EQ(Slurp(target), "old program");
  EXPECT_EQ(Listing(dir.path()), name);
  ASSERT_EQ(logs.WithMsg("已恢复中断替换前的应用文件").size(), 1u);
  EXPECT_EQ(logs.WithMsg("已恢复中断替换前的应用文件")[0]["backup"], backups[0]);
  EXPECT_EQ(logs.WithMsg("已删除残留的安装文件").size(), 1u);

  // And the next update goes through as usual.
  ASSERT_TRUE(utils::file::Update(env_, server.Url("/app"), target, Sha("new program")));
  EXPECT_EQ(Slurp(target), "new program");
}

TEST_F(UpdateTest, RepairRestoresTheNewestBackupAndClearsLeftovers) {
  struct Case {
    std::string what;
    std::vector<std::string> files;  // name suffixes present before: "" target, "-t..." backups, "staging"
    std::string wantTarget;          // content afterwards, "<missing>" when none
  };
  for (const auto& c : std::vector<Case>{{"target missing: newest backup back",
                                          {"-t20250101000000", "-t20250301000000", "staging"},
                                          "-t20250301000000"},
                                         {"target whole: leftovers go", {"", "-t20250301000000", "staging"}, ""},
                                         {"only a cut first install", {"staging"}, "<missing>"},
                                         {"nothing to do", {""}, ""}}) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName("p");
    for (const std::string& f : c.files) dir.Write(f == "staging" ? "." + name + ".new" : name + f, "content" + f);
    // Names that only look alike belong to other apps and stay.
    dir.Write(name + "-t2025", "other");
    dir.Write(name + "x-t20250301000000", "other");
    utils::file::RepairInterrupted(base::DefaultEnv(), Target(name));
    EXPECT_EQ(Slurp(Target(name)), c.wantTarget == "<missing>" ? c.wantTarget : "content" + c.wantTarget);
    std::string want = name + "-t2025 " + name + "x-t20250301000000";
    if (c.wantTarget != "<missing>") want = name + " " + want;
    EXPECT_EQ(Listing(dir.path()), want);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
  }
}

// ---- the terminate step ------------------------------------------------------------------------

TEST_F(UpdateTest, TheTerminateStepSignalsOnlyProcessesOfTheReplacedFile) {
  // A name longer than the kernel keeps, and a script run by its interpreter: both are still known
  // by the file they run. Namesakes started from another directory, and a program that merely has
  // the target's path among its arguments, are left alone.
  const std::string program = "tvlongname" + std::to_string(::getpid() % 100000) + "_abcdefgh";
  ASSERT_GT(program.size(), 15u);
  const std::string script = UniqueName("s");
  testsupport::TempDir elsewhere;
  auto runningProgram = StartProgramAt(Target(program));
  auto namesakeProgram = StartProgramAt(elsewhere.Path(program));
  // The scripts wait in the shell itself, opening a pipe nobody writes to: a loop of sleeps would
  // fork, and the fork runs the script too until it executes sleep (under an emulator for a while).
  const std::string fifo = dir.Path(script + ".fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  dir.Write(script, "#!/bin/sh\nread x < " + fifo + "\n", 0755);
  elsewhere.Write(script, "#!/bin/sh\nread x < " + fifo + "\n", 0755);
  auto runningScript = StartProgramAt(Target(script));
  auto namesakeScript = StartProgramAt(elsewhere.Path(script));
  ChildProcess mentions("/bin/sh", {"-c", "sleep 60", Target(script)});
  server.Serve("/app", "new program");

  for (const std::string& name : {program, script}) {
    testing::internal::CaptureStdout();
    auto st = utils::file::Update(env_, server.Url("/app"), Target(name), Sha("new program"));
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(st) << st.error().Text();
    pid_t pid = name == program ? runningProgram->pid() : runningScript->pid();
    EXPECT_EQ(out, "找到进程 " + name + " (PID " + std::to_string(pid) + ")，准备杀掉\n");
  }
  EXPECT_EQ(runningProgram->Wait(5s), kExitBySigterm);
  EXPECT_EQ(runningScript->Wait(5s), kExitBySigterm);
  EXPECT_TRUE(StillRunning(*namesakeProgram));
  EXPECT_TRUE(StillRunning(*namesakeScript));
  EXPECT_TRUE(StillRunning(mentions));
}

TEST(KillProcessByName, SignalsEveryExactMatchInListingOrder) {
  testsupport::TempDir a, b;
  const std::string name = UniqueName("k");
  auto first = StartProgramAt(a.Path(name));
  auto second = StartProgramAt(b.Path(name));
  auto longer = StartProgramAt(a.Path(name + "x"));
  std::string upper = name;
  std::ranges::transform(upper, upper.begin(), ::toupper);
  auto otherCase = StartProgramAt(b.Path(upper));

  testing::internal::CaptureStdout();
  utils::file::KillProcessByName(base::DefaultEnv(), name);
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(first->Wait(5s), kExitBySigterm);
  EXPECT_EQ(second->Wait(5s), kExitBySigterm);
  EXPECT_TRUE(StillRunning(*longer));
  EXPECT_TRUE(StillRunning(*otherCase));
  std::vector<std::string> pids{std::to_string(first->pid()), std::to_string(second->pid())};
  std::ranges::sort(pids);  // /proc is walked in ascending order of the names
  EXPECT_EQ(out, "找到进程 " + name + " (PID " + pids[0] + ")，准备杀掉\n" + "找到进程 " + name + " (PID " + pids[1] +
                     ")，准备杀掉\n");
}

// What the terminate step could not do is said on standard output, and nothing is signalled.
TEST(KillProcessByName, ReportsATableItCannotReadAndASignalRefused) {
  using Op = testsupport::FaultEnv::Op;
  testsupport::TempDir dir;
  const std::string name = UniqueName("k");
  auto running = StartProgramAt(dir.Path(name));
  const std::string pid = std::to_string(running->pid());
  struct Case {
    Op op;
    int err;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{
           {Op::kProcesses, EACCES, "无法读取 /proc: open /proc: Permission denied\n"},
           {Op::kSignal, EPERM,
            "找到进程 " + name + " (PID " + pid + ")，准备杀掉\n杀死进程失败: Operation not permitted\n"}}) {
    testsupport::FaultEnv env;
    env.FailNth(c.op, 1, c.err);
    testing::internal::CaptureStdout();
    utils::file::KillProcessByName(env, name);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << testsupport::FaultEnv::Name(c.op);
    EXPECT_TRUE(StillRunning(*running)) << testsupport::FaultEnv::Name(c.op);
  }
}

}  // namespace

// ---- links that break mid-transfer ---------------------------------------------------------------

// The offsets of the continuation records, in order.
std::vector<long long> ContinuedAt(const testsupport::LogCapture& logs, const std::string& msg) {
  std::vector<long long> out;
  for (const auto& r : logs.WithMsg(msg)) out.push_back(r["offset"].get<long long>());
  return out;
}

// A link that breaks every 8 MiB: each continuation picks up where the last one broke, so the file
// installs in one call with hardly more than its size on the wire.
TEST_F(UpdateTest, ALinkThatKeepsBreakingContinuesWhereItBroke) {
  constexpr size_t kMiB = 1 << 20;
  const std::string body = RandomBytes(64 * kMiB, 17);
  testsupport::BreakingFileServer srv({body, "\"v1\"", ""});
  srv.BreakEvery(8 * kMiB);
  // Nothing here stalls: the fixture's one-second stall bound would count a write held up by a
  // busy disk on a loaded machine (128 MiB go through the page cache) as a stalled server.
  env_.limits.stallSeconds = 30;
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "replacement" : "first install");
    logs.Clear();
    const size_t sentBefore = srv.BytesSent();
    const int continuationsBefore = srv.Continuations();
    const std::string name = UniqueName("big");
    if (exists) dir.Write(name, "old content");

    auto st = utils::file::Update(env_, srv.Url("/big"), Target(name), Sha(body));
    ASSERT_TRUE(st) << st.error().Text() << "\n" << testing::PrintToString(logs.Lines());
    EXPECT_TRUE(Slurp(Target(name)) == body);
    EXPECT_EQ(Listing(dir.path()).find(".new"), std::string::npos) << Listing(dir.path());
    EXPECT_LE(srv.BytesSent() - sentBefore, body.size() * 11 / 10);
    EXPECT_EQ(srv.Continuations() - continuationsBefore, 7);
    std::vector<long long> want;
    for (long long at = 8 * kMiB; at < static_cast<long long>(body.size()); at += 8 * kMiB) want.push_back(at);
    EXPECT_EQ(ContinuedAt(logs, "下载中断, 从断点继续"), want);
  }
}

// Breaks at random offsets, with a date as the only validator.
TEST_F(UpdateTest, BreaksAtRandomOffsetsContinueOnTheDate) {
  const std::string body = RandomBytes(3 << 20, 5);
  std::mt19937 gen(1234);
  std::vector<size_t> offsets;
  for (int i = 0; i < 5; ++i) offsets.push_back(std::uniform_int_distribution<size_t>(1, body.size() - 1)(gen));
  std::ranges::sort(offsets);
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  testsupport::BreakingFileServer srv({body, "", "Tue, 15 Dec 2026 10:00:00 GMT"});
  srv.BreakAt(offsets);

  ASSERT_TRUE(utils::file::Update(env_, srv.Url("/app"), Target("app"), Sha(body)));
  EXPECT_TRUE(Slurp(Target("app")) == body);
  EXPECT_EQ(srv.Continuations(), static_cast<int>(offsets.size()));
  std::vector<long long> want(offsets.begin(), offsets.end());
  EXPECT_EQ(ContinuedAt(logs, "下载中断, 从断点继续"), want);
}

// Whenever the server cannot continue the same content, the staging file and its hash start over
// with the whole file; the checksum still decides.
TEST_F(UpdateTest, ContentThatCannotBeContinuedIsFetchedWhole) {
  const std::string v1 = RandomBytes(1 << 20, 1);
  const std::string v2 = RandomBytes((1 << 20) + 333, 2);
  struct Case {
    std::string what;
    testsupport::BreakingFileServer::Content first;
    std::function<void(testsupport::BreakingFileServer&)> setUp;
    std::string installed;
    std::string record;  // the debug record of the continuation
    bool restartRecord;  // a range request was answered with the whole file
  };
  for (const auto& c : std::vector<Case>{
           {"server ignores ranges",
            {v1, "\"e1\"", ""},
            [](auto& s) { s.HonourRanges(false); },
            v1,
            "下载中断, 从断点继续",
            true},
           {"file changed after the break",
            {v1, "\"e1\"", ""},
            [&](auto& s) {
              s.ChangeAfterBreak({v2, "\"e2\"", ""});
            },
            v2,
            "下载中断, 从断点继续",
            true},
           {"weak entity tag, no date", {v1, "W/\"e1\"", ""}, [](auto&) {}, v1, "下载中断, 重新下载", false},
           {"no validator", {v1, "", ""}, [](auto&) {}, v1, "下载中断, 重新下载", false},
       }) {
    SCOPED_TRACE(c.what);
    logs.Clear();
    testsupport::BreakingFileServer srv(c.first);
    srv.BreakAt({400000});
    c.setUp(srv);
    const std::string name = UniqueName("w");
    ASSERT_TRUE(utils::file::Update(env_, srv.Url("/app"), Target(name), Sha(c.installed)));
    EXPECT_TRUE(Slurp(Target(name)) == c.installed);
    EXPECT_EQ(srv.Requests(), 2);
    EXPECT_EQ(srv.Continuations(), 0);
    EXPECT_EQ(logs.WithMsg(c.record).size(), 1u);
    EXPECT_EQ(logs.Has("服务器未续传, 重新下载"), c.restartRecord);
  }
}

// A continuation that brings wrong bytes fails the checksum like any other wrong content, and a link
// that breaks more often than the continuations allow fails with the break; neither leaves anything.
TEST_F(UpdateTest, FailedContinuationsChangeNothing) {
  const std::string body = RandomBytes(1 << 20, 9);
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "replacement" : "first install");
    {
      testsupport::BreakingFileServer srv({body, "\"e\"", ""});
      srv.BreakAt({300000});
      srv.CorruptContinuations();
      const std::string name = UniqueName("c");
      if (exists) dir.Write(name, "old content");
      const std::string listing = Listing(dir.path());
      auto st = utils::file::Update(env_, srv.Url("/app"), Target(name), Sha(body));
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find(exists ? "Updated file has wrong checksum" : "checksum mismatch"),
                std::string::npos)
          << st.error().Text();
      EXPECT_EQ(srv.Continuations(), 1);
      EXPECT_EQ(Listing(dir.path()), listing);
    }
    {
      testsupport::BreakingFileServer srv({body, "\"e\"", ""});
      srv.BreakEvery(10000);
      const std::string name = UniqueName("b");
      if (exists) dir.Write(name, "old content");
      const std::string listing = Listing(dir.path());
      auto st = utils::file::Update(env_, srv.Url("/app"), Target(name), Sha(body));
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find("read response body: Transferred a partial file"), std::string::npos)
          << st.error().Text();
      EXPECT_EQ(srv.Requests(), 1 + build_settings::kDownloadContinuations);
      EXPECT_EQ(Listing(dir.path()), listing);
      if (exists) {
        EXPECT_EQ(Slurp(Target(name)), "old content");
      }
    }
  }
}

// The configuration record: legacy directories and the guarded device id.
#include "config/flags.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Exercises the default directories, the device id shared between threads, and the id file.
// Defaults are filled in place through two strings, and the id is rewritten by one thread while
// another reads it. The file cases put an entry named "id" into a fresh temporary directory, then
// check both what ReadIDFile returns and what it logged.
TEST(LegacyDefaults, OnlyEmptyValuesChange) {
  struct Case {
    std::string d, w;
    bool android;
    std::string wantD, wantW;
  };
  for (const auto& c : std::vector<Case>{{"", "", false, "/opt", "/usr/local/QorDevice"},
                                         {"", "", true, "/zcache", "/data/QorDevice"},
                                         {"/c", "", false, "/c", "/usr/local/QorDevice"},
                                         {"", "/w", true, "/zcache", "/w"},
                                         {"/c", "/w", false, "/c", "/w"}}) {
    // ApplyLegacyDefaults writes into its arguments, so it gets copies of the const case.
    std::string d = c.d, w = c.w;
    config::ApplyLegacyDefaults(d, w, c.android);
    EXPECT_EQ(d, c.wantD);
    EXPECT_EQ(w, c.wantW);
  }
}

TEST(DeviceID, ConcurrentReadersNeverSeeATornValue) {
  config::TsFlag f;
  // The two values differ at each position, so a mixture of them equals neither.
  const std::string a(4096, 'a'), b(4096, 'b');
  // Set before the threads start: the reader counts anything but a or b as torn, including an
  // initial value.
  f.SetDeviceID(a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) f.SetDeviceID(i % 2 ? a : b);
    // Ends the reader's loop; without it reader.join() would not return.
    stop = true;
  });
  std::thread reader([&] {
    while (!stop) {
      std::string v = f.DeviceID();
      if (v != a && v != b) ++torn;
    }
  });
  writer.join();
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(DeviceIDFile, HostileFilesCountAsUnreadableAndSayWhy) {
  // Each of these once hung start-up, exhausted memory or put a broken id into every request.
  struct Case {
    std::string what;
    std::function<void(const testsupport::TempDir& ws)> make;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const auto& ws) { ASSERT_EQ(::mkfifo(ws.Path("id").c_str(), 0644), 0); }},
      {"a link to /dev/zero", [](const auto& ws) { ASSERT_EQ(::symlink("/dev/zero", ws.Path("id").c_str()), 0); }},
      {"a directory", [](const auto& ws) { ASSERT_EQ(::mkdir(ws.Path("id").c_str(), 0755), 0); }},
      {"2 MB", [](const auto& ws) { ws.Write("id", std::string(2 << 20, 'a')); }},
      {"a NUL byte", [](const auto& ws) { ws.Write("id", std::string("abc\0def", 7)); }},
      {"a control character", [](const auto& ws) { ws.Write("id", "abc\x1b[2Jdef\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir ws;
    // A failed ASSERT inside make leaves only that lambda, and the checks below still run.
    c.make(ws);
    // Capturing starts after the entry is made, so the records come from the read alone.
    testsupport::LogCapture logs;
    EXPECT_EQ(config::ReadIDFile(ws.path()), std::nullopt);
    auto warned = logs.WithMsg("设备ID文件不可用");
    // Stops here on a wrong count, before warned[0] is indexed.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["path"], ws.Path("id"));
    EXPECT_FALSE(warned[0]["error"].get<std::string>().empty());
  }
  // A plain id at the bound is read; a missing file is not worth a record.
  testsupport::TempDir ws;
  std::string atBound(1, ' ');  // appended, not " " + id: g++ 12 misreads the latter (GCC bug 105329)
  // One space, kIDFileMaxBytes - 2 letters and a newline add up to exactly kIDFileMaxBytes; the
  // expected id has lost both the space and the newline.
  atBound += std::string(config::kIDFileMaxBytes - 2, 'i') + "\n";
  ws.Write("id", atBound);
  testsupport::LogCapture logs;
  EXPECT_EQ(config::ReadIDFile(ws.path()), std::string(config::kIDFileMaxBytes - 2, 'i'));
  ::unlink(ws.Path("id").c_str());
  EXPECT_EQ(config::ReadIDFile(ws.path()), std::nullopt);
  // One capture spans both reads, so the plain file must leave no record either.
  EXPECT_TRUE(logs.Records().empty());
}

}  // namespace

// The download rate cap: a real transfer from a loopback server, paced by libcurl, and the refusal
// of a cap that no download could live with.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/sha256.h"
#include "support/child_process.h"
#include "support/file_server.h"
#include "support/limits_env.h"
#include "support/temp_dir.h"
#include "utils/file/downloader.h"

namespace {

TEST(RateCap, ATenSecondTransferAveragesWithinTenPercentOfTheCap) {
  constexpr std::int64_t kCap = 256 * 1024;
  // Ten seconds' worth of data at the cap, 2621440 bytes, long enough that a burst at the start
  // weighs little in the average.
  const std::string body(static_cast<size_t>(kCap * 10), 'r');
  testsupport::FileServer server;
  server.Serve("/big", body);
  testsupport::TempDir dir;
  testsupport::LimitsEnv env;
  env.limits.maxDownloadRate = kCap;
  // The expected digest is computed from the served body, so the download passes its checksum and
  // only the pacing is under test.
  auto h = base::Sha256::New();
  h->Update(std::span<const char>(body.data(), body.size()));

  // The steady clock is not moved by changes of the system time, which would distort the measured
  // rate.
  const auto start = std::chrono::steady_clock::now();
  auto got = utils::file::UpdateFrom(env, server.Url("/big"), dir.path() + "/app", h->Sum(), std::nullopt, {}, {});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const double rate = static_cast<double>(got->bytes) / seconds;
  // The accepted range is about 235930 to 288358 bytes per second, so the transfer must take
  // roughly 9.1 to 11.1 seconds.
  EXPECT_LE(rate, kCap * 1.10) << seconds << " s";
  EXPECT_GE(rate, kCap * 0.90) << seconds << " s: paced far below the cap";
}

TEST(RateCap, ACapBelowTheLowestAverageIsRefusedAtStart) {
  struct Case {
    const char* value;
    bool refused;
  };
  // 1023 is one below the accepted 1024, and 12k shows that a unit suffix is not understood.
  for (const Case& c : {Case{"1023", true}, Case{"1", true}, Case{"-5", true}, Case{"12k", true}}) {
    SCOPED_TRACE(c.value);
    // Refused before the probe: nothing is sent anywhere.
    auto r = testsupport::RunProgram(TOVRA_BINARY, {"-max-rate", c.value, "-domain", "http://127.0.0.1:9"});
    // The message must name the flag as well, so that an exit for some other reason does not pass
    // for this refusal.
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("-max-rate"), std::string::npos) << r.err;
  }
  // The lowest accepted value, run with -v so that the program ends by itself with status 0.
  auto ok = testsupport::RunProgram(TOVRA_BINARY, {"-max-rate", "1024", "-v"});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
}

}  // namespace

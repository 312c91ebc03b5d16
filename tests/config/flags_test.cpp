// The configuration record: legacy directories and the guarded device id.
#include "config/flags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(LegacyDefaults, OnlyEmptyValuesChange) {
  struct Case { std::string d, w; bool android; std::string wantD, wantW; };
  for (const auto& c : std::vector<Case>{{"", "", false, "/opt", "/usr/local/QorDevice"},
                                          {"", "", true, "/zcache", "/data/QorDevice"},
                                          {"/c", "", false, "/c", "/usr/local/QorDevice"},
                                          {"", "/w", true, "/zcache", "/w"},
                                          {"/c", "/w", false, "/c", "/w"}}) {
    std::string d = c.d, w = c.w;
    config::ApplyLegacyDefaults(d, w, c.android);
    EXPECT_EQ(d, c.wantD);
    EXPECT_EQ(w, c.wantW);
  }
}

TEST(DeviceID, ConcurrentReadersNeverSeeATornValue) {
  config::TsFlag f;
  const std::string a(4096, 'a'), b(4096, 'b');
  f.SetDeviceID(a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) f.SetDeviceID(i % 2 ? a : b);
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

}  // namespace

// The latest manifest: none before the first run, the very object a run handed over afterwards, and
// readers that never see a torn value while runs replace it.
#include "core/last_manifest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::shared_ptr<const utils::rconf::Config> Manifest(const std::string& appID) {
  utils::rconf::Config c;
  c.Apps.push_back({});
  c.Apps.back().AppID = appID;
  return std::make_shared<const utils::rconf::Config>(std::move(c));
}

TEST(LastManifestTest, NoneBeforeTheFirstRunThenTheObjectHandedOver) {
  core::LastManifest last;
  EXPECT_EQ(last.Get(), nullptr);
  auto first = Manifest("a");
  last.Set(first);
  EXPECT_EQ(last.Get().get(), first.get());  // shared, not copied
  last.Set(Manifest("b"));
  EXPECT_EQ(last.Get()->Apps.at(0).AppID, "b");
  EXPECT_EQ(first.use_count(), 1);  // the replaced one is no longer held
}

TEST(LastManifestTest, ReadersSeeWholeManifestsWhileRunsReplaceThem) {
  core::LastManifest last;
  last.Set(Manifest("m0"));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        auto m = last.Get();
        if (!m || m->Apps.size() != 1 || !m->Apps[0].AppID.starts_with("m")) ++bad;
      }
    });
  }
  for (int i = 1; i <= 2000; ++i) last.Set(Manifest("m" + std::to_string(i)));
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(last.Get()->Apps.at(0).AppID, "m2000");
}

}  // namespace

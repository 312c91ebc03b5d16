// The development server's release history: served binaries kept under their checksums, patches
// made in the background from the kept earlier releases, listed only once complete.
#include "devserver/history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/fs.h"
#include "devserver/manifest_builder.h"
#include "support/temp_dir.h"
#include "utils/file/patch.h"

namespace {

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MakeDirs(served, 0755).has_value());
    Write(served + "/manifest.json", R"({"apps":[{"appId":"a","binaryUrl":"a.bin","status":true}]})");
  }
  void Write(const std::string& path, const std::string& content) {
    ASSERT_TRUE(base::ReplaceFileAtomically(base::DefaultEnv(), path, content, 0644).has_value());
  }
  // The manifest's entry once `want` patches are listed (the patches are made in the background).
  utils::rconf::App EntryWithPatches(size_t want) {
    utils::rconf::App app;
    for (int i = 0; i < 300; ++i) {
      auto built = devserver::BuildManifest(served, "manifest.json", "http://h:1", nullptr, &history);
      EXPECT_TRUE(built.has_value());
      if (!built) break;
      app = built->config.Apps.at(0);
      if (app.Patches.size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return app;
  }

  testsupport::TempDir dir;
  const std::string served = dir.path() + "/apps";
  devserver::History history{dir.path() + "/history", 3};
};

TEST_F(HistoryTest, PatchesFromTheKeptReleasesAreListedOnceCompleteAndRebuildTheCurrentOne) {
  std::vector<std::string> releases{RandomBytes(200 * 1024, 1)};
  for (int i = 1; i < 4; ++i) {
    std::string next = releases.back();
    next.insert(1000 * static_cast<size_t>(i), "release " + std::to_string(i));
    releases.push_back(next);
  }
  Write(served + "/a.bin", releases[0]);
  EXPECT_TRUE(EntryWithPatches(0).Patches.empty()) << "a first release has nothing to patch from";

  for (size_t i = 1; i < releases.size(); ++i) {
    Write(served + "/a.bin", releases[i]);
    // Kept: three releases, the current one included, so at most two patches.
    const size_t want = std::min<size_t>(i, 2);
    utils::rconf::App app = EntryWithPatches(want);
    ASSERT_EQ(app.Patches.size(), want) << "release " << i;
    for (const utils::rconf::Patch& p : app.Patches) {
      ASSERT_TRUE(p.URL.starts_with("http://h:1/patches/" + p.From + "-" + app.ChecksumSha256 + ".zst")) << p.URL;
      auto patch = base::ReadFile(dir.path() + "/history/" + p.From + "-" + app.ChecksumSha256 + ".zst");
      auto base = base::ReadFile(dir.path() + "/history/" + p.From);
      ASSERT_TRUE(patch && base);
      auto frame = utils::file::ReadPatchFrame(*patch, static_cast<std::int64_t>(base->size()), {1 << 29, 1 << 29});
      ASSERT_TRUE(frame.has_value()) << frame.error().Text();
      std::string out(static_cast<size_t>(frame->contentSize), '\0');
      ASSERT_TRUE(utils::file::DecodePatch(*patch, *base, out, {1 << 29, 1 << 29}, [](std::span<const char>) {}));
      EXPECT_TRUE(out == releases[i]);
      EXPECT_LT(patch->size(), releases[i].size() / 10);
    }
  }
}

}  // namespace

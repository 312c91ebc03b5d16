// Updates that may come as a binary patch: real downloads from a loopback server that counts the
// bytes it hands out, real files. The whole-file checksum decides; every failure of the patch path
// falls back to the whole file within the same call.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/atomic_file.h"
#include "base/fs.h"
#include "base/sha256.h"
#include "support/file_server.h"
#include "support/limits_env.h"
#include "support/log_capture.h"
#include "support/patch_maker.h"
#include "support/temp_dir.h"
#include "utils/file/downloader.h"
#include "utils/file/verifier.h"

namespace {

using utils::file::Digest;
using utils::file::PatchOffer;

Digest Sha(const std::string& s) {
  auto h = base::Sha256::New();
  h->Update(std::span<const char>(s.data(), s.size()));
  return h->Sum();
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string Slurp(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

class PatchUpdateTest : public ::testing::Test {
 protected:
  PatchUpdateTest() {
    env.limits.rateGrace = std::chrono::milliseconds(2000);
    next[4000] ^= 0x11;
    next.insert(200 * 1024, "one line changed");
    server.Serve("/full", next);
  }
  void Install(const std::string& content) {
    ASSERT_TRUE(base::ReplaceFileAtomically(base::DefaultEnv(), target, content, 0755).has_value());
  }

  testsupport::LimitsEnv env;
  testsupport::TempDir dir;
  testsupport::FileServer server;
  const std::string target = dir.path() + "/app";
  const std::string old = RandomBytes(400 * 1024, 3);
  std::string next = old;
  testsupport::LogCapture logs;
};

TEST_F(PatchUpdateTest, APatchedUpdateInstallsTheExactFileAndReceivesOnlyThePatch) {
  Install(old);
  const std::string patch = testsupport::MakePatch(old, next);
  server.Serve("/p", patch);
  const std::vector<PatchOffer> offers{{Sha("another release"), server.Url("/other")}, {Sha(old), server.Url("/p")}};
  auto got = utils::file::UpdateFrom(env, server.Url("/full"), target, Sha(next), next.size(), offers, {});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(got->patched);
  EXPECT_EQ(got->bytes, static_cast<std::int64_t>(patch.size()));
  EXPECT_TRUE(Slurp(target) == next);
  EXPECT_EQ(server.Hits("/full"), 0);
  EXPECT_EQ(server.Hits("/other"), 0);
  EXPECT_EQ(server.BodyBytes("/p"), patch.size());
  EXPECT_LT(patch.size() * 10, next.size());
  EXPECT_FALSE(base::ReadFile(dir.path() + "/.app.patch").has_value()) << "the patch does not stay";
  EXPECT_FALSE(base::ReadFile(dir.path() + "/.app.new").has_value());
}

// Each way the patch path can fail: the whole file follows in the same call, and nothing but the
// verified release is ever installed.
TEST_F(PatchUpdateTest, EveryFailureOfThePatchFallsBackToTheWholeFile) {
  const std::string patch = testsupport::MakePatch(old, next);
  // Made from another base: applied to the installed file it rebuilds something else.
  const std::string otherBase = RandomBytes(old.size(), 11);
  std::string otherNext = otherBase;
  otherNext[10] ^= 1;
  const std::string fromOther = testsupport::MakePatch(otherBase, otherNext);
  const std::string somethingElse = next + "but not what the entry names";
  testsupport::BreakingFileServer breaking({.body = patch, .etag = "\"p1\"", .lastModified = ""});
  breaking.BreakEvery(1);

  struct Case {
    const char* name;
    std::string patchUrl;  // empty: served at /p with `patchBody`
    std::string patchBody;
    std::string expectedContent;  // what the entry's checksum names; the server's /full
    const char* reason;           // in the Debug record of the fall-back
  };
  const Case cases[] = {
      {"made from another base", "", fromOther, next, "校验和不符"},
      {"truncated", "", patch.substr(0, patch.size() / 2), next, "补丁不完整"},
      {"answers 404", server.Url("/missing"), "", next, "不是 zstd"},
      {"breaks at every byte", breaking.Url("/p"), "", next, "下载补丁失败"},
      {"a window past the bound", "", testsupport::FrameWithWindow(31, static_cast<std::uint32_t>(next.size())), next,
       "窗口"},
      {"right output, the entry names another", "", patch, somethingElse, "校验和不符"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(old);
    logs.Clear();
    server.Serve("/full", c.expectedContent);
    const int fullBefore = server.Hits("/full");
    std::string url = c.patchUrl;
    if (url.empty()) {
      server.Serve("/p", c.patchBody);
      url = server.Url("/p");
    }
    const std::vector<PatchOffer> offers{{Sha(old), url}};
    auto got =
        utils::file::UpdateFrom(env, server.Url("/full"), target, Sha(c.expectedContent), std::nullopt, offers, {});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_FALSE(got->patched);
    EXPECT_TRUE(Slurp(target) == c.expectedContent);
    EXPECT_EQ(server.Hits("/full"), fullBefore + 1);
    EXPECT_GE(got->bytes, static_cast<std::int64_t>(c.expectedContent.size()));
    auto fellBack = logs.WithMsg("补丁更新失败, 改为完整下载");
    ASSERT_EQ(fellBack.size(), 1u);
    EXPECT_EQ(fellBack[0]["level"], "DEBUG");
    EXPECT_NE(fellBack[0].value("reason", "").find(c.reason), std::string::npos) << fellBack[0].dump();
  }
}

// When the whole file fails too, the call fails as a full download would and the old file stays.
TEST_F(PatchUpdateTest, AFailedFallbackFailsLikeAFullDownload) {
  Install(old);
  server.Serve("/p", "not a patch");
  server.Serve("/full", next + "x");  // not what the entry names
  auto got = utils::file::UpdateFrom(env, server.Url("/full"), target, Sha(next), std::nullopt,
                                     std::vector<PatchOffer>{{Sha(old), server.Url("/p")}}, {});
  ASSERT_FALSE(got.has_value());
  auto plain = utils::file::UpdateFrom(env, server.Url("/full"), target, Sha(next), std::nullopt, {}, {});
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(got.error().Text(), plain.error().Text());
  EXPECT_TRUE(Slurp(target) == old);
}

TEST_F(PatchUpdateTest, NoPatchIsAskedForWithoutAMatchingInstalledFile) {
  server.Serve("/p", testsupport::MakePatch(old, next));
  const std::vector<PatchOffer> offers{{Sha(old), server.Url("/p")}};
  // A first install, then an installed file that is no offer's base.
  auto first = utils::file::UpdateFrom(env, server.Url("/full"), target, Sha(next), std::nullopt, offers, {});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_FALSE(first->patched);
  Install("something else");
  auto other = utils::file::UpdateFrom(env, server.Url("/full"), target, Sha(next), std::nullopt, offers, {});
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  EXPECT_FALSE(other->patched);
  EXPECT_EQ(server.Hits("/p"), 0);
  EXPECT_TRUE(Slurp(target) == next);
}

// The plugin's own entry: the new executable is written to another path, rebuilt from the running one.
TEST_F(PatchUpdateTest, TheReferenceMayBeAnotherFile) {
  const std::string running = dir.path() + "/running";
  ASSERT_TRUE(base::ReplaceFileAtomically(base::DefaultEnv(), running, old, 0755).has_value());
  server.Serve("/p", testsupport::MakePatch(old, next));
  auto got = utils::file::UpdateFrom(env, server.Url("/full"), target, Sha(next), std::nullopt,
                                     std::vector<PatchOffer>{{Sha(old), server.Url("/p")}}, running);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(got->patched);
  EXPECT_TRUE(Slurp(target) == next);
  EXPECT_TRUE(Slurp(running) == old);
}

}  // namespace

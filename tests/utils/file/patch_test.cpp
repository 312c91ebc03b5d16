// Applying binary patches: the frame header checks that come before any allocation, and the
// rebuild into a mapped staging file with the installed file as reference.
#include "utils/file/patch.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <string>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/sha256.h"
#include "support/patch_maker.h"
#include "support/temp_dir.h"
#include "utils/file/verifier.h"

namespace {

using utils::file::PatchBounds;

// The generator is seeded, so the same seed gives the same bytes on every run and a failure can be
// repeated. Random bytes hardly compress by themselves, so a patch of such data can only be small
// if it draws on the reference.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A release and the next one: a few bytes changed, a few inserted.
struct Releases {
  // Must stay declared before next: members are initialised in declaration order, and the
  // initialiser of next reads old through this.
  std::string old = RandomBytes(300 * 1024, 7);
  std::string next = [this] {
    std::string n = old;
    // XOR with a non-zero value changes the byte whatever it was, so the two releases are sure to
    // differ here.
    n[1000] ^= 0x5a;
    // The 17 inserted bytes shift the whole second half, so next has 307200 + 17 = 307217 bytes
    // and equal content no longer sits at equal offsets.
    n.insert(150 * 1024, "a one-line change");
    return n;
  }();
};

// The window bound comes first and the content bound second, both in bytes: 64 MiB each, far above
// the 300 KiB used here.
constexpr PatchBounds kBounds{64 << 20, 64 << 20};

// The span only borrows the string's bytes, so the string must outlive every use of the span.
std::span<const char> Bytes(const std::string& s) { return {s.data(), s.size()}; }

TEST(ReadPatchFrame, RefusesWhatPassesTheBoundsOrIsNoFrame) {
  const Releases r;
  const std::string good = testsupport::MakePatch(r.old, r.next);
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> c(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  // With this flag off the frame header carries no content size, which makes a valid zstd frame
  // that ReadPatchFrame still has to refuse.
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_contentSizeFlag, 0);
  // The buffer starts at the worst-case compressed size and is then trimmed to the length that
  // ZSTD_compress2 returns, so no padding follows the frame.
  std::string noSize(ZSTD_compressBound(r.next.size()), '\0');
  noSize.resize(ZSTD_compress2(c.get(), noSize.data(), noSize.size(), r.next.data(), r.next.size()));

  struct Case {
    const char* name;
    std::string patch;
    std::int64_t referenceSize;
    PatchBounds bounds;
    const char* error;  // nullptr: accepted
  };
  // The limits are tested from both sides. A window log of 20 is 1 MiB and equals its bound, so it
  // passes, while 21 is 2 MiB and fails. A content bound of 307217 passes and 307216 fails. The
  // skippable frame needs its explicit length of 8, because a plain C string would end at its
  // first zero byte.
  const Case cases[] = {
      {"good", good, static_cast<std::int64_t>(r.old.size()), kBounds, nullptr},
      {"not zstd", "#!/bin/sh\necho hello\n", 10, kBounds, "不是 zstd"},
      {"header cut short", good.substr(0, 5), 10, kBounds, "不完整"},
      {"skippable frame", std::string("\x50\x2a\x4d\x18\x00\x00\x00\x00", 8), 10, kBounds, "不是 zstd 数据帧"},
      {"no content size", noSize, 10, kBounds, "未声明内容大小"},
      {"window of 2 GiB", testsupport::FrameWithWindow(31, 100), 10, kBounds, "窗口"},
      {"window one past the bound", testsupport::FrameWithWindow(21, 100), 10, {1 << 20, 1 << 20}, "窗口"},
      {"window at the bound", testsupport::FrameWithWindow(20, 100), 10, {1 << 20, 1 << 20}, nullptr},
      {"content past the bound", good, 10, {64 << 20, static_cast<std::int64_t>(r.next.size()) - 1}, "内容大小"},
      {"content at the bound", good, 10, {64 << 20, static_cast<std::int64_t>(r.next.size())}, nullptr},
      {"reference past the window bound",
       testsupport::FrameWithWindow(20, 100),
       (1 << 20) + 1,
       {1 << 20, 1 << 20},
       "参照文件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = utils::file::ReadPatchFrame(Bytes(c.patch), c.referenceSize, c.bounds);
    // The streamed error text is evaluated only when the expectation fails, so error() is not
    // called on a result that holds a value.
    if (c.error == nullptr) {
      EXPECT_TRUE(frame.has_value()) << frame.error().Text();
    } else {
      ASSERT_FALSE(frame.has_value());
      EXPECT_NE(frame.error().Text().find(c.error), std::string::npos) << frame.error().Text();
    }
  }
  // A reference size of 10 is accepted although the patch was made against 307200 bytes: the size
  // is held against the bounds, not against the reference the patch was made from.
  auto frame = utils::file::ReadPatchFrame(Bytes(good), 10, kBounds);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->contentSize, static_cast<std::int64_t>(r.next.size()));
}

// Runs one patch through the same staging file setup as an install, but reads the result back from
// the staging path and never moves it to the final name.
class ApplyPatchTest : public ::testing::Test {
 protected:
  // Applies `patch` against `reference` into a fresh staging file; the content on success.
  base::Result<std::string> Apply(const std::string& patch, const std::string& reference,
                                  PatchBounds bounds = kBounds) {
    auto out =
        base::AtomicFile::Create(base::DefaultEnv(), dir.path() + "/app",
                                 {.tempPath = staging, .mode = 0755, .hashing = base::AtomicFile::Hashing::kSha256});
    if (!out) return base::Fail(out.error());
    // On failure the size of the staging file is noted while the output object is still alive, so
    // a test can tell whether the file had grown. A file that cannot be read counts as 0.
    if (auto st = utils::file::ApplyPatch(Bytes(patch), Bytes(reference), *out, bounds); !st) {
      stagingSize = base::ReadFile(staging).value_or("").size();
      return base::Fail(st.error());
    }
    if (auto st = out->Sync(); !st) return base::Fail(st.error());
    auto content = base::ReadFile(staging);
    // The sum kept by the output object is compared with a fresh hash of the bytes read back, so a
    // rebuild that bypasses the hashing is caught even when the content is right.
    if (content && utils::file::ToHex(out->Sum()) != utils::file::ToHex(utils::file::Digest(Sha(*content)))) {
      return base::Fail("hash of the adopted bytes differs from the file's");
    }
    return content;
  }
  static utils::file::Digest Sha(const std::string& s) {
    auto h = base::Sha256::New();
    h->Update(Bytes(s));
    return h->Sum();
  }

  // Declared before staging, whose initialiser asks it for its path.
  testsupport::TempDir dir;
  std::string staging = dir.path() + "/.app.new";
  // Written only when ApplyPatch fails; after a success it keeps its old value and says nothing.
  size_t stagingSize = 0;
};

TEST_F(ApplyPatchTest, RebuildsTheReleaseAndHashesWhatItWrote) {
  const Releases r;
  const std::string patch = testsupport::MakePatch(r.old, r.next);
  // The limit is 307217 / 20 = 15360 bytes. Random data could not get that small without matches
  // in the old release.
  EXPECT_LT(patch.size(), r.next.size() / 20) << "a small change makes a small patch";
  auto got = Apply(patch, r.old);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print 300 KiB of binary data on a
  // mismatch.
  EXPECT_TRUE(*got == r.next);
}

TEST_F(ApplyPatchTest, EmptyOutputAndEmptyReference) {
  // A content size of 0 is a valid declaration and must give an empty file, not an error.
  auto empty = Apply(testsupport::MakePatch("old", ""), "old");
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_EQ(*empty, "");
  // With no reference bytes the patch has to carry the whole content itself.
  auto fromNothing = Apply(testsupport::MakePatch("", "fresh content"), "");
  ASSERT_TRUE(fromNothing.has_value()) << fromNothing.error().Text();
  EXPECT_EQ(*fromNothing, "fresh content");
}

TEST_F(ApplyPatchTest, BrokenPatchesFail) {
  const Releases r;
  const std::string patch = testsupport::MakePatch(r.old, r.next);
  // The first two lose the end of the frame, the last two add to it. Even a second complete frame
  // is refused, so a patch is exactly one frame with nothing after it.
  const struct {
    const char* name;
    std::string patch;
  } cases[] = {
      {"truncated", patch.substr(0, patch.size() - 7)},
      {"truncated after its header", patch.substr(0, 12)},
      {"a second frame after it", patch + patch},
      {"trailing garbage", patch + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Apply(c.patch, r.old).has_value());
  }
}

// Where the decoder cannot tell (a changed byte in a literal, another reference), the output is
// wrong but never the release: the whole-file checksum is what turns it away.
TEST_F(ApplyPatchTest, ACorruptPatchNeverRebuildsTheRelease) {
  const Releases r;
  std::string flipped = testsupport::MakePatch(r.old, r.next);
  flipped[flipped.size() / 2] ^= 0x40;
  auto got = Apply(flipped, r.old);
  // Either outcome is fine: the decoder notices the damage, or it produces bytes that differ from
  // the release.
  EXPECT_TRUE(!got || *got != r.next);
}

TEST_F(ApplyPatchTest, AnotherReferenceNeverRebuildsTheRelease) {
  const Releases r;
  const std::string patch = testsupport::MakePatch(r.old, r.next);
  std::string other = r.old;
  // One bit changes in every 4096 bytes, 75 places in all, so long matches copied from the
  // reference cannot avoid the damage.
  for (size_t i = 0; i < other.size(); i += 4096) other[i] ^= 1;
  auto got = Apply(patch, other);
  EXPECT_TRUE(!got || *got != r.next);
}

TEST_F(ApplyPatchTest, AHugeWindowIsRefusedBeforeTheFileGrows) {
  auto got = Apply(testsupport::FrameWithWindow(31, 1000), "ref");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().Text().find("窗口"), std::string::npos) << got.error().Text();
  // Apply stores the staging size on failure, so 0 shows that the refusal came before the output
  // was extended.
  EXPECT_EQ(stagingSize, 0u) << "nothing was allocated for the output";
}

}  // namespace

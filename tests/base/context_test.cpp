// Cancellation contexts, the per-key lock, hexadecimal decoding, case folding and atomic file
// replacement: the support pieces of update orchestration.
#include "base/context.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/atomic_file.h"
#include "base/fold.h"
#include "base/hex.h"
#include "base/keyed_mutex.h"
#include "base/time.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesDerivedContextsAndEndsWaits) {
  auto root = base::NewContext();
  auto child = base::WithCancel(root);
  auto grandchild = base::WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild->Cancelled());
  EXPECT_FALSE(grandchild->WaitFor(1ms));  // the whole time passed

  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = grandchild->WaitFor(1h); });
  std::this_thread::sleep_for(20ms);
  root->Cancel();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(child->Cancelled());
  EXPECT_TRUE(grandchild->WaitFor(1h));  // returns at once once cancelled

  // Cancelling a child leaves its parent alone; deriving from a cancelled parent gives a cancelled child.
  auto other = base::NewContext();
  auto c = base::WithCancel(other);
  c->Cancel();
  EXPECT_FALSE(other->Cancelled());
  other->Cancel();
  EXPECT_TRUE(base::WithCancel(other)->Cancelled());
}

TEST(Context, DeadlinesEndWaitsAndAreInherited) {
  auto root = base::NewContext();
  auto shortCtx = base::WithTimeout(root, 30ms);
  EXPECT_TRUE(shortCtx->WaitFor(1h));
  EXPECT_TRUE(shortCtx->Cancelled());
  EXPECT_FALSE(root->Cancelled());

  auto parent = base::WithTimeout(root, 10min);
  auto longer = base::WithTimeout(parent, 1h);  // the parent's earlier deadline stays in force
  ASSERT_TRUE(longer->deadline());
  EXPECT_EQ(*longer->deadline(), *parent->deadline());
  EXPECT_FALSE(base::WithCancel(root)->deadline());
}

TEST(KeyedMutex, SameKeyTakesTurnsOtherKeysDoNot) {
  base::KeyedMutex locks;
  std::atomic<int> inside{0}, maxInside{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        auto g = locks.Lock("/ws/app");
        int n = ++inside;
        maxInside = std::max(maxInside.load(), n);
        std::this_thread::yield();
        --inside;
      }
    });
  }
  {
    // Another key is free while "/ws/app" is in use.
    auto held = locks.Lock("/ws/app2");
    auto again = std::thread([&] { auto g = locks.Lock("/ws/other"); });
    again.join();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(maxInside, 1);
}

TEST(Hex, DecodeTable) {
  struct Case {
    std::string in;
    std::vector<uint8_t> out;
    std::string err;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"00ff10Ab", {0x00, 0xff, 0x10, 0xab}, ""},
      {"abc", {}, "odd length hex string"},
      {"abg", {}, "invalid byte: U+0067 'g'"},
      {"zz11", {}, "invalid byte: U+007A 'z'"},
      {"0 ", {}, "invalid byte: U+0020 ' '"},
      {"\xff"
       "0",
       {},
       "invalid byte: 0xff"},
  };
  for (const auto& c : cases) {
    auto r = base::DecodeHex(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(Fold, EqualFoldTable) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"tovra", "TOVRA", true},
      {"ToVrA", "tOvRa", true},
      {"tovra", "tovr", false},
      {"", "", true},
      {"kit", "\u212Ait", true},        // Kelvin sign
      {"STATUS", "\u017Ftatus", true},  // long s
      {"\u00C9t\u00E9", "\u00E9T\u00C9", true},
      {"\u03A3", "\u03C3", true},
      {"a", "\xC3", false},  // invalid UTF-8 is U+FFFD, not a letter
      {"\xC3", "\xC3", true},
      {"i", "\u0130", false},
      {"I", "\u0131", false},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(base::EqualFold(a, b), want) << a << " | " << b;
}

TEST(AtomicFile, ReplacesWholeOrNotAtAll) {
  testsupport::TempDir dir;
  std::string path = dir.Write("state.json", "old", 0600);
  ASSERT_TRUE(base::ReplaceFileAtomically(base::DefaultEnv(), path, "new content", 0644));
  EXPECT_EQ(dir.Read("state.json"), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~0022u);

  // A failing rename leaves the old content and no temporary file.
  struct FailingRename final : base::EnvWrapper {
    FailingRename() : EnvWrapper(base::DefaultEnv()) {}
    base::Status Rename(const std::string&, const std::string&) override { return base::Fail("injected"); }
  } failing;
  auto r = base::ReplaceFileAtomically(failing, path, "half", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "injected");
  EXPECT_EQ(dir.Read("state.json"), "new content");
  EXPECT_FALSE(dir.Exists("state.json.tmp"));

  // A stale temporary file, even a link to somewhere else, is replaced and never followed.
  std::string elsewhere = dir.Write("elsewhere", "untouched");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(base::ReplaceFileAtomically(base::DefaultEnv(), path, "third", 0644));
  EXPECT_EQ(dir.Read("state.json"), "third");
  EXPECT_EQ(dir.Read("elsewhere"), "untouched");
  EXPECT_FALSE(dir.Exists("state.json.tmp"));

  // A link at the target itself is replaced by the file.
  std::string link = dir.path() + "/link.json";
  ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
  ASSERT_TRUE(base::ReplaceFileAtomically(base::DefaultEnv(), link, "mine", 0644));
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(dir.Read("elsewhere"), "untouched");
}

}  // namespace

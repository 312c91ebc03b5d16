// Errors, paths and time texts: the conventions every other package leans on.
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/path.h"
#include "base/time.h"

namespace {

TEST(Error, WrapChainsTextAndKeepsCause) {
  base::Error root = base::Error::FromErrno(EACCES, "open /x");
  base::Error wrapped = base::Error::Wrap("初始化配置管理器失败", base::Error::Wrap("配置验证失败", root));
  EXPECT_EQ(wrapped.Text(), "初始化配置管理器失败: 配置验证失败: open /x: Permission denied");
  EXPECT_EQ(wrapped.Errno(), EACCES);
  EXPECT_EQ(wrapped.Root().Text(), "open /x: Permission denied");
  EXPECT_TRUE(wrapped.Tagged("x").Is("x"));
  EXPECT_FALSE(wrapped.Is("x"));
  EXPECT_EQ(base::FormatList({"debug", "info", "warn", "error"}), "[debug info warn error]");
  EXPECT_EQ(base::FormatList({}), "[]");
}

TEST(Path, CleanAndJoin) {
  struct Case { std::string in, want; };
  for (const auto& c : std::vector<Case>{{"", "."}, {"/", "/"}, {"a//b/./c/", "a/b/c"}, {"/a/../..", "/"},
                                          {"a/../../b", "../b"}, {"/w/apps/../x", "/w/x"}, {"./", "."}}) {
    EXPECT_EQ(base::CleanPath(c.in), c.want) << c.in;
  }
  EXPECT_EQ(base::JoinPath({"/w", "apps", "a"}), "/w/apps/a");
  EXPECT_EQ(base::JoinPath({"", "id"}), "id");
  EXPECT_EQ(base::JoinPath({"/w/", "..", "x"}), "/x");
  EXPECT_EQ(base::BaseName("/usr/bin/tovra"), "tovra");
  EXPECT_EQ(base::DirName("/usr/bin/tovra"), "/usr/bin");
  EXPECT_EQ(base::DirName("tovra"), ".");
}

TEST(Path, StrictlyBelow) {
  struct Case { std::string root, path; bool want; };
  for (const auto& c : std::vector<Case>{{"/w", "/w/a", true},      {"/w", "/w", false},
                                          {"/w", "/w/", false},      {"/w", "/wx/a", false},
                                          {"/w", "/w/../x", false},  {"/w/", "/w/g/a", true},
                                          {"/", "/a", true},         {"/", "/", false},
                                          {"w", "w/a", true},        {".", "a", true},
                                          {".", "../a", false},      {".", ".", false},
                                          {"..", "../a", true},      {"..", "../../escaped", false},
                                          {"../", "../../x/a", false}, {"a/..", "../a", false}}) {
    EXPECT_EQ(base::IsStrictlyBelow(c.root, c.path), c.want) << c.root << " " << c.path;
  }
}

TEST(Time, RFC3339RoundTripKeepsOffsetAndTrimsFraction) {
  auto t = base::ParseRFC3339("2025-03-01T08:15:30.1234567+08:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->offsetSeconds, 8 * 3600);
  EXPECT_EQ(base::FormatRFC3339Nano(*t), "2025-03-01T08:15:30.1234567+08:00");
  EXPECT_EQ(base::FormatRFC3339(*t), "2025-03-01T08:15:30+08:00");
  auto z = base::ParseRFC3339("2025-03-01T00:15:30Z");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->instant, t->instant - std::chrono::nanoseconds(123456700));
  EXPECT_EQ(base::FormatRFC3339Nano(*z), "2025-03-01T00:15:30Z");
  for (const char* bad : {"2025-03-01 08:15:30Z", "2025-02-30T00:00:00Z", "2025-03-01T08:15:30", "yesterday",
                          "2025-03-01T08:15:30.Z", "2025-03-01T24:00:00Z"}) {
    EXPECT_FALSE(base::ParseRFC3339(bad)) << bad;
  }
}

}  // namespace

// Errors, paths and time texts: the conventions every other package leans on.
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/path.h"
#include "base/time.h"

namespace {

// Two wraps lie around the errno error, and each one puts its own text and ": " in front of what
// it holds. The number EACCES stays readable through both layers, and Root() gives the innermost
// error without the prefixes.
TEST(Error, WrapChainsTextAndKeepsCause) {
  base::Error root = base::Error::FromErrno(EACCES, "open /x");
  base::Error wrapped = base::Error::Wrap("初始化配置管理器失败", base::Error::Wrap("配置验证失败", root));
  EXPECT_EQ(wrapped.Text(), "初始化配置管理器失败: 配置验证失败: open /x: Permission denied");
  EXPECT_EQ(wrapped.Errno(), EACCES);
  EXPECT_EQ(wrapped.Root().Text(), "open /x: Permission denied");
  // A kind is found through wrapping; another kind of the same name is another kind.
  static constexpr base::ErrorKind kX{"x"}, kOtherX{"x"};
  EXPECT_FALSE(wrapped.Is(kX));
  // Tagging happens on an error that already has two wraps, and a further wrap goes on top, so
  // Is() has to look below the outermost layer.
  const base::Error ofKind = base::Error::Wrap("outer", wrapped.OfKind(kX));
  EXPECT_TRUE(ofKind.Is(kX));
  EXPECT_FALSE(ofKind.Is(kOtherX));
  // The kind adds nothing to the message: only the "outer" wrap shows in the text.
  EXPECT_EQ(ofKind.Text(), "outer: " + wrapped.Text());
  EXPECT_EQ(base::FormatList({"debug", "info", "warn", "error"}), "[debug info warn error]");
  EXPECT_EQ(base::FormatList({}), "[]");
}

// The results follow from the text alone; none of these directories has to exist.
TEST(Path, CleanAndJoin) {
  struct Case {
    std::string in, want;
  };
  // A ".." removes the element before it. In "/a/../.." the second one has nothing left above the
  // root and is dropped, while the relative "a/../../b" must keep it and becomes "../b". Where no
  // element remains, the result is "." and not an empty string.
  for (const auto& c : std::vector<Case>{{"", "."},
                                         {"/", "/"},
                                         {"a//b/./c/", "a/b/c"},
                                         {"/a/../..", "/"},
                                         {"a/../../b", "../b"},
                                         {"/w/apps/../x", "/w/x"},
                                         {"./", "."}}) {
    EXPECT_EQ(base::CleanPath(c.in), c.want) << c.in;
  }
  EXPECT_EQ(base::JoinPath({"/w", "apps", "a"}), "/w/apps/a");
  // An empty element is skipped together with its separator; otherwise "id" would turn into the
  // absolute "/id".
  EXPECT_EQ(base::JoinPath({"", "id"}), "id");
  // The joined text is cleaned as well: "/w/../x" becomes "/x", so a join can leave its first
  // element.
  EXPECT_EQ(base::JoinPath({"/w/", "..", "x"}), "/x");
  EXPECT_EQ(base::BaseName("/usr/bin/tovra"), "tovra");
  EXPECT_EQ(base::DirName("/usr/bin/tovra"), "/usr/bin");
  // A name without a slash lies in the current directory.
  EXPECT_EQ(base::DirName("tovra"), ".");
}

TEST(Path, StrictlyBelow) {
  struct Case {
    std::string root, path;
    bool want;
  };
  // Whole path elements of the cleaned forms count, not leading characters: "/wx/a" begins with
  // "/w" but is a sibling, and "/w/../x" is really "/x". The root itself is not below itself. With
  // root "..", the path "../../escaped" shares the leading ".." and still climbs out. "a/.."
  // cleans to ".", which leaves "../a" outside.
  for (const auto& c : std::vector<Case>{{"/w", "/w/a", true},
                                         {"/w", "/w", false},
                                         {"/w", "/w/", false},
                                         {"/w", "/wx/a", false},
                                         {"/w", "/w/../x", false},
                                         {"/w/", "/w/g/a", true},
                                         {"/", "/a", true},
                                         {"/", "/", false},
                                         {"w", "w/a", true},
                                         {".", "a", true},
                                         {".", "../a", false},
                                         {".", ".", false},
                                         {"..", "../a", true},
                                         {"..", "../../escaped", false},
                                         {"../", "../../x/a", false},
                                         {"a/..", "../a", false}}) {
    EXPECT_EQ(base::IsStrictlyBelow(c.root, c.path), c.want) << c.root << " " << c.path;
  }
}

TEST(Time, RFC3339RoundTripKeepsOffsetAndTrimsFraction) {
  auto t = base::ParseRFC3339("2025-03-01T08:15:30.1234567+08:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->offsetSeconds, 8 * 3600);
  // The seven digits of the fraction come back as written, not padded to nine.
  EXPECT_EQ(base::FormatRFC3339Nano(*t), "2025-03-01T08:15:30.1234567+08:00");
  EXPECT_EQ(base::FormatRFC3339(*t), "2025-03-01T08:15:30+08:00");
  auto z = base::ParseRFC3339("2025-03-01T00:15:30Z");
  ASSERT_TRUE(z);
  // 08:15:30 at +08:00 is 00:15:30 in UTC, so the two instants differ by the fraction alone:
  // .1234567 s is 123456700 ns.
  EXPECT_EQ(z->instant, t->instant - std::chrono::nanoseconds(123456700));
  EXPECT_EQ(base::FormatRFC3339Nano(*z), "2025-03-01T00:15:30Z");
  // In turn: a space for the "T", a day February lacks, no offset, no date at all, a point without
  // digits, and hour 24.
  for (const char* bad : {"2025-03-01 08:15:30Z", "2025-02-30T00:00:00Z", "2025-03-01T08:15:30", "yesterday",
                          "2025-03-01T08:15:30.Z", "2025-03-01T24:00:00Z"}) {
    EXPECT_FALSE(base::ParseRFC3339(bad)) << bad;
  }
}

// Every year RFC 3339 can write decodes, keeps its exact instant and writes back unchanged; the
// clock's nanosecond time point ends near 1678 and 2262, so these must not pass through it.
TEST(Time, RFC3339CoversYearsZeroToNineThousandNineHundredNinetyNine) {
  struct Case {
    const char* text;
    int64_t unixSeconds;
  };
  // The offset rows show how the instant is derived: the last second of 9999 at +08:00 is
  // 253402300799 - 28800 = 253402271999, and the start of year 0 at -08:00 is -62167219200 + 28800
  // = -62167190400.
  for (const Case& c : std::initializer_list<Case>{{"0000-01-01T00:00:00Z", -62167219200},
                                                   {"0001-01-01T00:00:00Z", base::kYearOneSeconds},
                                                   {"1600-01-01T00:00:00Z", -11676096000},
                                                   {"1677-09-21T00:12:43.145224192Z", -9223372037},
                                                   {"1970-01-01T00:00:00Z", 0},
                                                   {"2262-04-11T23:47:16.854775808Z", 9223372036},
                                                   {"9999-12-31T23:59:59Z", 253402300799},
                                                   {"9999-12-31T23:59:59.999999999+08:00", 253402271999},
                                                   {"0000-01-01T00:00:00-08:00", -62167190400}}) {
    SCOPED_TRACE(c.text);
    auto t = base::ParseRFC3339(c.text);
    ASSERT_TRUE(t) << t.error().Text();
    // Seconds are rounded toward the past, with the fraction counted forward from there: the 1677
    // row lies at -9223372036.854775808 s and is held as -9223372037 plus 0.145224192.
    EXPECT_EQ(t->instant.seconds, c.unixSeconds);
    EXPECT_EQ(base::FormatRFC3339Nano(*t), c.text);
  }
  // The zero value is the usual text of an unset time.
  EXPECT_EQ(base::FormatRFC3339(base::ZonedTime{}), "0001-01-01T00:00:00Z");
  // Spans between far instants saturate instead of wrapping.
  auto a = base::ParseRFC3339("0001-01-01T00:00:00Z").value().instant;
  auto b = base::ParseRFC3339("9999-12-31T23:59:59Z").value().instant;
  // A 64-bit count of nanoseconds reaches about 292 years, far less than the gap between these two
  // instants.
  EXPECT_EQ(b - a, std::chrono::nanoseconds::max());
  EXPECT_EQ(a - b, std::chrono::nanoseconds::min());
  // Saturation depends on the distance, not on the date: a day's span at year 1 is still exact.
  EXPECT_EQ((a + std::chrono::hours(24)) - a, std::chrono::hours(24));
}

// The clock's whole range converts without overflow, its earliest time point included (its
// floor to whole seconds lies outside the range), and instants beyond it clamp to its ends.
TEST(Time, ClockTimePointsConvertOverTheWholeRange) {
  const base::Instant earliest = base::Instant::FromSys(base::SysTime::min());
  EXPECT_EQ(earliest, (base::Instant{-9223372037, 145224192}));
  const base::Instant latest = base::Instant::FromSys(base::SysTime::max());
  EXPECT_EQ(latest, (base::Instant{9223372036, 854775807}));
  // One nanosecond before the epoch is second -1 plus 999999999 ns; the nanosecond part does not
  // go negative.
  EXPECT_EQ(base::Instant::FromSys(base::SysTime{} - std::chrono::nanoseconds(1)), (base::Instant{-1, 999999999}));
  // Two seconds inside the lower end the conversion back is exact, without clamping.
  EXPECT_EQ(base::Instant::FromSys(base::SysTime::min() + std::chrono::seconds(2)).ToSys(),
            base::SysTime::min() + std::chrono::seconds(2));
  EXPECT_EQ(base::ParseRFC3339("0001-01-01T00:00:00Z").value().instant.ToSys(), base::SysTime::min());
  EXPECT_EQ(base::ParseRFC3339("9999-12-31T23:59:59Z").value().instant.ToSys(), base::SysTime::max());
  // The local form of the earliest time point (a log line may carry it).
  EXPECT_EQ(base::ToLocal(base::SysTime::min()).instant, earliest);
}

}  // namespace

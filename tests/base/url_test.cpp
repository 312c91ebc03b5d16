// Query strings: escaping, parsing and the sorted form encoding.
#include "base/url.h"

#include <gtest/gtest.h>

namespace {

// Checks the query helpers against literal strings, with no state shared between tests. The table
// here runs each pair both ways, so it pins the escaped form and its inverse; the later tests go
// from text to a Values map and from a map back to text.
TEST(Url, QueryEscapeRoundTrips) {
  struct Case {
    std::string in, want;
  };
  // The last pair gives its length, 2, because a string built from the bare literal would end at
  // the NUL and be empty.
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"abcXYZ019-_.~", "abcXYZ019-_.~"},
                                         {"a b", "a+b"},
                                         {"5.10.110 #1 SMP", "5.10.110+%231+SMP"},
                                         {"a+b&c=d/e?f;g@h$i,j:k", "a%2Bb%26c%3Dd%2Fe%3Ff%3Bg%40h%24i%2Cj%3Ak"},
                                         {"设备", "%E8%AE%BE%E5%A4%87"},
                                         {std::string("\0\xff", 2), "%00%FF"}}) {
    EXPECT_EQ(base::url::QueryEscape(c.in), c.want) << c.in;
    auto back = base::url::QueryUnescape(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(*back, c.in);
  }
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) EXPECT_FALSE(base::url::QueryUnescape(bad)) << bad;
  EXPECT_EQ(*base::url::QueryUnescape("%e8%ae%be"), "设");
}

TEST(Url, ParseQuerySkipsWhatDoesNotDecode) {
  // The doubled & adds no entry, while "=empty" is kept under the empty key. The bad and semi
  // pairs vanish whole, and "eq=a=b" splits at its first equals sign only.
  base::url::Values v = base::url::ParseQuery("b=2&a=1&&b=3&flag&=empty&bad=%zz&semi=1;x=2&sp=x+y%20z&eq=a=b");
  base::url::Values want = {{"a", {"1"}},    {"b", {"2", "3"}}, {"flag", {""}},
                            {"", {"empty"}}, {"sp", {"x y z"}}, {"eq", {"a=b"}}};
  EXPECT_EQ(v, want);
  EXPECT_TRUE(base::url::ParseQuery("").empty());
}

TEST(Url, EncodeQuerySortsKeysAndKeepsValueOrder) {
  // Byte order puts "Z" (0x5A) before "a" (0x61); the values 2, 1 stay unsorted.
  base::url::Values v = {{"deviceID", {""}}, {"Z", {"1"}}, {"a", {"2", "1"}}, {"a b", {"c&d"}}};
  EXPECT_EQ(base::url::EncodeQuery(v), "Z=1&a=2&a=1&a+b=c%26d&deviceID=");
  EXPECT_EQ(base::url::EncodeQuery({}), "");
}

}  // namespace

// The request and answer values of the local API's handlers: header names without letter case, the
// first value of a name, the content setter and header values that would split the answer's head.
#include "utils/api/http_message.h"

#include <gtest/gtest.h>

namespace {

using utils::api::HeaderNameLess;
using utils::api::HttpRequest;
using utils::api::HttpResponse;

TEST(HeaderNameLess, OrdersByNameIgnoringAsciiCase) {
  struct Case {
    std::string a, b;
    bool less;
  };
  const std::vector<Case> cases = {
      {"Content-Type", "content-type", false},
      {"content-type", "Content-Type", false},
      {"a", "B", true},
      {"Z", "a", false},  // byte order would put every capital first
      {"Connection", "Content-Length", true},
      {"Content-Length", "content-type", true},
      {"Keep-Alive", "content-type", false},
      {"abc", "ABCD", true},
      {"x-b", "X_B", true},            // only letters fold: '-' stays below '_'
      {"\xC3\x84", "\xC3\xA4", true},  // bytes past ASCII compare unsigned and unfolded
      {"", "a", true},
  };
  HeaderNameLess less;
  for (const auto& c : cases) EXPECT_EQ(less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(HttpRequest, HeaderLookupIgnoresCaseAndGivesTheFirstValue) {
  HttpRequest r;
  r.headers.emplace("X-Token", "one");
  r.headers.emplace("x-token", "two");
  r.headers.emplace("Host", "h");
  EXPECT_EQ(r.Header("x-TOKEN"), "one");
  EXPECT_EQ(r.Header("HOST"), "h");
  EXPECT_EQ(r.Header("X-Other"), "");
  EXPECT_EQ(r.headers.count("X-TOKEN"), 2u);
}

TEST(HttpResponse, SetContentReplacesEveryContentTypeAndKeepsOtherHeaders) {
  HttpResponse w;
  EXPECT_EQ(w.status, HttpResponse::kStatusUnset);
  w.SetHeader("content-type", "text/html");
  w.SetHeader("CONTENT-TYPE", "text/xml");
  w.SetHeader("X-Kept", "1");
  w.SetContent("{}\n", "application/json");
  EXPECT_EQ(w.body, "{}\n");
  EXPECT_EQ(w.headers.count("Content-Type"), 1u);
  EXPECT_EQ(w.Header("content-type"), "application/json");
  EXPECT_EQ(w.Header("x-kept"), "1");
  EXPECT_EQ(w.status, HttpResponse::kStatusUnset) << "setting content answers nothing yet";
}

TEST(HttpResponse, HeadersWithALineBreakAreDropped) {
  struct Case {
    std::string name, value;
  };
  const std::vector<Case> cases = {
      {"X-A", "1\r\nSet-Cookie: x"}, {"X-B", "1\n"}, {"X-C", "\r"}, {"X-D\r\nX-E", "1"}, {"X-F\n", "1"}};
  HttpResponse w;
  for (const auto& c : cases) w.SetHeader(c.name, c.value);
  EXPECT_TRUE(w.headers.empty());
  w.SetContent("x", "text/plain\r\nX-Injected: 1");
  EXPECT_EQ(w.body, "x");
  EXPECT_TRUE(w.headers.empty()) << "a content type with a line break is dropped, not sent";
}

}  // namespace

// The JSON body of the local API's answers.
#include "utils/api/utils.h"

#include <gtest/gtest.h>

namespace {

TEST(Response, IsOneJsonLineInFieldOrderWithErrorOnlyWhenSet) {
  struct Case {
    utils::api::Response r;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{.Success = true, .Message = "服务正常运行", .Error = ""}, R"({"success":true,"message":"服务正常运行"})"},
      {{.Success = false, .Message = "请求失败", .Error = "只支持GET方法"},
       R"({"success":false,"message":"请求失败","error":"只支持GET方法"})"},
      {{.Success = false, .Message = "", .Error = ""}, R"({"success":false,"message":""})"},
      // Safe to embed in HTML and script: <, >, & and the JavaScript line separators are escaped.
      {{.Success = false, .Message = "请求失败", .Error = "a<b>&c\u2028d\u2029e\"f\\g\nh\ti\x01"},
       R"({"success":false,"message":"请求失败","error":"a\u003cb\u003e\u0026c\u2028d\u2029e\"f\\g\nh\ti\u0001"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.ToJSON(), c.json);
}

TEST(RespondJSON, SetsStatusContentTypeAndATrailingNewline) {
  utils::api::HttpResponse w;
  utils::api::respondJSON(w, 500, {.Success = false, .Message = "请求失败", .Error = "更新失败: x"});
  // The status passed in and the JSON body are independent: respondJSON does not derive one from
  // the other.
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.Header("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"success\":false,\"message\":\"请求失败\",\"error\":\"更新失败: x\"}\n");
}

TEST(ValidateMethod, AcceptsOnlyTheExactMethod) {
  // The lower-case and mixed-case spellings show that the comparison is case-sensitive, and HEAD
  // is not let through as a kind of GET.
  for (const char* method : {"GET", "HEAD", "POST", "get", "Get", "OPTIONS"}) {
    utils::api::HttpRequest r;
    r.method = method;
    // A fresh response for each method, so a 405 from one round cannot hide a missing answer in
    // the next.
    utils::api::HttpResponse w;
    bool ok = utils::api::validateMethod(w, r, "GET");
    EXPECT_EQ(ok, std::string(method) == "GET") << method;
    if (ok) {
      EXPECT_EQ(w.status, -1) << "nothing answered yet";
    } else {
      EXPECT_EQ(w.status, 405) << method;
      EXPECT_EQ(w.body, "{\"success\":false,\"message\":\"请求失败\",\"error\":\"只支持GET方法\"}\n");
    }
  }
}

}  // namespace

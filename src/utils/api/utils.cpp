#include "utils/api/utils.h"

#include "base/json_strict.h"

namespace utils::api {

std::string Response::ToJSON() const {
  base::json::Writer w;
  w.BeginObject().Key("success").Bool(Success).Key("message").String(Message);
  if (!Error.empty()) w.Key("error").String(Error);
  w.EndObject();
  return w.Take();
}

bool validateMethod(HttpResponse& w, const HttpRequest& r, std::string_view allowed) {
  if (r.method == allowed) return true;
  respondJSON(w, 405,
              Response{.Success = false, .Message = "请求失败", .Error = "只支持" + std::string(allowed) + "方法"});
  return false;
}

void respondJSON(HttpResponse& w, int status, const Response& body) {
  w.status = status;
  w.SetContent(body.ToJSON() + "\n", "application/json");
}

}  // namespace utils::api

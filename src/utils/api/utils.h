// The answer side of the local API: the JSON body every route sends, the method check and the one
// way answers are written.
#pragma once

#include <string>
#include <string_view>

#include "utils/api/http_message.h"

namespace utils::api {

/// The JSON body of every answer: {"success":..,"message":..,"error":..}, keys in this order,
/// "error" left out when empty.
struct Response {
  bool Success = false;
  std::string Message;
  std::string Error;

  /// One line of JSON (no newline). <, >, & and U+2028/U+2029 inside strings are \u escapes, so
  /// the text is safe to embed in HTML or script.
  std::string ToJSON() const;
};

/// True when the request's method is exactly `allowed` (letter case counts). Otherwise answers 405
/// with {success false, "请求失败", "只支持<allowed>方法"} and returns false.
bool validateMethod(HttpResponse& w, const HttpRequest& r, std::string_view allowed);

/// Answers `status` with Content-Type "application/json" and `body` as one JSON line followed by a
/// newline. A failure to deliver the answer is the connection's business and is not reported.
void respondJSON(HttpResponse& w, int status, const Response& body);

}  // namespace utils::api

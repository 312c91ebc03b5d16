// The request a route handler of the local API receives and the answer it fills in: plain values
// holding only what the handlers and the server use. They are our own rather than a library's so
// the agent links no HTTP server library; the server writes the answer's head itself.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace utils::api {

/// Orders header names ignoring ASCII letter case, so "content-type" and "Content-Type" are one name.
struct HeaderNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

/// Header fields by name, several values per name allowed, in the order of their names ignoring
/// letter case (the order in which an answer's head lists them).
using HttpHeaders = std::multimap<std::string, std::string, HeaderNameLess>;

struct HttpRequest {
  std::string method;  // as received, letter case kept
  std::string target;  // the request target as received, query included
  std::string path;    // the target's path, percent escapes decoded, without the query
  HttpHeaders headers;
  std::string body;
  std::string remoteAddr;  // the client's IP address, without brackets
  int remotePort = 0;

  /// The first value of header `name` (letter case ignored); empty when absent.
  std::string Header(std::string_view name) const;
};

struct HttpResponse {
  /// kStatusUnset until a handler answers; the server then sends 200.
  static constexpr int kStatusUnset = -1;
  int status = kStatusUnset;
  HttpHeaders headers;
  std::string body;

  /// Adds a header. A name or value holding CR or LF is dropped: it would split the answer's head.
  void SetHeader(std::string name, std::string value);
  /// The first value of header `name` (letter case ignored); empty when absent.
  std::string Header(std::string_view name) const;
  /// Sets the body and replaces any Content-Type with `contentType`.
  void SetContent(std::string content, std::string contentType);
};

}  // namespace utils::api

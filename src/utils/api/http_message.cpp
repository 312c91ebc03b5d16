#include "utils/api/http_message.h"

#include <algorithm>

namespace utils::api {
namespace {

// ASCII only: header names are tokens, and the locale must not change how they compare.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string FirstValue(const HttpHeaders& headers, std::string_view name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(Lower(x)) < static_cast<unsigned char>(Lower(y));
  });
}

std::string HttpRequest::Header(std::string_view name) const { return FirstValue(headers, name); }

std::string HttpResponse::Header(std::string_view name) const { return FirstValue(headers, name); }

void HttpResponse::SetHeader(std::string name, std::string value) {
  if (HasLineBreak(name) || HasLineBreak(value)) return;
  headers.emplace(std::move(name), std::move(value));
}

void HttpResponse::SetContent(std::string content, std::string contentType) {
  body = std::move(content);
  auto [first, last] = headers.equal_range(std::string_view("Content-Type"));
  headers.erase(first, last);
  SetHeader("Content-Type", std::move(contentType));
}

}  // namespace utils::api

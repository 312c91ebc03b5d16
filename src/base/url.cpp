/*
 * Turns query text into a sorted map of decoded values and back. ParseQuery cuts at the separators
 * before QueryUnescape decodes the pieces, so an escaped "&" or "=" stays part of its key or
 * value. EncodeQuery escapes keys and values before it joins them, for the same reason.
 */
#include "base/url.h"

#include "base/hex.h"

namespace base::url {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // As a signed char, a byte from 0x80 up could be negative and index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // The bounds are tested first, so a "%" near the end gives -1 instead of a read past the
      // text. "%2F" gives 2 * 16 + 15, the byte 47.
      int hi = i + 1 < text.size() ? HexDigitValue(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? HexDigitValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Fail("invalid URL escape \"" + std::string(text.substr(i, std::min<size_t>(3, text.size() - i))) + "\"");
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Values ParseQuery(std::string_view rawQuery) {
  Values values;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    // Only the first "=" separates: "a=b=c" has the value "b=c". Without one, eq is npos and the
    // key takes the whole piece.
    auto key = QueryUnescape(piece.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!key || !value) continue;
    values[std::move(*key)].push_back(std::move(*value));
  }
  return values;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string k = QueryEscape(key);
    // A key with an empty list writes nothing.
    for (const std::string& v : list) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

}  // namespace base::url

#include "base/hex.h"

#include <cstdio>

namespace base {
namespace {

Error InvalidByte(char c) {
  auto b = static_cast<unsigned char>(c);
  char buf[48];
  if (b >= 0x20 && b < 0x7f) std::snprintf(buf, sizeof buf, "invalid byte: U+%04X '%c'", b, b);
  else std::snprintf(buf, sizeof buf, "invalid byte: %#02x", b);
  return Error(buf);
}

}  // namespace

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::vector<std::uint8_t>> DecodeHex(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexDigitValue(text[i]), lo = HexDigitValue(text[i + 1]);
    if (hi < 0) return Fail(InvalidByte(text[i]));
    if (lo < 0) return Fail(InvalidByte(text[i + 1]));
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  if (i < text.size()) {
    if (HexDigitValue(text[i]) < 0) return Fail(InvalidByte(text[i]));
    return Fail("odd length hex string");
  }
  return out;
}

}  // namespace base

#include "base/fold.h"

#include <locale.h>
#include <wctype.h>

namespace base {
namespace {

// One character of `s` at `pos`, advancing `pos`; malformed sequences give U+FFFD for one byte.
char32_t NextRune(std::string_view s, size_t& pos) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(pos);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  int len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (len == 0 || c > 0xF4 || pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  char32_t r = c & (0x7F >> len);
  for (int i = 1; i < len; ++i) {
    unsigned char cc = b(pos + i);
    if ((cc & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    r = r << 6 | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((len == 3 && r < 0x800) || (len == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return r;
}

// The C library's Unicode case tables, independent of the process's own locale. When the UTF-8
// locale is not available only ASCII letters fold.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return loc;
}

bool SameFolded(char32_t x, char32_t y) {
  if (x == y) return true;
  if (x < 0x80 && y < 0x80) {
    auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    return lower(x) == lower(y);
  }
  // The Turkish dotted capital I and dotless small i map to ASCII letters in the case tables but
  // have no simple case folding: they equal only themselves.
  if (x == 0x130 || x == 0x131 || y == 0x130 || y == 0x131) return false;
  locale_t loc = Utf8Locale();
  if (loc == nullptr) return false;
  auto wx = static_cast<wint_t>(x), wy = static_cast<wint_t>(y);
  return towlower_l(wx, loc) == towlower_l(wy, loc) || towupper_l(wx, loc) == towupper_l(wy, loc);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (!SameFolded(NextRune(a, i), NextRune(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace base

// The query encoder: escaped text holds only unreserved characters, "+" and "%XX", and unescapes
// to the original; a parsed query written back parses to the same values, and that text is stable.
#include <cctype>
#include <string>

#include "base/url.h"
#include "fuzz_common.h"

namespace {

bool OnlyAllowed(const std::string& s, std::string_view extra = "") {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+') continue;
    if (extra.find(static_cast<char>(c)) != std::string_view::npos) continue;
    if (c == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

void CheckEscape(std::string_view text) {
  const std::string escaped = base::url::QueryEscape(text);
  FUZZ_CHECK(OnlyAllowed(escaped));
  auto back = base::url::QueryUnescape(escaped);
  FUZZ_CHECK(back.has_value() && *back == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  CheckEscape(text);
  if (auto plain = base::url::QueryUnescape(text)) CheckEscape(*plain);

  const base::url::Values values = base::url::ParseQuery(text);
  for (const auto& [key, list] : values) {
    CheckEscape(key);
    for (const auto& v : list) CheckEscape(v);
  }
  const std::string encoded = base::url::EncodeQuery(values);
  FUZZ_CHECK(OnlyAllowed(encoded, "=&"));
  const base::url::Values again = base::url::ParseQuery(encoded);
  FUZZ_CHECK(again == values);
  FUZZ_CHECK(base::url::EncodeQuery(again) == encoded);
  return 0;
}

// The JSON reader: any text either parses or is refused with an error; what parses is written back
// as JSON that reads as the same document, and writing that again changes nothing.
#include <charconv>
#include <string>
#include <vector>

#include "base/json_strict.h"
#include "fuzz_common.h"

namespace json = base::json;

namespace {

bool Same(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::kNull: return true;
    case json::Kind::kBool:
    case json::Kind::kNumber:  // numbers are kept as written
      return a.raw() == b.raw();
    case json::Kind::kString: return a.String() == b.String();
    case json::Kind::kArray: {
      auto x = a.Elements(), y = b.Elements();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!Same(x[i], y[i])) return false;
      return true;
    }
    case json::Kind::kObject: {
      auto x = a.Members(), y = b.Members();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (x[i].key != y[i].key || !Same(x[i].value, y[i].value)) return false;
      return true;
    }
  }
  return false;
}

void CheckTypedDecoding(const json::Value& v) {
  // A refused array leaves the destination as it was.
  std::vector<std::string> out{"sentinel"};
  auto st = json::DecodeArray(v, "Fuzz.list", out, [](const json::Value& e, std::string& s) -> base::Status {
    auto r = json::ToString(e, "Fuzz.item");
    if (!r) return std::unexpected(r.error());
    s = std::move(*r);
    return {};
  });
  if (!st) FUZZ_CHECK(out.size() == 1 && out[0] == "sentinel");

  if (auto n = json::ToInt32(v, "Fuzz.n")) {
    int64_t back = 0;
    auto raw = v.raw();
    auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), back);
    FUZZ_CHECK(ec == std::errc() && end == raw.data() + raw.size() && back == *n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(fuzz::AsText(data, size));
  auto parsed = json::Parse(text);

  json::Writer w;
  auto raw = w.Raw(text);
  FUZZ_CHECK(raw.has_value() == parsed.has_value());
  if (!parsed) {
    FUZZ_CHECK(w.str() == "null");
    return 0;
  }
  const std::string once = w.Take();
  auto again = json::Parse(once);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(Same(*parsed, *again));

  json::Writer w2;
  FUZZ_CHECK(w2.Raw(once).has_value());
  FUZZ_CHECK(w2.str() == once);

  // The indented form reads as the same document.
  json::Writer wi(json::Layout::kIndented);
  FUZZ_CHECK(wi.Raw(text).has_value());
  json::Writer w3;
  FUZZ_CHECK(w3.Raw(wi.str()).has_value());
  FUZZ_CHECK(w3.str() == once);

  CheckTypedDecoding(*parsed);
  for (const auto& e : parsed->Elements()) CheckTypedDecoding(e);
  return 0;
}

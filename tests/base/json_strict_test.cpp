// The strict JSON layer: validation with exact error texts, raw spans, typed decoding rules and the
// escaping writer.
#include "base/json_strict.h"

#include <gtest/gtest.h>

namespace json = base::json;

namespace {

// Feeds literal JSON to json::Parse, hands the resulting Value to its accessors or to ToInt32,
// ObjectDecoder and DecodeArray, and checks what json::Writer, Marshal and AppendString produce.
// Results are compared as exact strings nearly throughout, so a changed error wording, blank or
// escape fails a test. Failed results are expected to carry an error whose text names the
// offending character, type or field. Record and DecodeRecord serve both object decoder tests,
// which start each decode from a fresh Record; no state passes between tests.
TEST(JsonParse, AcceptsValuesAndKeepsTheirRawText) {
  struct Case {
    std::string text;
    json::Kind kind;
    std::string raw;
  };
  for (const auto& c : std::vector<Case>{
           {" \t\r\n{\"a\" : [1, 2]}\n ", json::Kind::kObject, "{\"a\" : [1, 2]}"},
           {"[]", json::Kind::kArray, "[]"},
           {"\"x\\u00e9\"", json::Kind::kString, "\"x\\u00e9\""},
           {"-0.5E+3", json::Kind::kNumber, "-0.5E+3"},
           {"1e400", json::Kind::kNumber, "1e400"},
           {"0", json::Kind::kNumber, "0"},
           {"true", json::Kind::kBool, "true"},
           {" null ", json::Kind::kNull, "null"},
           {"\"\xe4\xb8\xad\xf0\x9f\x98\x80\"", json::Kind::kString, "\"\xe4\xb8\xad\xf0\x9f\x98\x80\""},
       }) {
    auto v = json::Parse(c.text);
    // Stops the test on a failed parse, because v-> below is valid only when a value is present.
    ASSERT_TRUE(v) << c.text << ": " << v.error().Text();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    // Only whitespace outside the value is cut. The first case loses its leading and trailing
    // blanks but keeps the one before the colon and the one after the comma. 1e400 exceeds a
    // double's range and still parses, as its text is kept and not converted.
    EXPECT_EQ(v->raw(), c.raw) << c.text;
  }
}

// The error names the first byte that cannot continue the text, together with what was being read.
// In "01" the 0 is already a complete number, so the 1 is reported as following the top-level
// value. Text that merely stops early, such as "nul" or "1.", gives the end-of-input error
// instead.
TEST(JsonParse, RejectsMalformedTextWithPreciseErrors) {
  struct Case {
    std::string text, error;
  };
  for (const auto& c : std::vector<Case>{
           {"", "unexpected end of JSON input"},
           {"   ", "unexpected end of JSON input"},
           {"<html><body>502 Bad Gateway</body></html>", "invalid character '<' looking for beginning of value"},
           {"{\"a\":1", "unexpected end of JSON input"},
           {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
           {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
           {"[1,]", "invalid character ']' looking for beginning of value"},
           {"{\"a\" 1}", "invalid character '1' after object key"},
           {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
           {"[1 2]", "invalid character '2' after array element"},
           {"{} x", "invalid character 'x' after top-level value"},
           {"01", "invalid character '1' after top-level value"},
           {"1.", "unexpected end of JSON input"},
           {"1.x", "invalid character 'x' after decimal point in numeric literal"},
           {"1e+x", "invalid character 'x' in exponent of numeric literal"},
           {"-x", "invalid character 'x' in numeric literal"},
           {"+1", "invalid character '+' looking for beginning of value"},
           {"NaN", "invalid character 'N' looking for beginning of value"},
           {"trux", "invalid character 'x' in literal true (expecting 'e')"},
           {"nul", "unexpected end of JSON input"},
           {"\"a\tb\"", "invalid character '\\t' in string literal"},
           {"\"\\x\"", "invalid character 'x' in string escape code"},
           {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
           {"'a'", "invalid character '\\'' looking for beginning of value"},
           {"\"\xff\"", "invalid UTF-8 in string literal"},
           {"\"\xc0\xaf\"", "invalid UTF-8 in string literal"},                             // overlong "/"
           {"\"\xed\xa0\x80\"", "invalid UTF-8 in string literal"},                         // an encoded surrogate
           {"\"\xe4\xb8\"", "invalid UTF-8 in string literal"},                             // truncated sequence
           {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value"},  // byte order mark
       }) {
    auto v = json::Parse(c.text);
    ASSERT_FALSE(v) << c.text;
    // The reported byte is itself escaped where needed: a tab shows as \t, a single quote as \'
    // and the byte 0xEF as \xef. Bad UTF-8 inside a string gets one fixed text that names no byte.
    EXPECT_EQ(v.error().Text(), c.error) << c.text;
  }
}

TEST(JsonParse, BoundsNestingWithoutRecursion) {
  // The brackets balance here and in tooDeep, so depth alone decides: kMaxDepth levels pass and
  // one more is refused.
  std::string ok = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  EXPECT_TRUE(json::Parse(ok));
  std::string tooDeep = std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']');
  ASSERT_FALSE(json::Parse(tooDeep));
  EXPECT_EQ(json::Parse(tooDeep).error().Text(), "exceeded max depth");
  // Far beyond any stack: fails cleanly, with objects as with arrays.
  EXPECT_FALSE(json::Parse(std::string(100000, '[')));
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  // These objects are never closed, so the depth error, and not the end-of-input one, shows that
  // parsing stops at the limit before it reaches the end of the text.
  EXPECT_EQ(json::Parse(objects).error().Text(), "exceeded max depth");
}

TEST(JsonValue, MembersKeepRawSpansDuplicatesAndOrder) {
  // Uneven blanks, an escaped key and a second "b" are deliberate: each one is checked below.
  std::string text = "{ \"b\" : [1, {\"x\": \"y\"}] ,\n \"\\u0061\":\"\\u00e9<\\n\", \"b\":  2.50 ,\"n\":null}";
  auto v = json::Parse(text);
  ASSERT_TRUE(v);
  auto members = v->Members();
  // Both "b" members are counted, as Members neither merges nor drops duplicates.
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[0].value.raw(), "[1, {\"x\": \"y\"}]");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[1].value.raw(), "\"\\u00e9<\\n\"");
  EXPECT_EQ(members[1].value.String(), "\xc3\xa9<\n");
  // The blanks around the number are gone but its trailing zero stays, so the text is not rebuilt
  // from a parsed number.
  EXPECT_EQ(members[2].value.raw(), "2.50");
  EXPECT_TRUE(members[3].value.IsNull());

  auto elements = members[0].value.Elements();
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_EQ(elements[0].raw(), "1");
  EXPECT_EQ(elements[1].raw(), "{\"x\": \"y\"}");
  EXPECT_TRUE(members[0].value.Members().empty());  // not an object
}

// The tokens are C++ raw strings, so the backslashes reach the parser unchanged. A surrogate pair
// joins into one character: d83d and de00 give 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, four
// bytes in UTF-8. An unpaired half becomes U+FFFD (ef bf bd), and whatever follows it is still
// decoded by itself, as the "!" and the "A" show.
TEST(JsonValue, StringEscapesDecode) {
  struct Case {
    std::string token, want;
  };
  for (const auto& c : std::vector<Case>{
           {R"("a\"b\\c\/d")", "a\"b\\c/d"},
           {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
           {R"("\u4e2d\u6587")", "\xe4\xb8\xad\xe6\x96\x87"},
           {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
           {R"("\ud83d!")", "\xef\xbf\xbd!"},  // lone high surrogate
           {R"("\ude00")", "\xef\xbf\xbd"},    // lone low surrogate
           {R"("\ud83d\u0041")",
            "\xef\xbf\xbd"
            "A"},  // high surrogate followed by a non-surrogate
       }) {
    auto v = json::Parse(c.token);
    ASSERT_TRUE(v) << c.token;
    EXPECT_EQ(v->String(), c.want) << c.token;
  }
}

TEST(JsonDecode, Int32AcceptsOnlyWholeNumbersInRange) {
  struct Case {
    std::string text;
    bool ok;
    // Compared only when ok is set. The lowest value is spelled -2147483647 - 1 in the table
    // because 2147483648, to which the minus would apply, does not fit in a 32-bit int.
    int32_t want;
  };
  for (const auto& c : std::vector<Case>{
           {"0", true, 0},
           {"-0", true, 0},
           {"42", true, 42},
           {"2147483647", true, 2147483647},
           {"-2147483648", true, -2147483647 - 1},
           {"2147483648", false, 0},
           {"-2147483649", false, 0},
           {"99999999999999999999999", false, 0},
           {"1.0", false, 0},
           {"1.5", false, 0},
           {"1e2", false, 0},
           {"1e400", false, 0},
           {"\"1\"", false, 0},
           {"true", false, 0},
           {"[1]", false, 0},
       }) {
    auto v = json::Parse(c.text);
    // Each text is valid JSON, so a refusal below comes from ToInt32 and not from the parser.
    ASSERT_TRUE(v) << c.text;
    auto n = json::ToInt32(*v, "T.f");
    // The spelling counts as well as the value: 1.0 and 1e2 are whole numbers but are refused for
    // their fraction or exponent, while -0 is accepted as 0.
    EXPECT_EQ(n.has_value(), c.ok) << c.text;
    if (n && c.ok) {
      EXPECT_EQ(*n, c.want) << c.text;
    }
  }
  // A number that does not fit is quoted in the error; for another kind, as in the next check,
  // only the kind is named. "T.f" is the caller's label for the target.
  EXPECT_EQ(json::ToInt32(*json::Parse("1.5"), "T.f").error().Text(),
            "json: cannot unmarshal number 1.5 into T.f of type int32");
  EXPECT_EQ(json::ToInt32(*json::Parse("\"1\""), "T.f").error().Text(),
            "json: cannot unmarshal string into T.f of type int32");
}

// Has one field for each decoding method that DecodeRecord calls. The initial values are what a
// missing key leaves behind.
struct Record {
  std::string s;
  int32_t i = 0;
  bool b = false;
  base::ZonedTime t;
  std::map<std::string, std::string> m;
  std::string raw;
};

// Parse errors are passed on as they are. The chained field calls return no status of their own to
// check, so a decoding error comes out only through Finish, whose result must not be dropped.
// "Rec" and the key form the path in error texts, such as Rec.s.
base::Status DecodeRecord(std::string_view text, Record& r) {
  auto v = json::Parse(text);
  if (!v) return std::unexpected(v.error());
  json::ObjectDecoder d(*v, "Rec");
  d.String("s", r.s).Int32("i", r.i).Bool("b", r.b).Time("t", r.t).StringMap("m", r.m).Raw("raw", r.raw);
  return d.Finish();
}

TEST(JsonDecode, ObjectDecoderRules) {
  Record r;
  // The nested "unknown" member matches no field and must be skipped without an error.
  ASSERT_TRUE(DecodeRecord(R"({"s":"x","i":7,"b":true,"t":"2025-03-01T08:15:30+08:00","m":{"k":"v","n":null},
                               "raw":{"a": [1]},"unknown":{"deep":[1,2,{"x":null}]}})",
                           r));
  EXPECT_EQ(r.s, "x");
  EXPECT_EQ(r.i, 7);
  EXPECT_TRUE(r.b);
  // +08:00 is kept as 28800 seconds and not folded into UTC.
  EXPECT_EQ(r.t.offsetSeconds, 8 * 3600);
  // A null inside the map keeps its key and gives an empty string.
  EXPECT_EQ((r.m), (std::map<std::string, std::string>{{"k", "v"}, {"n", ""}}));
  EXPECT_EQ(r.raw, R"({"a": [1]})");

  Record nulls;
  ASSERT_TRUE(DecodeRecord(R"({"s":null,"i":null,"b":null,"t":null,"m":null,"raw":null})", nulls));
  EXPECT_EQ(nulls.s, "");
  EXPECT_EQ(nulls.i, 0);
  EXPECT_FALSE(nulls.b);
  EXPECT_EQ(nulls.t, base::ZonedTime{});
  EXPECT_TRUE(nulls.m.empty());
  EXPECT_EQ(nulls.raw, "null");  // a raw field keeps null as text: it was present

  Record empty;
  // A top-level null decodes like an object without members, so raw stays empty here, unlike the
  // "null" text above.
  ASSERT_TRUE(DecodeRecord("null", empty));
  EXPECT_EQ(empty.raw, "");

  Record dup;
  // The last duplicate wins. The first "i" is a string, which Int32 would refuse, so success shows
  // that its type no longer matters once a later "i" follows.
  ASSERT_TRUE(DecodeRecord(R"({"s":"first","s":"last","i":"not a number","i":3})", dup));
  EXPECT_EQ(dup.s, "last");
  EXPECT_EQ(dup.i, 3);
}

TEST(JsonDecode, ObjectDecoderTypeErrors) {
  struct Case {
    std::string text, error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"s":1})", "json: cannot unmarshal number into Rec.s of type string"},
           {R"({"i":"1"})", "json: cannot unmarshal string into Rec.i of type int32"},
           {R"({"i":2147483648})", "json: cannot unmarshal number 2147483648 into Rec.i of type int32"},
           {R"({"b":1})", "json: cannot unmarshal number into Rec.b of type bool"},
           {R"({"b":"true"})", "json: cannot unmarshal string into Rec.b of type bool"},
           {R"({"t":1700000000})", "json: cannot unmarshal number into Rec.t of type time"},
           {R"({"m":["a"]})", "json: cannot unmarshal array into Rec.m of type object of strings"},
           {R"({"m":{"k":1}})", "json: cannot unmarshal number into Rec.m[k] of type string"},
           {R"({"s":"a\u0000b"})", "json: Rec.s: text contains a NUL character"},
           {R"([])", "json: cannot unmarshal array into value of type Rec"},
           {R"("x")", "json: cannot unmarshal string into value of type Rec"},
       }) {
    Record r;
    auto st = DecodeRecord(c.text, r);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Text(), c.error) << c.text;
  }
  Record r;
  auto st = DecodeRecord(R"({"t":"2025-03-01 08:15:30"})", r);
  ASSERT_FALSE(st);
  // rfind with position 0 can match only at the start, so this compares the prefix and leaves the
  // time parser's own wording open. The input has a blank where RFC 3339 decoding here wants a T.
  EXPECT_EQ(st.error().Text().rfind("json: Rec.t: parsing time \"2025-03-01 08:15:30\" as RFC 3339: ", 0), 0u)
      << st.error().Text();
}

TEST(JsonDecode, ArraysDecodeWholeOrNotAtAll) {
  // Decodes one element, writing to out only on success and passing the error on otherwise.
  auto decodeInt = [](const json::Value& v, int32_t& out) -> base::Status {
    auto n = json::ToInt32(v, "element");
    if (!n) return std::unexpected(n.error());
    out = *n;
    return {};
  };
  // The old 9 shows that a successful decode replaces the contents and does not append to them.
  std::vector<int32_t> out{9};
  ASSERT_TRUE(json::DecodeArray(*json::Parse("[1, 2 ,3]"), "list", out, decodeInt));
  EXPECT_EQ(out, (std::vector<int32_t>{1, 2, 3}));
  ASSERT_TRUE(json::DecodeArray(*json::Parse("null"), "list", out, decodeInt));
  EXPECT_TRUE(out.empty());
  out = {9};
  // The 1 decodes before 2.5 fails, so the check below proves that elements already decoded do not
  // leak into out.
  EXPECT_FALSE(json::DecodeArray(*json::Parse("[1, 2.5]"), "list", out, decodeInt));
  EXPECT_EQ(out, (std::vector<int32_t>{9}));  // untouched on error
  auto st = json::DecodeArray(*json::Parse("{}"), "list", out, decodeInt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: cannot unmarshal object into list of type array");
}

TEST(JsonWriter, EscapesStringsForHtmlAndJavaScript) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"plain", R"("plain")"},
           {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
           {"line\xe2\x80\xa8sep\xe2\x80\xa9", R"("line\u2028sep\u2029")"},
           {"\\ \b\f\n\r\t", R"("\\ \b\f\n\r\t")"},
           {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f)"
                                            "\x7f"
                                            R"(")"},
           {std::string("nul\0", 4), R"("nul\u0000")"},
           {"中文/é", "\"中文/é\""},
           {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
       }) {
    std::string out;
    json::AppendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWriter, CompactAndIndentedLayouts) {
  // ordered_json keeps insertion order, so "z" must come out before "a". The value of "u" is 2^64
  // - 1, which a signed 64-bit integer or a double could not carry exactly.
  nlohmann::ordered_json v = {{"z", 1},
                              {"a", {{"list", {1, "two", nullptr, true}}, {"empty", nlohmann::ordered_json::object()}}},
                              {"e", nlohmann::ordered_json::array()},
                              {"u", uint64_t{18446744073709551615u}},
                              {"neg", -5}};
  EXPECT_EQ(json::Marshal(v),
            R"({"z":1,"a":{"list":[1,"two",null,true],"empty":{}},"e":[],"u":18446744073709551615,"neg":-5})");
  // Each level adds two blanks, and empty containers stay on one line as {} or [].
  EXPECT_EQ(json::Marshal(v, json::Layout::kIndented),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": {\n"
            "    \"list\": [\n"
            "      1,\n"
            "      \"two\",\n"
            "      null,\n"
            "      true\n"
            "    ],\n"
            "    \"empty\": {}\n"
            "  },\n"
            "  \"e\": [],\n"
            "  \"u\": 18446744073709551615,\n"
            "  \"neg\": -5\n"
            "}");
  // nlohmann::json keeps its keys sorted, and so does its output.
  EXPECT_EQ(json::Marshal(nlohmann::json{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})");
}

TEST(JsonWriter, ValuesInsideADocumentTakeItsDepthAndEscapes) {
  nlohmann::ordered_json app = {
      {"url", "http://h/a?x=1&y=<2>"}, {"args", {"a\nb", "\xe2\x80\xa8"}}, {"env", nlohmann::ordered_json::object()}};
  json::Writer w(json::Layout::kIndented);
  // The writer places commas and line breaks itself. app sits inside an object and an array, so
  // its brace is indented by 4 blanks and its keys by 6. Json takes both nlohmann types, sorted
  // and ordered.
  w.BeginObject().Key("apps").BeginArray().Json(app).EndArray().Key("n").Json(nlohmann::json(7)).EndObject();
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"apps\": [\n"
            "    {\n"
            "      \"url\": \"http://h/a?x=1\\u0026y=\\u003c2\\u003e\",\n"
            "      \"args\": [\n"
            "        \"a\\nb\",\n"
            "        \"\\u2028\"\n"
            "      ],\n"
            "      \"env\": {}\n"
            "    }\n"
            "  ],\n"
            "  \"n\": 7\n"
            "}");
  json::Writer compact;
  // A default-constructed ordered_json is null and is written as such.
  compact.BeginArray().Json(app).Json(nlohmann::ordered_json()).EndArray();
  EXPECT_EQ(compact.str(), R"([{"url":"http://h/a?x=1\u0026y=\u003c2\u003e","args":["a\nb","\u2028"],"env":{}},null])");
}

TEST(JsonWriter, DoublesUseTheShortestForm) {
  struct Case {
    double v;
    std::string want;
  };
  // Exponents start at 1e21 and below 1e-6: 1e20 is written out in full and 1e-7 is not, with no
  // zero padding in the exponent. NaN and infinity have no JSON spelling and become null.
  for (const auto& c : std::vector<Case>{{0.0, "0"},
                                         {1.0, "1"},
                                         {-2.5, "-2.5"},
                                         {0.1, "0.1"},
                                         {1e20, "100000000000000000000"},
                                         {1e21, "1e+21"},
                                         {1e-6, "0.000001"},
                                         {1e-7, "1e-7"},
                                         {1.5e-10, "1.5e-10"},
                                         {123456.789, "123456.789"},
                                         {std::nan(""), "null"},
                                         {HUGE_VAL, "null"}}) {
    json::Writer w;
    w.Double(c.v);
    EXPECT_EQ(w.str(), c.want) << c.v;
  }
}

TEST(JsonWriter, RawTextIsRelaidAndEscapedButKeepsNumbersAndEscapes) {
  std::string raw = "{ \"k<\" : [ 1.50 , 1e400, \"\\u00e9 & \\\" \xe2\x80\xa8\" ] , \"o\" : { } }";
  json::Writer compact;
  compact.BeginObject().Key("raw");
  ASSERT_TRUE(compact.Raw(raw));
  compact.Key("after").Int(1).EndObject();
  // Blanks are dropped, and "<", "&" and U+2028 are escaped in keys and strings alike. Existing
  // escapes and the numbers 1.50 and 1e400 stay as written, since decoding them would lose their
  // form.
  EXPECT_EQ(compact.str(), R"({"raw":{"k\u003c":[1.50,1e400,"\u00e9 \u0026 \" \u2028"],"o":{}},"after":1})");

  json::Writer indented(json::Layout::kIndented);
  indented.BeginArray();
  // The raw text takes the depth at which it is inserted: its own bracket is indented by 2 blanks,
  // its elements by 4.
  ASSERT_TRUE(indented.Raw("[1,{\"a\":[]}]"));
  indented.EndArray();
  EXPECT_EQ(indented.str(), "[\n  [\n    1,\n    {\n      \"a\": []\n    }\n  ]\n]");

  json::Writer bad;
  bad.BeginArray();
  // Refused text still fills its place with null, so the surrounding array stays valid JSON.
  EXPECT_FALSE(bad.Raw("{oops"));
  bad.EndArray();
  EXPECT_EQ(bad.str(), "[null]");
}

}  // namespace

// Strict JSON for documents that come from outside (the manifest server's replies) and for the
// files and answers the agent writes itself.
//
// Why our own reader beside nlohmann: the manifest keeps parts of a reply as their exact text (the
// reply's "data", the app groups we do not decode) to decode later and to write back with their
// numbers as sent, so the reader must hand out raw spans of values that are fully validated. No
// packaged reader does both. nlohmann has no spans. RapidJSON's SAX reader reports values, not
// where they stand in the text, refuses numbers beyond double range (1e400) and has no depth
// bound of its own. simdjson gives spans only through its on-demand API, which does not validate
// what it skips ({"k":tru}, [1,2,], 01 come back as spans); its validating DOM parse refuses
// numbers beyond 64 bits or double range that are valid JSON. Both report error codes where ours
// names the character and the place ("invalid character '}' in literal true (expecting 'e')").
//
// Reading: Parse validates the whole text once (strict syntax, valid UTF-8, bounded nesting) and
// hands out Values, which are views of the text. A Value keeps its exact raw text, so a caller can
// store a member verbatim and decode it later. ObjectDecoder and DecodeArray apply one set of rules
// to typed records: every key is optional, unknown keys are ignored, the last of duplicate keys
// wins, null leaves a field at its zero value, a value of another JSON type is an error, integers
// are 32-bit and must be written without fraction or exponent.
//
// Writing: nlohmann writes every string and value; Writer only lays out the documents we build
// member by member (compact or two-space indented, like nlohmann's own layouts). One pass over
// nlohmann's output adds the escapes it does not write: "<", ">", "&" and U+2028/U+2029, so that
// the output is safe to embed in HTML and JavaScript. In a string written by String or Key each
// byte of invalid UTF-8 becomes the escape \ufffd; inside a nlohmann value it becomes U+FFFD the
// way nlohmann replaces it.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base::json {

/// Deepest nesting of arrays and objects accepted. Real documents stay far below it; the bound
/// keeps recursive consumers of a hostile document (dumps, copies) well inside any thread's stack.
inline constexpr int kMaxDepth = 512;

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

/// "null", "bool", "number", "string", "array", "object".
std::string_view KindName(Kind kind);

struct Member;

/// One value inside validated JSON text. A view: the text it was parsed from must outlive it.
class Value {
 public:
  /// The literal null.
  Value() = default;

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  /// The value's text exactly as it stands in the document, without surrounding white space.
  std::string_view raw() const { return raw_; }

  /// An object's members in document order, duplicate keys included; empty for other kinds.
  std::vector<Member> Members() const;
  /// An array's elements in order; empty for other kinds.
  std::vector<Value> Elements() const;
  /// A string's decoded text; empty for other kinds.
  std::string String() const;
  /// A boolean's value; false for other kinds.
  bool Bool() const { return kind_ == Kind::kBool && raw_ == "true"; }

 private:
  friend class Walker;  // the tokenizer is the only maker of values
  Value(Kind kind, std::string_view raw) : kind_(kind), raw_(raw) {}

  Kind kind_ = Kind::kNull;
  std::string_view raw_ = "null";
};

struct Member {
  std::string key;  // decoded
  Value value;
};

/// Validates `text` as exactly one JSON value (white space around it allowed) and returns it.
/// Errors read like "invalid character '<' looking for beginning of value",
/// "unexpected end of JSON input", "invalid UTF-8 in string literal", "exceeded max depth".
Result<Value> Parse(std::string_view text);

// ---- typed decoding -----------------------------------------------------------------------------

/// `value` as a 32-bit signed integer: a number written without fraction or exponent, in range.
/// `what` names the destination in the error text.
Result<int32_t> ToInt32(const Value& value, std::string_view what);
/// `value` as text; null gives "". Any other kind is an error.
Result<std::string> ToString(const Value& value, std::string_view what);

/// Decodes an object field by field with the rules above and keeps the first error.
///
///   ObjectDecoder d(value, "App");
///   d.String("appId", app.AppID).Bool("status", app.Status);
///   if (auto st = d.Finish(); !st) return st;
class ObjectDecoder {
 public:
  /// `type` names the record in error texts. null decodes as an empty object; any other
  /// non-object is an error.
  ObjectDecoder(const Value& value, std::string_view type);

  ObjectDecoder& String(std::string_view key, std::string& out);
  ObjectDecoder& Int32(std::string_view key, int32_t& out);
  ObjectDecoder& Bool(std::string_view key, bool& out);
  /// RFC 3339 date-time text.
  ObjectDecoder& Time(std::string_view key, ZonedTime& out);
  /// An object of texts; a null member value maps its key to "".
  ObjectDecoder& StringMap(std::string_view key, std::map<std::string, std::string>& out);
  /// Keeps the value's raw text, also when it is null; `out` stays empty when the key is absent.
  ObjectDecoder& Raw(std::string_view key, std::string& out);
  /// Any other field: `decode` gets the value (null included) unless the key is absent.
  template <typename F>
  ObjectDecoder& Field(std::string_view key, F&& decode) {
    if (const Value* v = Find(key)) {
      if (Status st = decode(*v); !st) error_ = std::move(st.error());
    }
    return *this;
  }

  /// The first error met, if any.
  Status Finish() const;
  /// "Type.key", the name of a field in error texts.
  std::string FieldName(std::string_view key) const;

 private:
  /// The last member named `key`; nullptr when absent or once an error has been recorded.
  const Value* Find(std::string_view key) const;

  std::string type_;
  std::vector<Member> members_;
  std::optional<Error> error_;
};

/// The error for a value of the wrong JSON type: "json: cannot unmarshal string into App.status of type bool".
Error TypeError(const Value& value, std::string_view what, std::string_view want);

/// Decodes an array with `decodeElement(const Value&, T&) -> Status` for each element.
/// null gives an empty list; any other non-array is an error and nothing is kept.
template <typename T, typename F>
Status DecodeArray(const Value& value, std::string_view what, std::vector<T>& out, F&& decodeElement) {
  std::vector<T> result;
  if (!value.IsNull()) {
    if (value.kind() != Kind::kArray) return std::unexpected(TypeError(value, what, "array"));
    const std::vector<Value> elements = value.Elements();
    result.reserve(elements.size());  // no growth by doubling: large manifests decode into one block
    for (const Value& element : elements) {
      T item{};
      if (Status st = decodeElement(element, item); !st) return st;
      result.push_back(std::move(item));
    }
  }
  out = std::move(result);
  return {};
}

// ---- writing ------------------------------------------------------------------------------------

enum class Layout {
  kCompact,   // no white space
  kIndented,  // one member or element per line, two spaces per level, "key": value
};

/// Builds one JSON document. Calls must form a well-nested document; Key precedes every value
/// inside an object.
class Writer {
 public:
  explicit Writer(Layout layout = Layout::kCompact) : layout_(layout) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view text);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  /// Shortest text that reads back as `v`; exponent form below 1e-6 and from 1e21 on. NaN and
  /// infinities have no JSON form and are written as null.
  Writer& Double(double v);
  /// Embeds JSON text, for example a raw value kept from a document: laid out and escaped like the
  /// rest, numbers and escapes kept as written. Text that is not valid JSON is written as null and
  /// its error returned.
  Status Raw(std::string_view json);
  /// Writes a nlohmann value (object keys in the value's own order, numbers as nlohmann writes
  /// them).
  Writer& Json(const nlohmann::ordered_json& v);
  Writer& Json(const nlohmann::json& v);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  friend class RawEmitter;
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  void NewLine(size_t depth);
  template <typename J>
  void writeNlohmann(const J& v);

  Layout layout_;
  std::string out_;
  std::vector<bool> hasItems_;  // one entry per open container
  bool afterKey_ = false;
};

/// Whether "<", ">" and "&" are escaped too (they are in files and answers that may end up in HTML).
enum class HtmlEscape { kYes, kNo };

/// Appends `text` as a quoted JSON string with the escaping described above.
void AppendString(std::string& out, std::string_view text, HtmlEscape html = HtmlEscape::kYes);

/// `v` as JSON text.
std::string Marshal(const nlohmann::ordered_json& v, Layout layout = Layout::kCompact);
std::string Marshal(const nlohmann::json& v, Layout layout = Layout::kCompact);

}  // namespace base::json

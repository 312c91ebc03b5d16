#include "base/json_strict.h"

#include <charconv>
#include <cmath>

#include "base/hex.h"

namespace base::json {
namespace {

enum class Event { kBeginObject, kEndObject, kBeginArray, kEndArray, kKey, kString, kNumber, kLiteral };

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of the valid UTF-8 sequence at s[i] (overlong forms and surrogates excluded), 0 if invalid.
size_t Utf8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t min, cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
    cp = c & 0x07;
  } else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendHex4(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// A byte as shown in syntax errors: 'x', '\n', '\x01'.
std::string QuoteChar(char ch) {
  auto c = static_cast<unsigned char>(ch);
  if (c == '\'') return "'\\''";
  if (c == '\n') return "'\\n'";
  if (c == '\r') return "'\\r'";
  if (c == '\t') return "'\\t'";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + ch + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[c >> 4] + kHex[c & 0xF] + "'";
}

Error Invalid(char c, std::string_view context) {
  return Error("invalid character " + QuoteChar(c) + " " + std::string(context));
}
Error EndOfInput() { return Error("unexpected end of JSON input"); }

uint32_t Hex4Value(std::string_view s) {
  uint32_t v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    v |= static_cast<uint32_t>(HexDigitValue(c));  // the token was checked: four hex digits
  }
  return v;
}

// Decodes a validated string token (quotes included). A \u escape that does not form a valid code
// point (a lone surrogate) becomes U+FFFD.
std::string Unescape(std::string_view token) {
  std::string_view s = token.substr(1, token.size() - 2);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = Hex4Value(s.substr(i));
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
          uint32_t low = Hex4Value(s.substr(i + 2));
          if (low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
        AppendUtf8(out, cp);
        break;
      }
      default: out += e; break;  // '"', '\\', '/'
    }
  }
  return out;
}

Kind KindOf(char first) {
  switch (first) {
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case '"': return Kind::kString;
    case 't':
    case 'f': return Kind::kBool;
    case 'n': return Kind::kNull;
    default: return Kind::kNumber;
  }
}

std::string Abbreviate(std::string_view text) {
  constexpr size_t kMax = 40;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "...";
}

}  // namespace

// The one tokenizer: validates while it walks and reports every token as a view of the input.
// Iterative, with an explicit container stack, so hostile nesting cannot exhaust the call stack.
class Walker {
 public:
  template <typename F>
  static Status Walk(std::string_view s, F&& on) {
    enum class State { kValue, kValueOrEnd, kKeyOrEnd, kKey, kColon, kCommaOrEnd };
    const size_t n = s.size();
    size_t i = 0;
    std::vector<char> stack;
    State st = State::kValue;
    auto skipSpace = [&] {
      while (i < n && IsSpace(s[i])) ++i;
    };
    // A string, number or literal (or a key) at i: scanned, then reported as the span it covers.
    auto token = [&](Event e, Status (*scan)(std::string_view, size_t&)) -> Status {
      const size_t start = i;
      if (Status r = scan(s, i); !r) return r;
      on(e, s.substr(start, i - start));
      return {};
    };
    // The bracket at i closes the innermost container.
    auto close = [&](Event e) {
      stack.pop_back();
      on(e, s.substr(i++, 1));
    };
    while (true) {
      skipSpace();
      if (i >= n) return std::unexpected(EndOfInput());
      const char c = s[i];
      bool valueDone = false;
      switch (st) {
        case State::kValueOrEnd:
          if (c == ']') {
            close(Event::kEndArray);
            valueDone = true;
            break;
          }
          [[fallthrough]];
        case State::kValue:
          if (c == '{' || c == '[') {
            if (stack.size() >= static_cast<size_t>(kMaxDepth)) return Fail("exceeded max depth");
            stack.push_back(c);
            on(c == '{' ? Event::kBeginObject : Event::kBeginArray, s.substr(i++, 1));
            st = c == '{' ? State::kKeyOrEnd : State::kValueOrEnd;
          } else if (c == '"') {
            if (Status r = token(Event::kString, scanString); !r) return r;
            valueDone = true;
          } else if (c == '-' || IsDigit(c)) {
            if (Status r = token(Event::kNumber, scanNumber); !r) return r;
            valueDone = true;
          } else if (c == 't' || c == 'f' || c == 'n') {
            if (Status r = token(Event::kLiteral, scanLiteral); !r) return r;
            valueDone = true;
          } else {
            return std::unexpected(Invalid(c, "looking for beginning of value"));
          }
          break;
        case State::kKeyOrEnd:
          if (c == '}') {
            close(Event::kEndObject);
            valueDone = true;
            break;
          }
          [[fallthrough]];
        case State::kKey: {
          if (c != '"') return std::unexpected(Invalid(c, "looking for beginning of object key string"));
          if (Status r = token(Event::kKey, scanString); !r) return r;
          st = State::kColon;
          break;
        }
        case State::kColon:
          if (c != ':') return std::unexpected(Invalid(c, "after object key"));
          ++i;
          st = State::kValue;
          break;
        case State::kCommaOrEnd: {
          const bool inObject = stack.back() == '{';
          if (c == ',') {
            ++i;
            st = inObject ? State::kKey : State::kValue;
          } else if (c == (inObject ? '}' : ']')) {
            close(inObject ? Event::kEndObject : Event::kEndArray);
            valueDone = true;
          } else {
            return std::unexpected(Invalid(c, inObject ? "after object key:value pair" : "after array element"));
          }
          break;
        }
      }
      if (valueDone) {
        if (stack.empty()) {
          skipSpace();
          if (i < n) return std::unexpected(Invalid(s[i], "after top-level value"));
          return {};
        }
        st = State::kCommaOrEnd;
      }
    }
  }

  static Value Make(std::string_view raw) { return Value(KindOf(raw.front()), raw); }

 private:
  static Status scanString(std::string_view s, size_t& i) {
    const size_t n = s.size();
    ++i;  // opening quote
    while (true) {
      if (i >= n) return std::unexpected(EndOfInput());
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return {};
      }
      if (c == '\\') {
        if (++i >= n) return std::unexpected(EndOfInput());
        char e = s[i];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (++i >= n) return std::unexpected(EndOfInput());
            if (!IsHex(s[i])) return std::unexpected(Invalid(s[i], "in \\u hexadecimal character escape"));
          }
          ++i;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          ++i;
        } else {
          return std::unexpected(Invalid(e, "in string escape code"));
        }
      } else if (c < 0x20) {
        return std::unexpected(Invalid(static_cast<char>(c), "in string literal"));
      } else if (c >= 0x80) {
        size_t len = Utf8Len(s, i);
        if (len == 0) return Fail("invalid UTF-8 in string literal");
        i += len;
      } else {
        ++i;
      }
    }
  }

  static Status scanNumber(std::string_view s, size_t& i) {
    const size_t n = s.size();
    auto digits = [&] {
      while (i < n && IsDigit(s[i])) ++i;
    };
    if (s[i] == '-') ++i;
    if (i >= n) return std::unexpected(EndOfInput());
    if (s[i] == '0') {
      ++i;
    } else if (IsDigit(s[i])) {
      digits();
    } else {
      return std::unexpected(Invalid(s[i], "in numeric literal"));
    }
    if (i < n && s[i] == '.') {
      if (++i >= n) return std::unexpected(EndOfInput());
      if (!IsDigit(s[i])) return std::unexpected(Invalid(s[i], "after decimal point in numeric literal"));
      digits();
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
      if (i >= n) return std::unexpected(EndOfInput());
      if (!IsDigit(s[i])) return std::unexpected(Invalid(s[i], "in exponent of numeric literal"));
      digits();
    }
    return {};
  }

  static Status scanLiteral(std::string_view s, size_t& i) {
    std::string_view lit = s[i] == 't' ? "true" : s[i] == 'f' ? "false" : "null";
    for (size_t k = 1; k < lit.size(); ++k) {
      if (i + k >= s.size()) return std::unexpected(EndOfInput());
      if (s[i + k] != lit[k]) {
        return std::unexpected(
            Invalid(s[i + k], "in literal " + std::string(lit) + " (expecting " + QuoteChar(lit[k]) + ")"));
      }
    }
    i += lit.size();
    return {};
  }
};

// ---- reading ------------------------------------------------------------------------------------

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

Result<Value> Parse(std::string_view text) {
  if (Status st = Walker::Walk(text, [](Event, std::string_view) {}); !st) return std::unexpected(st.error());
  size_t b = 0, e = text.size();
  while (IsSpace(text[b])) ++b;
  while (IsSpace(text[e - 1])) --e;
  return Walker::Make(text.substr(b, e - b));
}

// Calls `done(raw)` for each direct child of the container `raw`, and `key(token)` for each key.
template <typename OnKey, typename OnChild>
static void ForEachChild(std::string_view raw, OnKey&& key, OnChild&& done) {
  int depth = 0;
  const char* start = nullptr;
  // `raw` was validated when it was parsed, so walking it again cannot fail.
  (void)Walker::Walk(raw, [&](Event ev, std::string_view tok) {
    switch (ev) {
      case Event::kBeginObject:
      case Event::kBeginArray:
        if (depth == 1) start = tok.data();
        ++depth;
        break;
      case Event::kEndObject:
      case Event::kEndArray:
        if (--depth == 1) done(std::string_view(start, static_cast<size_t>(tok.data() + 1 - start)));
        break;
      case Event::kKey:
        if (depth == 1) key(tok);
        break;
      default:
        if (depth == 1) done(tok);
        break;
    }
  });
}

std::vector<Member> Value::Members() const {
  std::vector<Member> out;
  if (kind_ != Kind::kObject) return out;
  std::string key;
  ForEachChild(
      raw_, [&](std::string_view tok) { key = Unescape(tok); },
      [&](std::string_view child) {
        out.push_back(Member{std::move(key), Walker::Make(child)});
      });
  return out;
}

std::vector<Value> Value::Elements() const {
  std::vector<Value> out;
  if (kind_ != Kind::kArray) return out;
  ForEachChild(
      raw_, [](std::string_view) {}, [&](std::string_view child) { out.push_back(Walker::Make(child)); });
  return out;
}

std::string Value::String() const { return kind_ == Kind::kString ? Unescape(raw_) : std::string(); }

Error TypeError(const Value& value, std::string_view what, std::string_view want) {
  return Error("json: cannot unmarshal " + std::string(KindName(value.kind())) + " into " + std::string(what) +
               " of type " + std::string(want));
}

Result<int32_t> ToInt32(const Value& value, std::string_view what) {
  if (value.kind() != Kind::kNumber) return std::unexpected(TypeError(value, what, "int32"));
  std::string_view lit = value.raw();
  int32_t v = 0;
  bool integral = lit.find_first_of(".eE") == std::string_view::npos;
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (!integral || ec != std::errc() || ptr != lit.data() + lit.size()) {
    return Fail("json: cannot unmarshal number " + Abbreviate(lit) + " into " + std::string(what) + " of type int32");
  }
  return v;
}

Result<std::string> ToString(const Value& value, std::string_view what) {
  if (value.IsNull()) return std::string();
  if (value.kind() != Kind::kString) return std::unexpected(TypeError(value, what, "string"));
  std::string s = value.String();
  // Texts end up in paths and command lines, where a NUL would silently cut them short.
  if (s.find('\0') != std::string::npos) return Fail("json: " + std::string(what) + ": text contains a NUL character");
  return s;
}

ObjectDecoder::ObjectDecoder(const Value& value, std::string_view type) : type_(type) {
  if (value.IsNull()) return;
  if (value.kind() != Kind::kObject) {
    error_ = TypeError(value, "value", type_);
    return;
  }
  members_ = value.Members();
}

std::string ObjectDecoder::FieldName(std::string_view key) const { return type_ + "." + std::string(key); }

const Value* ObjectDecoder::Find(std::string_view key) const {
  if (error_) return nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

ObjectDecoder& ObjectDecoder::String(std::string_view key, std::string& out) {
  const Value* v = Find(key);
  if (!v || v->IsNull()) return *this;
  if (auto s = ToString(*v, FieldName(key))) out = std::move(*s);
  else error_ = std::move(s.error());
  return *this;
}

ObjectDecoder& ObjectDecoder::Int32(std::string_view key, int32_t& out) {
  const Value* v = Find(key);
  if (!v || v->IsNull()) return *this;
  if (auto n = ToInt32(*v, FieldName(key))) out = *n;
  else error_ = std::move(n.error());
  return *this;
}

ObjectDecoder& ObjectDecoder::Bool(std::string_view key, bool& out) {
  const Value* v = Find(key);
  if (!v || v->IsNull()) return *this;
  if (v->kind() == Kind::kBool) out = v->Bool();
  else error_ = TypeError(*v, FieldName(key), "bool");
  return *this;
}

ObjectDecoder& ObjectDecoder::Time(std::string_view key, ZonedTime& out) {
  const Value* v = Find(key);
  if (!v || v->IsNull()) return *this;
  if (v->kind() != Kind::kString) {
    error_ = TypeError(*v, FieldName(key), "time");
    return *this;
  }
  std::string text = v->String();
  if (auto t = ParseRFC3339(text)) {
    out = *t;
  } else {
    error_ = Error::Wrap("json: " + FieldName(key) + ": parsing time \"" + Abbreviate(text) + "\" as RFC 3339",
                         std::move(t.error()));
  }
  return *this;
}

ObjectDecoder& ObjectDecoder::StringMap(std::string_view key, std::map<std::string, std::string>& out) {
  const Value* v = Find(key);
  if (!v || v->IsNull()) return *this;
  if (v->kind() != Kind::kObject) {
    error_ = TypeError(*v, FieldName(key), "object of strings");
    return *this;
  }
  std::map<std::string, std::string> result;
  for (Member& m : v->Members()) {
    std::string where = FieldName(key) + "[" + Abbreviate(m.key) + "]";
    if (m.key.find('\0') != std::string::npos) {
      error_ = Error("json: " + where + ": key contains a NUL character");
      return *this;
    }
    auto s = ToString(m.value, where);
    if (!s) {
      error_ = std::move(s.error());
      return *this;
    }
    result[std::move(m.key)] = std::move(*s);
  }
  out = std::move(result);
  return *this;
}

ObjectDecoder& ObjectDecoder::Raw(std::string_view key, std::string& out) {
  if (const Value* v = Find(key)) out = std::string(v->raw());
  return *this;
}

Status ObjectDecoder::Finish() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

// ---- writing ------------------------------------------------------------------------------------

namespace {

template <typename J>
std::string Dump(const J& v, int indent) {
  return v.dump(indent, ' ', /*ensure_ascii=*/false, J::error_handler_t::replace);
}

// What the one pass over written JSON adds to it.
struct Extra {
  HtmlEscape html = HtmlEscape::kYes;
  // U+FFFD stands for replaced invalid UTF-8: it is written as an escape, so a reader sees that
  // something was replaced.
  bool replacements = false;
  // Spaces after each line feed: a document laid out from depth 0 placed deeper inside ours.
  size_t indent = 0;
};

// The escapes nlohmann does not write: "<", ">", "&" (for HTML) and U+2028/U+2029 (line ends in
// JavaScript). In JSON text these bytes occur only inside strings, and a line feed only between
// tokens, so one pass over the whole text needs no tokenizing.
void AppendExtraEscapes(std::string& out, std::string_view text, const Extra& extra) {
  out.reserve(out.size() + text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    auto next = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    if ((c == '<' || c == '>' || c == '&') && extra.html == HtmlEscape::kYes) {
      AppendHex4(out, c);
    } else if (c == 0xE2 && next(1) == 0x80 && (next(2) & 0xFE) == 0xA8) {
      AppendHex4(out, next(2) == 0xA8 ? 0x2028 : 0x2029);
      i += 2;
    } else if (extra.replacements && c == 0xEF && next(1) == 0xBF && next(2) == 0xBD) {
      AppendHex4(out, 0xFFFD);
      i += 2;
    } else {
      out += static_cast<char>(c);
      if (c == '\n' && extra.indent > 0) out.append(extra.indent, ' ');
    }
  }
}

// `s` with every byte that does not begin a valid UTF-8 sequence replaced by U+FFFD, one for each
// such byte (nlohmann would put one for a whole broken sequence); nullopt when `s` is valid.
std::optional<std::string> ReplaceInvalidUtf8(std::string_view s) {
  std::optional<std::string> out;
  for (size_t i = 0; i < s.size();) {
    size_t len = Utf8Len(s, i);
    if (len == 0) {
      if (!out) out.emplace(s.substr(0, i));
      *out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (out) out->append(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

void AppendString(std::string& out, std::string_view s, HtmlEscape html) {
  auto replaced = ReplaceInvalidUtf8(s);
  const bool wasInvalid = replaced.has_value();
  nlohmann::json text = wasInvalid ? std::move(*replaced) : std::string(s);
  AppendExtraEscapes(out, Dump(text, -1), Extra{.html = html, .replacements = wasInvalid});
}

void Writer::NewLine(size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasItems_.empty()) return;
  if (hasItems_.back()) out_ += ',';
  hasItems_.back() = true;
  if (layout_ == Layout::kIndented) NewLine(hasItems_.size());
}

void Writer::Open(char bracket) {
  BeforeValue();
  out_ += bracket;
  hasItems_.push_back(false);
}

void Writer::Close(char bracket) {
  bool had = !hasItems_.empty() && hasItems_.back();
  if (!hasItems_.empty()) hasItems_.pop_back();
  if (had && layout_ == Layout::kIndented) NewLine(hasItems_.size());
  out_ += bracket;
}

Writer& Writer::BeginObject() {
  Open('{');
  return *this;
}
Writer& Writer::EndObject() {
  Close('}');
  return *this;
}
Writer& Writer::BeginArray() {
  Open('[');
  return *this;
}
Writer& Writer::EndArray() {
  Close(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_ += layout_ == Layout::kIndented ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  BeforeValue();
  AppendString(out_, text);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Double(double v) {
  if (!std::isfinite(v)) return Null();
  BeforeValue();
  double a = std::fabs(v);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, r.ptr);
  // "1e-07" reads better as "1e-7".
  size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  out_ += text;
  return *this;
}

class RawEmitter {
 public:
  static Status Emit(Writer& w, std::string_view json) {
    if (auto v = Parse(json); !v) {
      w.Null();
      return std::unexpected(v.error());
    }
    return Walker::Walk(json, [&w](Event ev, std::string_view tok) {
      switch (ev) {
        case Event::kBeginObject: w.BeginObject(); break;
        case Event::kEndObject: w.EndObject(); break;
        case Event::kBeginArray: w.BeginArray(); break;
        case Event::kEndArray: w.EndArray(); break;
        case Event::kKey:
          w.BeforeValue();
          AppendExtraEscapes(w.out_, tok, Extra{});
          w.out_ += w.layout_ == Layout::kIndented ? ": " : ":";
          w.afterKey_ = true;
          break;
        case Event::kString:
          // Its own escapes stay as written; "<", ">" and "&" never follow a backslash.
          w.BeforeValue();
          AppendExtraEscapes(w.out_, tok, Extra{});
          break;
        case Event::kNumber:
        case Event::kLiteral:
          w.BeforeValue();
          w.out_ += tok;
          break;
      }
    });
  }
};

Status Writer::Raw(std::string_view json) { return RawEmitter::Emit(*this, json); }

template <typename J>
void Writer::writeNlohmann(const J& v) {
  if (v.is_discarded()) {  // what a failed parse leaves: no JSON form
    Null();
    return;
  }
  BeforeValue();
  const bool indented = layout_ == Layout::kIndented;
  AppendExtraEscapes(out_, Dump(v, indented ? 2 : -1), Extra{.indent = indented ? 2 * hasItems_.size() : 0});
}

Writer& Writer::Json(const nlohmann::ordered_json& v) {
  writeNlohmann(v);
  return *this;
}

Writer& Writer::Json(const nlohmann::json& v) {
  writeNlohmann(v);
  return *this;
}

std::string Marshal(const nlohmann::ordered_json& v, Layout layout) { return Writer(layout).Json(v).Take(); }
std::string Marshal(const nlohmann::json& v, Layout layout) { return Writer(layout).Json(v).Take(); }

}  // namespace base::json

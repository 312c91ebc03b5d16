// The process-wide structured logger: one call is a level, a fixed message and key/value attributes
// in call order. Handlers turn a record into one line; the default handler can be replaced once the
// log set-up has run (before that, text lines go to standard error at info and above).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"

namespace utils::slog {

// NOLINTNEXTLINE(readability-identifier-naming): the design names the levels so
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
std::string_view LevelName(Level level);
/// "debug", "warn" and "error" select those levels; any other text (also "info", "INFO") selects info.
Level ParseLevel(std::string_view text);

/// The time form of records: local time to the second, no fraction, no zone.
inline constexpr const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";

/// An attribute value. Text given by reference is held as a view: records are handled synchronously.
/// A std::source_location is a call site (the built-in "source" attribute is one).
using Value = std::variant<std::string_view, std::string, int64_t, uint64_t, bool, double, nlohmann::ordered_json,
                           std::chrono::nanoseconds, base::SysTime, std::source_location>;

struct Attr {
  std::string_view key;
  Value value;
};

/// Rewrites one attribute before it is written; nullopt keeps it as it is. It sees every attribute,
/// the built-in "time" (a point in time) and "source" (a call site) included.
using ReplaceAttrFunc = std::function<std::optional<Attr>(const Attr&)>;

/// The rewriter of this system's records, with `timeFormat` captured: "time" holding a point in time
/// becomes that time in `timeFormat` (strftime, local zone); "source" holding a call site becomes
/// "call" with getRelativePath(file) ":" line. Anything else is left alone.
// NOLINTNEXTLINE(readability-identifier-naming): a name the design gives
ReplaceAttrFunc createReplaceAttrFunc(std::string timeFormat);

struct Record {
  base::SysTime time;
  Level level;
  std::string_view msg;
  std::span<const Attr> attrs;
  std::source_location source;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const Record& record) = 0;
};

/// Where a handler's lines go. Write returns false when the line could not be written.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Write(std::string_view line) = 0;
};

/// Writes whole lines to a file descriptor (retrying short writes).
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool Write(std::string_view line) override;

 private:
  int fd_;
};

/// One JSON object per line: "time", "level", optional "call", "msg", then the attributes. Values
/// are written by kind; the rewriter (by default createReplaceAttrFunc(kTimeFormat)) turns the
/// built-in time and call site into the record format.
class JsonHandler final : public Handler {
 public:
  JsonHandler(std::shared_ptr<Sink> sink, Level level, bool addSource = false, ReplaceAttrFunc replaceAttr = nullptr);
  bool Enabled(Level level) const override { return level >= level_; }
  void Handle(const Record& record) override;

 private:
  void appendAttr(std::string& line, const Attr& attr) const;

  // constant after construction
  std::shared_ptr<Sink> sink_;
  Level level_;
  bool addSource_;
  ReplaceAttrFunc replaceAttr_;
  base::Mutex mu_;  // one record, one write: lines never interleave
};

/// "YYYY/MM/DD hh:mm:ss LEVEL msg k=v ..." lines; the logger in force before the log set-up.
class TextHandler final : public Handler {
 public:
  TextHandler(std::shared_ptr<Sink> sink, Level level);
  bool Enabled(Level level) const override { return level >= level_; }
  void Handle(const Record& record) override;

 private:
  std::shared_ptr<Sink> sink_;
  Level level_;
  base::Mutex mu_;
};

/// Installs `handler` as the process-wide default. Earlier handlers stay alive (a concurrent call may
/// still be using one).
void SetDefault(std::shared_ptr<Handler> handler);
Handler& Default();

/// The call-site text of "call": getRelativePath of the file, ":" and the line.
std::string CallSite(const std::source_location& loc);

/// The call-site path as written in "call": relative to the working directory when that can be
/// formed, else the file's last element. Results are cached per path (safe for concurrent use).
// NOLINTNEXTLINE(readability-identifier-naming): a name the design gives
std::string getRelativePath(const std::string& path);
/// The process's working directory, read once at the first use; empty for good when unreadable.
// NOLINTNEXTLINE(readability-identifier-naming): a name the design gives
std::string getWorkDir();
/// The uncached rule behind getRelativePath, for a given working directory.
std::string RelativePath(const std::string& workDir, const std::string& path);

/// Appends `text` as a JSON string (quotes included). Non-ASCII UTF-8 is kept as is; invalid UTF-8
/// becomes U+FFFD so the line stays valid JSON.
void AppendJsonString(std::string& out, std::string_view text);

// ---- value conversion -------------------------------------------------------------------------

namespace detail {
template <typename T>
Value ToValue(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return Value(std::in_place_type<bool>, v);
  } else if constexpr (std::is_same_v<D, std::string>) {
    if constexpr (std::is_rvalue_reference_v<T&&>) return Value(std::in_place_type<std::string>, std::forward<T>(v));
    else return Value(std::in_place_type<std::string_view>, std::string_view(v));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return Value(std::in_place_type<std::string_view>, std::string_view(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Value(std::in_place_type<int64_t>, static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    return Value(std::in_place_type<uint64_t>, static_cast<uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value(std::in_place_type<double>, static_cast<double>(v));
  } else if constexpr (std::is_same_v<D, base::Error>) {
    return Value(std::in_place_type<std::string>, v.Text());
  } else if constexpr (std::is_same_v<D, base::SysTime>) {
    return Value(std::in_place_type<base::SysTime>, v);
  } else if constexpr (std::is_same_v<D, std::source_location>) {
    return Value(std::in_place_type<std::source_location>, v);
  } else if constexpr (std::is_same_v<D, nlohmann::ordered_json>) {
    return Value(std::in_place_type<nlohmann::ordered_json>, std::forward<T>(v));
  } else if constexpr (std::is_same_v<D, nlohmann::json>) {
    // nlohmann::json objects keep their keys sorted, which is how maps are written. Bytes that are not
    // UTF-8 (a serial number masked inside a multi-byte character, say) become U+FFFD, as in any text.
    return Value(std::in_place_type<nlohmann::ordered_json>,
                 nlohmann::ordered_json::parse(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    return Value(std::in_place_type<std::chrono::nanoseconds>, std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (requires { v.ToJson(); }) {
    return Value(std::in_place_type<nlohmann::ordered_json>, v.ToJson());
  } else if constexpr (requires { nlohmann::json(v); }) {
    return ToValue(nlohmann::json(v));  // maps (sorted keys), vectors, ...
  } else {
    static_assert(sizeof(T) == 0, "unsupported log attribute type");
  }
}
}  // namespace detail

/// The message argument: captures the call site for the "call" attribute.
struct Msg {
  std::string_view text;
  std::source_location loc;
  Msg(const char* t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
  Msg(std::string_view t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
  Msg(const std::string& t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
};

void Emit(Handler& h, Level level, const Msg& msg, std::span<const Attr> attrs);

namespace detail {
template <size_t N, typename K, typename V, typename... Rest>
void Fill(std::array<Attr, N>& out, size_t i, K&& key, V&& value, Rest&&... rest) {
  out[i].key = std::string_view(key);
  out[i].value = ToValue(std::forward<V>(value));
  if constexpr (sizeof...(Rest) > 0) Fill(out, i + 1, std::forward<Rest>(rest)...);
}
}  // namespace detail

/// Logs through `h`: Log(h, Level::Info, "msg", "key", value, "key2", value2, ...).
template <typename... Args>
void LogTo(Handler& h, Level level, const Msg& msg, Args&&... args) {
  static_assert(sizeof...(Args) % 2 == 0, "attributes come as key, value pairs");
  if (!h.Enabled(level)) return;
  std::array<Attr, sizeof...(Args) / 2> attrs{};
  if constexpr (sizeof...(Args) > 0) detail::Fill(attrs, 0, std::forward<Args>(args)...);
  Emit(h, level, msg, attrs);
}

template <typename... Args>
void Log(Level level, const Msg& msg, Args&&... args) {
  LogTo(Default(), level, msg, std::forward<Args>(args)...);
}
template <typename... Args>
void Debug(const Msg& msg, Args&&... args) {
  Log(Level::Debug, msg, std::forward<Args>(args)...);
}
template <typename... Args>
void Info(const Msg& msg, Args&&... args) {
  Log(Level::Info, msg, std::forward<Args>(args)...);
}
template <typename... Args>
void Warn(const Msg& msg, Args&&... args) {
  Log(Level::Warn, msg, std::forward<Args>(args)...);
}
template <typename... Args>
void Error(const Msg& msg, Args&&... args) {
  Log(Level::Error, msg, std::forward<Args>(args)...);
}

}  // namespace utils::slog

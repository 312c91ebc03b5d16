/*
 * Turns log calls into single lines and writes them to a sink. Emit stamps a Record, already
 * filtered by level in LogTo, and passes it to a Handler: JsonHandler runs time, source and
 * attributes through a rewriter, while TextHandler formats them directly. The default handler is
 * an atomic pointer that SetDefault replaces, with a list keeping the installed handlers alive.
 * Formatted times are cached per thread and relative paths for the whole process; each handler's
 * mutex covers just the write, not the formatting.
 */
#include "utils/slog/logger.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <mutex>
#include <vector>

#include "base/fs.h"
#include "base/json_strict.h"
#include "base/mutex.h"
#include "base/path.h"

namespace utils::slog {
namespace {

// Null until the first SetDefault, and Default then falls back on InitialHandler. It does not own
// the handler; the list below does.
std::atomic<Handler*> g_default{nullptr};
base::Mutex g_handlersMu;
// Entries are only ever added. That is what lets Default return a plain reference without taking
// the lock.
std::vector<std::shared_ptr<Handler>>& KeptHandlers() REQUIRES(g_handlersMu) {
  static auto* kept = new std::vector<std::shared_ptr<Handler>>();  // lives until the process ends
  return *kept;
}

Handler& InitialHandler() {
  // Built at first use, so logging already works while other files' static objects are being set
  // up. It is never deleted, so it also works while the process exits.
  static auto* h = new TextHandler(std::make_shared<FdSink>(STDERR_FILENO), Level::Info);
  return *h;
}

void AppendSourceJson(std::string& out, const std::source_location& loc) {
  out += "{\"function\":";
  AppendJsonString(out, loc.function_name());
  out += ",\"file\":";
  AppendJsonString(out, loc.file_name());
  out += ",\"line\":";
  out += std::to_string(loc.line());
  out += '}';
}

// Writes a value by its kind; the record format's special forms come from the attribute rewriter.
void AppendValueJson(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, std::string>) {
          AppendJsonString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          char buf[24];
          // The longest 64-bit values take 20 characters, sign included, so 24 are enough and ec
          // needs no test.
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
          out.append(buf, end);
        } else if constexpr (std::is_same_v<T, double>) {
          // nlohmann writes NaN and infinity as null, since JSON has no numbers for them.
          out += nlohmann::json(x).dump();
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          // A duration is a bare count of nanoseconds: 1.5 s becomes 1500000000.
          out += std::to_string(x.count());
        } else if constexpr (std::is_same_v<T, base::SysTime>) {
          AppendJsonString(out, base::FormatRFC3339Nano(base::ToLocal(x)));
        } else if constexpr (std::is_same_v<T, std::source_location>) {
          AppendSourceJson(out, x);
        } else {
          // Only ordered_json is left for this branch. An indent of -1 keeps the dump on one line,
          // and `replace` is needed because dump throws on invalid UTF-8 by default.
          out += x.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        }
      },
      v);
}

// Quotes are needed where a bare value would blur the k=v form: empty text, blanks, control
// characters, "=" and quotes. Bytes of 0x80 and above pass, so non-ASCII text stays bare; with a
// signed char they would count as below the blank.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s)
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
  return false;
}

void AppendValueText(std::string& out, std::string_view key, const Value& v) {
  if (auto* sv = std::get_if<std::string_view>(&v)) {
    if (NeedsQuoting(*sv)) AppendJsonString(out, *sv);
    else out += *sv;
    return;
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    if (NeedsQuoting(*s)) AppendJsonString(out, *s);
    else out += *s;
    return;
  }
  // The short form is kept for the key "time". A point in time under another key goes on to
  // AppendValueJson and comes out as a quoted string.
  if (auto* t = std::get_if<base::SysTime>(&v); t && key == "time") {
    out += base::FormatLocal(*t, kTimeFormat);
    return;
  }
  if (auto* loc = std::get_if<std::source_location>(&v)) {
    out += CallSite(*loc);
    return;
  }
  AppendValueJson(out, v);
}

// The local time of `t` in `format`; one formatting per second and thread, since records come in
// bursts within the same second.
std::string CachedLocalTime(base::SysTime t, const std::string& format) {
  struct Cache {
    int64_t second = INT64_MIN;
    std::string format;
    std::string text;
  };
  thread_local Cache cache;
  int64_t sec = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  // Both parts are compared because rewriters with different formats share a thread's single
  // entry. Times at 5.1 s and 5.9 s both floor to 5 and reuse the text.
  if (sec != cache.second || format != cache.format) {
    cache.text = base::FormatLocal(t, format.c_str());
    cache.second = sec;
    cache.format = format;
  }
  return cache.text;
}

const ReplaceAttrFunc& DefaultReplaceAttr() {
  static const auto* f = new ReplaceAttrFunc(createReplaceAttrFunc(kTimeFormat));
  return *f;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only by a number cast to Level that is none of the four, such as 2.
  return "INFO";
}

Level ParseLevel(std::string_view text) {
  if (text == "debug") return Level::Debug;
  if (text == "warn") return Level::Warn;
  if (text == "error") return Level::Error;
  return Level::Info;
}

bool FdSink::Write(std::string_view line) { return base::WriteAll(fd_, line, "log output").has_value(); }

void AppendJsonString(std::string& out, std::string_view s) {
  base::json::AppendString(out, s, base::json::HtmlEscape::kNo);
}

std::string getWorkDir() {
  static std::once_flag once;
  static std::string* dir = new std::string();  // lives until the process ends
  // The directory is fixed at the first call, so a later chdir cannot make the paths cached by
  // getRelativePath disagree with new ones. If getcwd fails, the text stays empty and RelativePath
  // gives bare file names.
  std::call_once(once, [] {
    char buf[4096];
    if (getcwd(buf, sizeof buf)) *dir = buf;
  });
  return *dir;
}

// Drops the leading parts both paths share, writes ".." for each part left of workDir and appends
// the rest of path. From /srv/app/run to /srv/app/src/a.cpp two parts are shared, which gives
// ../src/a.cpp.
std::string RelativePath(const std::string& workDir, const std::string& path) {
  // An absolute and a relative path have no common start to count from. A relative source path
  // such as src/a.cpp, set against an absolute working directory, therefore becomes a.cpp.
  if (workDir.empty() || path.empty() || (workDir.front() == '/') != (path.front() == '/')) return base::BaseName(path);
  std::string a = base::CleanPath(workDir), b = base::CleanPath(path);
  auto split = [](const std::string& p) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      std::string part = p.substr(i, j - i);
      // Drops the empty part before a leading slash, so "/srv/app" splits into "srv" and "app".
      if (!part.empty() && part != ".") parts.push_back(std::move(part));
      i = j + 1;
    }
    return parts;
  };
  auto pa = split(a), pb = split(b);
  size_t common = 0;
  while (common < pa.size() && common < pb.size() && pa[common] == pb[common]) ++common;
  // A relative working directory that still climbs ("..") past the common part cannot be undone.
  for (size_t i = common; i < pa.size(); ++i)
    if (pa[i] == "..") return base::BaseName(path);
  std::string out;
  for (size_t i = common; i < pa.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < pb.size(); ++i) {
    if (!out.empty()) out += '/';
    out += pb[i];
  }
  // Nothing is left when both paths name the same place.
  return out.empty() ? "." : out;
}

std::string getRelativePath(const std::string& path) {
  // Both live until the process ends: threads may still log while it exits.
  struct Cache {
    base::SharedMutex mu;
    std::unordered_map<std::string, std::string> paths GUARDED_BY(mu);
  };
  static auto* cache = new Cache();
  {
    // This lock ends with its block. Asking for the writer lock while still holding it would
    // deadlock.
    base::ReaderMutexLock lock(cache->mu);
    auto it = cache->paths.find(path);
    if (it != cache->paths.end()) return it->second;
  }
  std::string rel = RelativePath(getWorkDir(), path);
  base::WriterMutexLock lock(cache->mu);
  // Two threads may both miss and compute the same path. emplace keeps the first entry, and both
  // hold the same text.
  cache->paths.emplace(path, rel);
  return rel;
}

std::string CallSite(const std::source_location& loc) {
  std::string out = getRelativePath(loc.file_name());
  out += ':';
  out += std::to_string(loc.line());
  return out;
}

ReplaceAttrFunc createReplaceAttrFunc(std::string timeFormat) {
  return [timeFormat = std::move(timeFormat)](const Attr& a) -> std::optional<Attr> {
    if (a.key == "time") {
      // The type is checked besides the key, so a caller's own "time" attribute holding text
      // passes unchanged.
      if (auto* t = std::get_if<base::SysTime>(&a.value))
        return Attr{"time", Value(std::in_place_type<std::string>, CachedLocalTime(*t, timeFormat))};
    } else if (a.key == "source") {
      // Attr::key is only a view, so a new key must be a literal or other text that outlives the
      // line. The value owns its string for the same reason.
      if (auto* loc = std::get_if<std::source_location>(&a.value))
        return Attr{"call", Value(std::in_place_type<std::string>, CallSite(*loc))};
    }
    return std::nullopt;
  };
}

JsonHandler::JsonHandler(std::shared_ptr<Sink> sink, Level level, bool addSource, ReplaceAttrFunc replaceAttr)
    : sink_(std::move(sink)), level_(level), addSource_(addSource), replaceAttr_(std::move(replaceAttr)) {
  // Calling an empty std::function throws; filling it in here lets appendAttr call it without a
  // test.
  if (!replaceAttr_) replaceAttr_ = DefaultReplaceAttr();
}

void JsonHandler::appendAttr(std::string& line, const Attr& attr) const {
  std::optional<Attr> replaced = replaceAttr_(attr);
  // Refers to the replacement or the original without a copy; `replaced` lives until the method
  // returns.
  const Attr& a = replaced ? *replaced : attr;
  AppendJsonString(line, a.key);
  line += ':';
  AppendValueJson(line, a.value);
}

void JsonHandler::Handle(const Record& r) {
  // Keeps its capacity from record to record, which spares an allocation per line. The rewriter
  // and the sink must not log through a JsonHandler on the same thread, as that would clear this
  // buffer while it is in use.
  thread_local std::string line;
  line.clear();
  line += '{';
  appendAttr(line, Attr{"time", Value(std::in_place_type<base::SysTime>, r.time)});
  // Level names are plain capitals and need no escaping. Neither the level nor the message goes
  // through the rewriter.
  line += ",\"level\":\"";
  line += LevelName(r.level);
  line += '"';
  if (addSource_) {
    line += ',';
    appendAttr(line, Attr{"source", Value(std::in_place_type<std::source_location>, r.source)});
  }
  line += ",\"msg\":";
  AppendJsonString(line, r.msg);
  for (const Attr& a : r.attrs) {
    line += ',';
    appendAttr(line, a);
  }
  line += "}\n";
  base::MutexLock lock(mu_);
  sink_->Write(line);
}

TextHandler::TextHandler(std::shared_ptr<Sink> sink, Level level) : sink_(std::move(sink)), level_(level) {}

void TextHandler::Handle(const Record& r) {
  std::string line = base::FormatLocal(r.time, "%Y/%m/%d %H:%M:%S");
  line += ' ';
  line += LevelName(r.level);
  line += ' ';
  line += r.msg;
  for (const Attr& a : r.attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    AppendValueText(line, a.key, a.value);
  }
  line += '\n';
  // The mutex belongs to this handler, so it does not order writes by another handler that shares
  // the sink.
  base::MutexLock lock(mu_);
  sink_->Write(line);
}

void SetDefault(std::shared_ptr<Handler> handler) {
  base::MutexLock lock(g_handlersMu);
  // Taken before the move below empties `handler`.
  Handler* raw = handler.get();
  KeptHandlers().push_back(std::move(handler));
  // Published only after the list owns the handler. The release pairs with the acquire in Default,
  // so a thread that sees the pointer also sees the finished object.
  g_default.store(raw, std::memory_order_release);
}

Handler& Default() {
  Handler* h = g_default.load(std::memory_order_acquire);
  return h ? *h : InitialHandler();
}

void Emit(Handler& h, Level level, const Msg& msg, std::span<const Attr> attrs) {
  // The text and attributes are views into the caller's data, valid only until Handle returns. A
  // handler that queued records would have to copy them.
  Record r{std::chrono::system_clock::now(), level, msg.text, attrs, msg.loc};
  h.Handle(r);
}

}  // namespace utils::slog

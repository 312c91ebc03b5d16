#include "utils/slog/setup.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "base/cron.h"
#include "base/mutex.h"
#include "utils/slog/logger.h"
#include "utils/slog/rotated_writer.h"

namespace utils::slog {
namespace {

// Standard output first, then the log file. A record that standard output did not take (its reader
// went away, a log collector restarts) is missing only there: the file is the record that stays.
class StdoutAndFileSink final : public Sink {
 public:
  explicit StdoutAndFileSink(std::shared_ptr<RotatedWriter> file) : stdout_(STDOUT_FILENO), file_(std::move(file)) {}
  bool Write(std::string_view line) override {
    (void)stdout_.Write(line);
    return file_->Write(line).has_value();
  }

 private:
  FdSink stdout_;
  std::shared_ptr<RotatedWriter> file_;
};

// What Setup made lives until the process ends: log calls, the flush job and the writer's own
// threads may still run while the process exits.
struct Installed {
  base::Mutex mu;
  std::shared_ptr<RotatedWriter> writer GUARDED_BY(mu);  // the latest log file
  std::vector<std::shared_ptr<void>> keepAlive GUARDED_BY(mu);
};

Installed& State() {
  static auto* state = new Installed();
  return *state;
}

}  // namespace

void Setup(base::Env& env, LogOptions o) {
  if (o.MaxAge <= 0) o.MaxAge = 7;
  if (!o.Compress) o.Compress = true;
  if (!o.RotateDaily) o.RotateDaily = true;
  const Level level = ParseLevel(o.Level);

  std::shared_ptr<Sink> destination;
  std::shared_ptr<RotatedWriter> writer;
  if (!o.FilePath.empty()) {
    auto made = NewRotatedWriter(o.FilePath, o.MaxAge, o.Compress, o.RotateDaily, env);
    if (!made) {
      std::string warning =
          "警告: 无法创建轮转日志文件 " + o.FilePath + ": " + made.error().Text() + "，将使用标准输出\n";
      FdSink(STDERR_FILENO).Write(warning);
    } else {
      writer = std::move(*made);
    }
  }
  if (writer) {
    destination = std::make_shared<StdoutAndFileSink>(writer);
    // A quiet log's last records would otherwise wait in the buffer until the next rotation.
    auto flusher = std::make_shared<base::Cron>(base::CronFields::Standard);
    if (flusher->AddFunc("0 1 * * *", [writer] { (void)writer->Flush(); })) flusher->Start();
    Installed& state = State();
    base::MutexLock lock(state.mu);
    state.keepAlive.push_back(flusher);
    state.keepAlive.push_back(writer);
  } else {
    destination = std::make_shared<FdSink>(STDOUT_FILENO);
  }
  {
    Installed& state = State();
    base::MutexLock lock(state.mu);
    state.writer = writer;
  }
  SetDefault(std::make_shared<JsonHandler>(destination, level, o.AddSource, createReplaceAttrFunc(kTimeFormat)));
}

base::Status FlushLogFile() {
  std::shared_ptr<RotatedWriter> writer;
  {
    Installed& state = State();
    base::MutexLock lock(state.mu);
    writer = state.writer;
  }
  if (!writer) return {};
  return writer->Flush();
}

}  // namespace utils::slog

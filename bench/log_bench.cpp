// Log records per second on the record path of the running program, and heap allocations per
// record (counted by a replaced global operator new). Standard output is redirected to a file in a
// temporary directory for the whole run; files are emptied every so often outside the timing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <new>

#include "utils/slog/logger.h"
#include "utils/slog/rotated_writer.h"
#include "utils/slog/setup.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Not inlined, neither this nor operator delete: once inlined, g++ 12 sees malloc() or free() on
// one side of a new/delete pair and calls the pair mismatched.
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int64_t kTruncateEvery = 1 << 16;

struct BenchDir {
  std::string path;
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovra-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~BenchDir() { std::filesystem::remove_all(path); }
};

BenchDir& Dir() {
  static BenchDir dir;
  return dir;
}

// Standard output goes to a file while one benchmark function runs; the report goes to the real
// standard output between them.
class StdoutToFile {
 public:
  StdoutToFile() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open((Dir().path + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutToFile() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// A typical record: message plus the short attributes the program writes.
inline void LogOne(int64_t i) {
  utils::slog::Info("HTTP服务器监听失败，重试", "attempt", i, "port", "8596", "appId", "com.example.player", "path",
                    "/usr/local/QorDevice/apps/player");
}

void Measure(benchmark::State& state, const std::function<void()>& truncate) {
  int64_t n = 0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    uint64_t before = g_allocations.load(std::memory_order_relaxed);
    LogOne(n);
    allocs += g_allocations.load(std::memory_order_relaxed) - before;
    if (++n % kTruncateEvery == 0) {
      state.PauseTiming();
      truncate();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(n);
  state.counters["allocs_per_record"] = benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(n));
}

void BM_LogToStdoutFile(benchmark::State& state) {
  StdoutToFile redirect;
  utils::slog::Setup(base::DefaultEnv(), {.Level = "info", .FilePath = ""});
  Measure(state, [] { (void)::ftruncate(STDOUT_FILENO, 0); });
}
BENCHMARK(BM_LogToStdoutFile);

void BM_LogToRotatingFileOnly(benchmark::State& state) {
  std::string path = Dir().path + "/only/tovra.log";
  auto made = utils::slog::NewRotatedWriter(path, 7, true, true, base::DefaultEnv());
  if (!made) {
    state.SkipWithError(made.error().Text().c_str());
    return;
  }
  std::shared_ptr<utils::slog::RotatedWriter> writer = std::move(*made);
  struct WriterSink final : utils::slog::Sink {
    std::shared_ptr<utils::slog::RotatedWriter> w;
    bool Write(std::string_view line) override { return w->Write(line).has_value(); }
  };
  auto sink = std::make_shared<WriterSink>();
  sink->w = writer;
  utils::slog::SetDefault(std::make_shared<utils::slog::JsonHandler>(sink, utils::slog::Level::Info));
  Measure(state, [&] {
    (void)writer->Flush();
    (void)::truncate(path.c_str(), 0);
  });
}
BENCHMARK(BM_LogToRotatingFileOnly);

void BM_LogToStdoutFileAndRotatingFile(benchmark::State& state) {
  StdoutToFile redirect;
  std::string path = Dir().path + "/both/tovra.log";
  utils::slog::Setup(base::DefaultEnv(), {.Level = "info", .FilePath = path});
  Measure(state, [&] {
    (void)utils::slog::FlushLogFile();
    (void)::truncate(path.c_str(), 0);
    (void)::ftruncate(STDOUT_FILENO, 0);
  });
}
BENCHMARK(BM_LogToStdoutFileAndRotatingFile);

void BM_FilteredOutRecord(benchmark::State& state) {
  StdoutToFile redirect;
  utils::slog::Setup(base::DefaultEnv(), {.Level = "error", .FilePath = ""});
  Measure(state, [] {});
}
BENCHMARK(BM_FilteredOutRecord);

}  // namespace

BENCHMARK_MAIN();

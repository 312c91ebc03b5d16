#include "utils/api/handlers.h"

#include <condition_variable>
#include <utility>

#include "base/mutex.h"
#include "base/process.h"
#include "config/flags.h"
#include "utils/rconf/fetcher.h"
#include "utils/slog/logger.h"

namespace utils::api {
namespace {

// "ip:port", with the IPv6 address in brackets.
std::string RemoteAddr(const HttpRequest& r) {
  std::string host = r.remoteAddr.find(':') != std::string::npos ? "[" + r.remoteAddr + "]" : r.remoteAddr;
  return host + ":" + std::to_string(r.remotePort);
}

Response Failure(std::string error) {
  return Response{.Success = false, .Message = "请求失败", .Error = std::move(error)};
}

}  // namespace

struct Api::UpdateFlight {
  base::Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  int status GUARDED_BY(mu) = 0;
  Response answer GUARDED_BY(mu);
};

// Shared with JoinRunInFlight's function, which may outlive the API.
struct Api::Flights {
  base::Mutex mu;
  std::shared_ptr<UpdateFlight> flight GUARDED_BY(mu);  // the run in flight, if any
};

std::shared_ptr<Api::Flights> Api::NewFlights() { return std::make_shared<Flights>(); }

std::function<std::optional<base::Status>()> Api::JoinRunInFlight() const {
  return [flights = flights_]() -> std::optional<base::Status> {
    std::shared_ptr<UpdateFlight> flight;
    {
      base::MutexLock lock(flights->mu);
      flight = flights->flight;
    }
    if (!flight) return std::nullopt;
    base::MutexLock lock(flight->mu);
    lock.Wait(flight->cv, [&flight]() REQUIRES(flight->mu) { return flight->done; });
    if (flight->answer.Success) return base::Status{};
    return base::Status(base::Fail(flight->answer.Error));
  };
}

namespace {

// One update: fetch, then apply. Returns the status and the answer.
std::pair<int, Response> RunUpdate(base::Env& env, config::TsFlag& flags, UpdateHandler* updateHandler) {
  const std::string cfgURL = flags.Domain + flags.UrlPath;

  // DeviceID goes through its guard: other requests, the first synchronisation and the guarded apps'
  // start commands read it while this fills it in.
  if (flags.DeviceID().empty()) {
    if (auto id = config::FillDeviceIDFromFile(flags))
      utils::slog::Debug("从文件读取到设备ID", "id", config::Mask(*id));
  }

  auto cfg = utils::rconf::Fetch(env, flags, cfgURL);
  if (!cfg) {
    utils::slog::Error("获取配置失败", "error", cfg.error());
    return {500, Failure("获取配置失败: " + cfg.error().Text())};
  }

  // The run gets a context of its own that is never cancelled and has no deadline: once started, an
  // update finishes even when the client is gone or the server stops.
  base::Context background;
  base::Status st = updateHandler ? updateHandler->ProcessUpdate(
                                        background, std::make_shared<const utils::rconf::Config>(std::move(*cfg)))
                                  : base::Status(base::Fail("更新管理器未就绪"));
  if (!st) {
    utils::slog::Error("更新失败", "error", st.error());
    return {500, Failure("更新失败: " + st.error().Text())};
  }
  return {200, Response{.Success = true, .Message = "更新成功", .Error = ""}};
}

}  // namespace

// Runs the whole update before answering: the client learns whether it worked. An update that runs
// past the write limit still completes; only its answer is lost. A request that arrives while a run
// is in flight shares that run and its answer.
void Api::handleUpdate(const HttpRequest& r, HttpResponse& w) {
  if (!validateMethod(w, r, "GET")) return;
  utils::slog::Debug("收到更新请求", "remote_addr", RemoteAddr(r));

  std::shared_ptr<UpdateFlight> flight;
  bool leader = false;
  {
    base::MutexLock lock(flights_->mu);
    if (!flights_->flight) {
      flights_->flight = std::make_shared<UpdateFlight>();
      leader = true;
    }
    flight = flights_->flight;
  }
  if (leader) {
    auto [status, answer] = RunUpdate(env_, flags_, updateHandler_.get());
    if (statusProvider_) {
      statusProvider_->SyncEnded(answer.Success ? base::Status{} : base::Status(base::Fail(answer.Error)));
    }
    {
      base::MutexLock lock(flights_->mu);
      flights_->flight.reset();  // later requests start a run of their own
    }
    {
      base::MutexLock lock(flight->mu);
      flight->status = status;
      flight->answer = std::move(answer);
      flight->done = true;
    }
    flight->cv.notify_all();
    // A large manifest leaves freed memory behind in the allocator's arenas; hand it back.
    base::ReleaseFreeMemory();
  }
  base::MutexLock lock(flight->mu);
  lock.Wait(flight->cv, [&flight]() REQUIRES(flight->mu) { return flight->done; });
  respondJSON(w, flight->status, flight->answer);
}

// Constant: it says the server thread is serving, nothing about the rest of the agent.
void Api::handleHealth(const HttpRequest& r, HttpResponse& w) {
  if (!validateMethod(w, r, "GET")) return;
  respondJSON(w, 200, Response{.Success = true, .Message = "服务正常运行", .Error = ""});
}

// Built on request; the provider keeps the installed files' digests and reads a file again only
// when it changed, so that a client polling the route costs no more than the answer itself.
void Api::handleStatus(const HttpRequest& r, HttpResponse& w) {
  if (!validateMethod(w, r, "GET")) return;
  if (!statusProvider_) {
    respondJSON(w, 500, Failure("状态信息不可用"));
    return;
  }
  w.status = 200;
  w.SetContent(statusProvider_->StatusJSON() + "\n", "application/json");
}

}  // namespace utils::api

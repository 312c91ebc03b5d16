#include "utils/api/handlers.h"

#include "config/flags.h"
#include "utils/rconf/fetcher.h"
#include "utils/slog/logger.h"

namespace api {
namespace {

// "ip:port", with the IPv6 address in brackets.
std::string RemoteAddr(const httplib::Request& r) {
  std::string host = r.remote_addr.find(':') != std::string::npos ? "[" + r.remote_addr + "]" : r.remote_addr;
  return host + ":" + std::to_string(r.remote_port);
}

Response Failure(std::string error) { return Response{.Success = false, .Message = "请求失败", .Error = std::move(error)}; }

}  // namespace

// Runs the whole update before answering: the client learns whether it worked. An update that runs
// past the write limit still completes; only its answer is lost.
void Api::handleUpdate(const httplib::Request& r, httplib::Response& w) {
  if (!validateMethod(w, r, "GET")) return;
  slog::Debug("收到更新请求", "remote_addr", RemoteAddr(r));

  const auto& flags = config::CurrentFlags();
  const std::string cfgURL = flags.Domain + flags.UrlPath;

  // DeviceID goes through its guard: other requests, the first synchronisation and the guarded apps'
  // start commands read it while this fills it in.
  if (flags.DeviceID().empty()) {
    if (auto id = config::FillDeviceIDFromFile()) slog::Debug("从文件读取到设备ID", "id", config::Mask(*id));
  }

  auto cfg = rconf::Fetch(cfgURL);
  if (!cfg) {
    slog::Error("获取配置失败", "error", cfg.error());
    respondJSON(w, 500, Failure("获取配置失败: " + cfg.error().Text()));
    return;
  }

  // The run gets a context of its own that is never cancelled and has no deadline: once started, an
  // update finishes even when the client is gone or the server stops.
  base::Context background;
  base::Status st = updateHandler_ ? updateHandler_->ProcessUpdate(background, *cfg)
                                   : base::Status(base::Fail("更新管理器未就绪"));
  if (!st) {
    slog::Error("更新失败", "error", st.error());
    respondJSON(w, 500, Failure("更新失败: " + st.error().Text()));
    return;
  }
  respondJSON(w, 200, Response{.Success = true, .Message = "更新成功", .Error = ""});
}

// Constant: it says the server thread is serving, nothing about the rest of the agent.
void Api::handleHealth(const httplib::Request& r, httplib::Response& w) {
  if (!validateMethod(w, r, "GET")) return;
  respondJSON(w, 200, Response{.Success = true, .Message = "服务正常运行", .Error = ""});
}

}  // namespace api

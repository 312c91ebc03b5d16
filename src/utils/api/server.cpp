#include "utils/api/server.h"

#include <cerrno>

#include "utils/slog/logger.h"

namespace utils::api {

std::unique_ptr<Api> New(base::Env& env, config::TsFlag& flags, std::string port,
                         std::shared_ptr<UpdateHandler> updateHandler, ServerLimits limits) {
  if (port.empty()) {
    utils::slog::Warn("端口为空，使用默认端口", "default_port", kDefaultPort);
    port = kDefaultPort;
  }
  return std::unique_ptr<Api>(new Api(env, flags, std::move(port), std::move(updateHandler), limits));
}

namespace {

// "host:port" as a listener is named in logs and errors; an IPv6 host in brackets.
std::string HostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos && !host.starts_with('[')) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace

Api::Api(base::Env& env, config::TsFlag& flags, std::string port, std::shared_ptr<UpdateHandler> updateHandler,
         ServerLimits limits)
    : env_(env),
      flags_(flags),
      updateHandler_(std::move(updateHandler)),
      flights_(NewFlights()),
      port_(std::move(port)),
      addr_(HostPort(flags.apiListen, port_)),
      server_(std::make_unique<HttpServer>(limits)) {
  server_->Route("/api/update", [this](const HttpRequest& r, HttpResponse& w) { handleUpdate(r, w); });
  server_->Route("/health", [this](const HttpRequest& r, HttpResponse& w) { handleHealth(r, w); });
  server_->Route("/status", [this](const HttpRequest& r, HttpResponse& w) { handleStatus(r, w); });
}

Api::~Api() = default;

base::Status Api::TryListen() {
  if (auto st = server_->Listen(port_, flags_.apiListen); !st) {
    classifyListenError(st.error(), addr_);
    return st;
  }
  utils::slog::Info("HTTP服务器监听成功", "addr", addr_);
  server_->Serve([](const base::Error& err) {
    if (err.Is(kServerClosed)) {
      utils::slog::Info("HTTP服务器 Serve 结束", "error", err);
    } else {
      utils::slog::Error("HTTP服务器运行出错", "error", err);
    }
  });
  return {};
}

base::Status Api::Stop() {
  utils::slog::Info("HTTP服务器停止");
  server_->Close();
  return {};
}

void classifyListenError(const base::Error& err, const std::string& addr) {
  switch (err.Errno()) {
    case EACCES:
      utils::slog::Error("权限不足无法监听端口", "addr", addr, "error", err, "hint", "使用高权限或更换>1024端口");
      return;
    case EADDRINUSE:
      utils::slog::Error("端口已被占用", "addr", addr, "error", err, "hint", "使用 netstat/ss 排查占用进程");
      return;
    default: utils::slog::Error("监听端口失败", "addr", addr, "error", err);
  }
}

}  // namespace utils::api

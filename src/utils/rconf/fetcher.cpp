#include "utils/rconf/fetcher.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "base/http.h"
#include "base/url.h"
#include "config/flags.h"
#include "utils/rconf/jwt.h"
#include "utils/slog/logger.h"

namespace utils::rconf {
namespace {

base::Status ParseURL(const std::string& url) {
  base::http::GlobalInit();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return base::Fail("curl_url: out of memory");
  // Any scheme parses; one the client cannot speak fails when the request is sent.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::Fail("parse \"" + url + "\": " + curl_url_strerror(rc));
  return {};
}

struct RequestURL {
  std::string request;  // sent: no fragment
  std::string logged;   // the whole URL, fragment included
};

// Replaces the device parameters in the URL's query and writes the query again in sorted form.
RequestURL WithDeviceQuery(const std::string& url, const std::string& deviceID) {
  size_t hash = url.find('#');
  std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  std::string rest = url.substr(0, hash);
  size_t question = rest.find('?');
  std::string base = rest.substr(0, question);
  base::url::Values query = base::url::ParseQuery(question == std::string::npos ? "" : rest.substr(question + 1));

  std::optional<utils::s_sys::HostInfoStat> host = config::HostCache().Host();
  query["architecture"] = {host ? host->kernelArch : ""};
  query["osType"] = {host ? host->os : ""};
  query["linuxKernelVersion"] = {host ? host->kernelVersion : ""};
  query["deviceID"] = {deviceID};

  std::string request = base + "?" + base::url::EncodeQuery(query);
  return {request, request + fragment};
}

struct Body {
  std::string data;
  bool started = false;
  bool tooLarge = false;
};

size_t OnBody(char* ptr, size_t size, size_t count, void* userdata) {
  auto* body = static_cast<Body*>(userdata);
  size_t len = size * count;
  body->started = true;
  if (body->data.size() + len > kMaxResponseBytes) {
    body->tooLarge = true;
    return 0;  // makes curl abort the transfer
  }
  body->data.append(ptr, len);
  return len;
}

// Failures that happen while the reply body arrives, after the request itself went through.
// A stalled transfer counts as a failed request whichever phase it stalls in.
bool IsBodyFailure(CURLcode rc, const Body& body) {
  return rc == CURLE_WRITE_ERROR || rc == CURLE_PARTIAL_FILE || rc == CURLE_BAD_CONTENT_ENCODING ||
         (rc == CURLE_RECV_ERROR && body.started);
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The last value of reply header `name` of the transfer's final request; empty when absent.
std::string ReplyHeader(CURL* c, const char* name) {
  curl_header* h = nullptr;
  if (curl_easy_header(c, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h || !h->value) return {};
  return h->value;
}

std::optional<base::SysTime> HttpDate(const std::string& text) {
  if (text.empty()) return std::nullopt;
  time_t t = curl_getdate(text.c_str(), nullptr);
  if (t < 0) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

void ReadExchange(CURL* c, long status, base::Env& env, FetchExchange& ex) {
  ex.status = status;
  ex.etag = ReplyHeader(c, "ETag");
  ex.serverDate = HttpDate(ReplyHeader(c, "Date"));
  if (status == 429 || status == 503) {
    if (std::string v = ReplyHeader(c, "Retry-After"); !v.empty()) {
      // A date is taken against the server's own clock when it sent one: the device's may be wrong.
      ex.retryAfter = ParseRetryAfter(v, ex.serverDate.value_or(env.Now()));
    }
  }
}

}  // namespace

std::optional<std::chrono::seconds> ParseRetryAfter(const std::string& value, base::SysTime now) {
  std::string v = value;
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
  if (v.empty()) return std::nullopt;
  if (std::ranges::all_of(v, [](char ch) { return ch >= '0' && ch <= '9'; })) {
    // Any number of digits: a value past the bound is the bound, never an overflow.
    if (v.size() > 9) return kMaxRetryAfter;
    return std::min(std::chrono::seconds(std::stoll(v)), kMaxRetryAfter);
  }
  auto at = HttpDate(v);
  if (!at) return std::nullopt;
  if (*at <= now) return std::chrono::seconds(0);
  return std::min(std::chrono::ceil<std::chrono::seconds>(*at - now), kMaxRetryAfter);
}

base::Result<Config> Fetch(base::Env& env, const config::TsFlag& flags, const std::string& url,
                           const base::Context* ctx, FetchExchange* exchange) {
  utils::slog::Debug("开始获取配置", "url", url);
  if (base::Status st = ParseURL(url); !st) return base::FailWrap("解析URL失败", st.error());

  const std::string deviceID = flags.DeviceID();
  RequestURL target = WithDeviceQuery(url, deviceID);
  utils::slog::Debug("请求URL", "url", target.logged);

  const base::http::ClientLimits limits = env.HttpLimits();
  auto handle = base::http::NewHandle(target.request, limits);
  if (!handle) {
    utils::slog::Error("创建请求失败", "error", handle.error());
    return std::unexpected(handle.error());
  }
  CURL* c = handle->get();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Body body;
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  base::http::TransferBounds bounds = base::http::TransferBounds::Fetch(ctx, limits);
  bounds.Apply(c);

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return false;
    (void)headers.release();  // now part of `grown`
    headers.reset(grown);
    return true;
  };
  bool headersOK = true;
  if (auto token = GenerateToken(deviceID, flags.DeviceSN, "", env)) {
    headersOK = addHeader("Authorization: Bearer " + *token);
  } else {
    utils::slog::Warn("生成JWT token失败", "error", token.error());
  }
  if (exchange) {
    // What an earlier fetch received must not pass for this one's.
    FetchExchange fresh;
    fresh.ifNoneMatch = exchange->ifNoneMatch;
    *exchange = std::move(fresh);
  }
  if (headersOK && exchange && !exchange->ifNoneMatch.empty())
    headersOK = addHeader("If-None-Match: " + exchange->ifNoneMatch);
  if (!headersOK) {
    base::Error err("curl_slist_append: out of memory");
    utils::slog::Error("创建请求失败", "error", err);
    return std::unexpected(err);
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (body.tooLarge) {
      base::Error err("响应体超过" + std::to_string(kMaxResponseBytes) + "字节上限");
      utils::slog::Error("读取响应体失败", "error", err);
      return std::unexpected(err);
    }
    base::Error err = bounds.ErrorFor(rc, errorBuffer);
    if (IsBodyFailure(rc, body)) utils::slog::Error("读取响应体失败", "error", err);
    else utils::slog::Error("HTTP请求失败", "error", err);
    return std::unexpected(err);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  utils::slog::Debug("原始响应数据", "data", body.data, "status", status);
  if (exchange) {
    ReadExchange(c, status, env, *exchange);
    if (status == 304 && !exchange->ifNoneMatch.empty()) {
      exchange->notModified = true;
      utils::slog::Debug("配置未变化", "etag", exchange->ifNoneMatch);
      return base::Fail(base::Error("配置未变化").OfKind(kNotModified));
    }
  }

  auto resp = ConfigResp::UnmarshalJSON(body.data);
  if (!resp) {
    utils::slog::Error("解析响应失败", "error", resp.error());
    return std::unexpected(resp.error());
  }
  // The envelope keeps its own copy of "data"; the reply text is not needed any more, and a large
  // manifest should not be held twice while it is decoded.
  std::string().swap(body.data);
  utils::slog::Debug("解析后的响应", "code", resp->Code, "success", resp->Success, "message", resp->Message,
                     "data_type", "json.RawMessage", "data_length", resp->Data.size());

  if (!resp->Success) {
    utils::slog::Error("配置获取失败", "code", resp->Code, "message", resp->Message);
    return base::Fail("配置获取失败: " + resp->Message);
  }
  if (resp->Data.empty()) {
    utils::slog::Error("响应数据为空");
    return base::Fail("响应数据为空");
  }
  auto info = DataInfo::UnmarshalJSON(resp->Data);
  if (!info) {
    utils::slog::Error("解析配置数据失败", "error", info.error(), "raw_data", resp->Data);
    return std::unexpected(info.error());
  }
  utils::slog::Debug("配置获取成功", "config", info->URL);
  return std::move(info->URL);
}

}  // namespace utils::rconf

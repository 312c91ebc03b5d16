#include "base/http.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace base::http {
namespace {

std::atomic<bool> g_aborting{false};
std::atomic<std::int64_t> g_rateCap{build_settings::kMaxDownloadRate};

// Without bounds of their own, transfers still end at AbortAll.
int AbortCheck(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return g_aborting.load(std::memory_order_relaxed) ? 1 : 0;
}

}  // namespace

void SetDownloadRateCap(std::int64_t bytesPerSecond) { g_rateCap.store(bytesPerSecond); }
std::int64_t DownloadRateCap() { return g_rateCap.load(); }

void AbortAll() { g_aborting.store(true); }
void ResumeAll() { g_aborting.store(false); }

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL would otherwise free its global state from an exit handler while threads the agent
    // never joins (a first synchronisation after -config, a request still in flight after the stop)
    // may be in the middle of a TLS exchange; the process's end releases that memory anyway.
    // This must come before anything else initialises OpenSSL.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_ALL);
  });
}

Result<Handle> NewHandle(const std::string& url, const ClientLimits& lim) {
  GlobalInit();
  Handle h(curl_easy_init());
  if (!h) return Fail("curl_easy_init failed");
  CURL* c = h.get();
  if (curl_easy_setopt(c, CURLOPT_URL, url.c_str()) != CURLE_OK) return Fail("invalid URL: " + url);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, lim.connectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, lim.stallSeconds);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &AbortCheck);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(c, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  return h;
}

Error CurlError(CURLcode code, const char* errorBuffer) {
  std::string text = curl_easy_strerror(code);
  if (errorBuffer && *errorBuffer) text += ": " + std::string(errorBuffer);
  return Error(text);
}

TransferBounds TransferBounds::Fetch(const Context* ctx, const ClientLimits& limits) {
  TransferBounds b;
  b.ctx_ = ctx;
  b.total_ = limits.fetchLimit;
  if (const std::optional<Context::Deadline> deadline = ctx ? ctx->deadline() : std::nullopt) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    b.total_ = std::clamp(left, std::chrono::milliseconds(1), b.total_);
  }
  return b;
}

TransferBounds TransferBounds::Download(const ClientLimits& lim) {
  TransferBounds b;
  b.total_ = lim.downloadCap;
  b.minAverage_ = lim.downloadMinAverage;
  b.rateGrace_ = lim.rateGrace;
  b.maxRate_ = static_cast<curl_off_t>(lim.maxDownloadRate);
  return b;
}

void TransferBounds::Apply(CURL* h) {
  start_ = std::chrono::steady_clock::now();
  receivedBefore_ = 0;
  why_.clear();
  if (total_.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total_.count()));
  tokens_ = static_cast<double>(maxRate_) / 4;
  refilled_ = start_;
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &TransferBounds::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
}

bool TransferBounds::Continue(CURL* h, curl_off_t receivedBefore) {
  receivedBefore_ = receivedBefore;
  why_.clear();
  if (total_.count() > 0) {
    auto left = total_ - std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    if (left.count() <= 0) return false;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &TransferBounds::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  return true;
}

int TransferBounds::onProgress(void* self, curl_off_t, curl_off_t dlNow, curl_off_t, curl_off_t) {
  auto* b = static_cast<TransferBounds*>(self);
  if (g_aborting.load(std::memory_order_relaxed)) {
    b->why_ = "程序正在停止，传输已中止";
    return 1;
  }
  if (b->ctx_ && b->ctx_->Cancelled()) {
    b->why_ = "传输已取消或超过时限";
    return 1;
  }
  auto elapsed = std::chrono::steady_clock::now() - b->start_;
  if (b->total_.count() > 0 && elapsed > b->total_) {
    b->why_ = "传输超过时限 " + std::to_string(b->total_.count()) + "ms";
    return 1;
  }
  if (b->minAverage_ > 0 && elapsed > b->rateGrace_) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    if (static_cast<double>(b->receivedBefore_ + dlNow) < static_cast<double>(b->minAverage_) * seconds) {
      b->why_ = "平均下载速度低于 " + std::to_string(b->minAverage_) + " 字节/秒";
      return 1;
    }
  }
  return 0;
}

bool TransferBounds::Pace(std::size_t bytes) {
  if (maxRate_ <= 0) return true;
  // libcurl's own receive cap (CURLOPT_MAX_RECV_SPEED_LARGE) lets whole socket buffers through
  // between its checks and ran 60 % over the cap on loopback; holding each chunk back is exact.
  // Holding the callback stops reading, and the sender is held back by TCP itself.
  const double rate = static_cast<double>(maxRate_);
  const double burst = rate / 4;
  auto now = std::chrono::steady_clock::now();
  tokens_ = std::min(burst, tokens_ + rate * std::chrono::duration<double>(now - refilled_).count());
  refilled_ = now;
  tokens_ -= static_cast<double>(bytes);
  while (tokens_ < 0) {
    if (g_aborting.load(std::memory_order_relaxed)) {
      why_ = "程序正在停止，传输已中止";
      return false;
    }
    if (ctx_ && ctx_->Cancelled()) {
      why_ = "传输已取消或超过时限";
      return false;
    }
    // Short steps: the stop must not wait behind a long hold at a low cap.
    const double wait = std::min(-tokens_ / rate, 0.1);
    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    now = std::chrono::steady_clock::now();
    tokens_ = std::min(burst, tokens_ + rate * std::chrono::duration<double>(now - refilled_).count());
    refilled_ = now;
  }
  return true;
}

Error TransferBounds::ErrorFor(CURLcode code, const char* errorBuffer) const {
  if (code == CURLE_ABORTED_BY_CALLBACK && !why_.empty()) return Error(why_);
  return CurlError(code, errorBuffer);
}

}  // namespace base::http

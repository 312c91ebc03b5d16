#include "base/http.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <mutex>

namespace base::http {

ClientLimits& DefaultLimits() {
  static ClientLimits limits;
  return limits;
}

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

Result<Handle> NewHandle(const std::string& url) {
  GlobalInit();
  Handle h(curl_easy_init());
  if (!h) return Fail("curl_easy_init failed");
  CURL* c = h.get();
  const ClientLimits& lim = DefaultLimits();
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
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(c, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(c, CURLOPT_CAPATH, dir);
  return h;
}

Error CurlError(CURLcode code, const char* errorBuffer) {
  std::string text = curl_easy_strerror(code);
  if (errorBuffer && *errorBuffer) text += ": " + std::string(errorBuffer);
  return Error(text).Tagged("curl");
}

}  // namespace base::http

// The one place that configures a libcurl handle for the agent's HTTP(S) clients (manifest fetch,
// binary download): HTTP/1.1, no proxy from the environment, up to 10 redirects, gzip decoded,
// certificates and host names verified, and bounded waits so a silent server cannot hold a caller.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace base::http {

struct ClientLimits {
  long connectTimeoutSeconds = 30;  // connection set-up
  long stallSeconds = 60;           // transfer abandoned when no byte arrived for this long
};

/// The limits new handles get. Tests shorten them to exercise a stalled server quickly.
ClientLimits& DefaultLimits();

/// curl_global_init, once per process; call before any thread starts (also called by NewHandle).
void GlobalInit();

struct HandleDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Handle = std::unique_ptr<CURL, HandleDeleter>;

/// A fresh handle for `url` with the common settings applied. Trusted roots: the system store,
/// or SSL_CERT_FILE / SSL_CERT_DIR when set.
Result<Handle> NewHandle(const std::string& url);

/// An error for a failed curl_easy_perform, with curl's detail text when there is one.
Error CurlError(CURLcode code, const char* errorBuffer);

}  // namespace base::http

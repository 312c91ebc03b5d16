// The one place that configures a libcurl handle for the agent's HTTP(S) clients (manifest fetch,
// binary download): HTTP/1.1, no proxy from the environment, up to 10 redirects, gzip decoded,
// certificates and host names verified, and bounded waits so a silent server cannot hold a caller.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http_limits.h"

namespace base::http {

/// curl_global_init, once per process; call before any thread starts (also called by NewHandle).
void GlobalInit();

struct HandleDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Handle = std::unique_ptr<CURL, HandleDeleter>;

/// A fresh handle for `url` with the common settings applied. Trusted roots: the system store,
/// or SSL_CERT_FILE / SSL_CERT_DIR when set.
Result<Handle> NewHandle(const std::string& url, const ClientLimits& limits);

/// An error for a failed curl_easy_perform, with curl's detail text when there is one.
Error CurlError(CURLcode code, const char* errorBuffer);

/// Bounds of one transfer beyond the stall bound. It is read by the transfer's progress check about
/// once a second, so it must outlive the transfer; that check also ends the transfer at AbortAll.
class TransferBounds {
 public:
  /// A manifest fetch: the whole reply within the fetch limit, and within `ctx`'s deadline when it
  /// has one; cancelling `ctx` (may be null) ends the transfer too.
  static TransferBounds Fetch(const Context* ctx, const ClientLimits& limits);
  /// A binary download: a minimum average rate after a grace period, and a cap on the whole.
  static TransferBounds Download(const ClientLimits& limits);

  /// Installs the bounds on `h` (CURLOPT_TIMEOUT_MS and the progress check).
  void Apply(CURL* h);
  /// Installs the bounds on `h`, a later transfer of the same download: the whole-transfer bound
  /// keeps counting from Apply, and the average rate counts the `receivedBefore` bytes earlier
  /// transfers brought. False when no time is left for another transfer.
  bool Continue(CURL* h, curl_off_t receivedBefore);
  /// Holds the caller (the transfer's body callback, before it keeps `bytes` more) as long as the
  /// rate cap needs: a token bucket of a quarter second's worth, so that no stretch of the download
  /// (a burst after a stall included) averages above the cap. False when the stop or a cancel ended
  /// the wait; why() then says so.
  bool Pace(std::size_t bytes);
  const std::string& why() const { return why_; }
  /// The error of a failed transfer: why the bounds ended it, or curl's own error.
  Error ErrorFor(CURLcode code, const char* errorBuffer) const;

 private:
  static int onProgress(void* self, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow);

  const Context* ctx_ = nullptr;
  std::chrono::steady_clock::time_point start_{};
  std::chrono::milliseconds total_{0};  // zero: no whole-transfer bound
  long minAverage_ = 0;
  curl_off_t maxRate_ = 0;  // zero: no cap
  double tokens_ = 0;       // bytes the cap lets through now; negative: owed
  std::chrono::steady_clock::time_point refilled_{};
  curl_off_t receivedBefore_ = 0;
  std::chrono::milliseconds rateGrace_{0};
  std::string why_;  // set by the progress check when it ends the transfer
};

/// The agent is stopping: every transfer in progress ends within about a second, and every later
/// one at its first progress check. Waiting for a slow server would hold up the stop.
void AbortAll();
/// Lets transfers run again after AbortAll (a new run of the application in the same process).
void ResumeAll();

}  // namespace base::http

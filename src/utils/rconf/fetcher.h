// Fetching this device's manifest from the manifest server.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/time.h"
#include "config/flags.h"
#include "utils/rconf/config.h"

namespace utils::rconf {

/// Largest reply body accepted; a manifest is a few kilobytes, so anything bigger is refused.
inline constexpr size_t kMaxResponseBytes = size_t{16} << 20;

/// GETs `url` with the device's query parameters ("architecture", "osType", "linuxKernelVersion"
/// from the host record in config::HostCache(), "deviceID" from `flags`; parameters already in the
/// URL are kept) and a bearer device token (device id and serial number of `flags`), and returns the
/// manifest found under the reply's data record. Every failure is logged here and returned; nothing
/// is retried. Uses a connection of its own, so calls may run on several threads at once. The whole reply must arrive
/// within the fetch limit (30 s, from `env`'s HTTP limits) and within `ctx`'s deadline; cancelling `ctx` (may be null)
/// or base::http::AbortAll ends the request within about a second.
/// What a caller that paces itself sends with a fetch and learns from the reply besides the manifest.
struct FetchExchange {
  // ---- sent ----
  /// The ETag of the last manifest reply; sent as If-None-Match when not empty.
  std::string ifNoneMatch;
  // ---- received (also when the fetch fails, as far as a reply came) ----
  long status = 0;  // the HTTP status; 0 without a reply
  /// The reply answered 304 to a request with If-None-Match: the manifest is the one of that ETag.
  /// Fetch then fails with kNotModified.
  bool notModified = false;
  std::string etag;                         // the reply's ETag, as sent
  std::optional<base::SysTime> serverDate;  // the reply's Date
  /// How long a 429 or 503 reply asks to wait (Retry-After in seconds or as an HTTP date, taken
  /// against the reply's Date when it has one), bounded to kMaxRetryAfter.
  std::optional<std::chrono::seconds> retryAfter;
};

/// The longest wait a server's Retry-After is followed for.
inline constexpr std::chrono::seconds kMaxRetryAfter{3600};
/// The failure of a fetch whose reply said "not modified" (see FetchExchange::notModified).
inline constexpr base::ErrorKind kNotModified{"not_modified"};

/// Parses a Retry-After value: delay seconds, or an HTTP date taken against `now`. A date in the
/// past is no wait; a value too large is kMaxRetryAfter; anything else unreadable is nullopt.
std::optional<std::chrono::seconds> ParseRetryAfter(const std::string& value, base::SysTime now);

base::Result<Config> Fetch(base::Env& env, const config::TsFlag& flags, const std::string& url,
                           const base::Context* ctx = nullptr, FetchExchange* exchange = nullptr);

}  // namespace utils::rconf

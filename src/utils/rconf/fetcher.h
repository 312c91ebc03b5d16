// Fetching this device's manifest from the manifest server.
#pragma once

#include <cstddef>
#include <string>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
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
base::Result<Config> Fetch(base::Env& env, const config::TsFlag& flags, const std::string& url,
                           const base::Context* ctx = nullptr);

}  // namespace utils::rconf

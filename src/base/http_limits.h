// The bounds of the agent's HTTP(S) clients (time, and the bytes a download may write), apart from
// libcurl so that the environment object (base/env.h), which hands them out, does not pull libcurl in.
#pragma once

#include <chrono>
#include <cstdint>

#include "build_settings.h"

namespace base::http {

struct ClientLimits {
  long connectTimeoutSeconds = 30;  // connection set-up
  long stallSeconds = 60;           // transfer abandoned when no byte arrived for this long
  // A server that trickles a byte now and then never trips the stall bound, so every transfer also
  // has a whole-transfer bound fitted to its purpose:
  std::chrono::milliseconds fetchLimit{30000};  // a manifest reply, start to end
  // A download may take as long as its size needs, but no less than minAverage bytes a second once
  // rateGrace has passed (connection set-up and a slow start included), and never more than downloadCap.
  long downloadMinAverage = 1024;
  std::chrono::milliseconds rateGrace{60000};
  std::chrono::milliseconds downloadCap{std::chrono::hours(2)};
  // A download whose size the manifest does not give stops once it passes this many bytes.
  std::int64_t maxDownloadBytes = build_settings::kMaxDownloadSize;
  // Every download stops before the file system it writes to has less than this left free.
  std::int64_t freeSpaceReserveBytes = build_settings::kFreeSpaceReserve;
  // Bytes a second a download may average over any few seconds (TransferBounds::Pace); 0: no cap.
  std::int64_t maxDownloadRate = build_settings::kMaxDownloadRate;
};

/// The download rate cap of this process (-max-rate), which the default environment hands out.
void SetDownloadRateCap(std::int64_t bytesPerSecond);
std::int64_t DownloadRateCap();

}  // namespace base::http

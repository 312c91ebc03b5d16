/*
 * Converts manifest patches into download offers and remembers in memory how each path's latest
 * release arrived; a lookup must match both the path and the digest.
 */
#include "core/install_sources.h"

#include <strings.h>

#include "base/hex.h"

namespace core {

std::vector<utils::file::PatchOffer> PatchOffers(const utils::rconf::App& app) {
  std::vector<utils::file::PatchOffer> offers;
  for (const utils::rconf::Patch& p : app.Patches) {
    auto from = base::DecodeHex(p.From);
    // SHA-256 is 32 bytes, so 64 hexadecimal digits pass, while 40 digits decode to 20 bytes and
    // are skipped.
    if (!from || from->size() != 32) continue;
    offers.push_back({std::move(*from), p.URL});
  }
  return offers;
}

void InstallSources::Note(const std::string& path, const std::string& sha256, utils::file::Received received) {
  base::MutexLock lock(mu_);
  byPath_[path] = {sha256, received};
}

std::optional<utils::file::Received> InstallSources::Find(const std::string& path, const std::string& sha256) const {
  base::MutexLock lock(mu_);
  auto it = byPath_.find(path);
  // A note left by another release at this path counts as none.
  if (it == byPath_.end() || it->second.sha256.size() != sha256.size() ||
      ::strcasecmp(it->second.sha256.c_str(), sha256.c_str()) != 0) {
    return std::nullopt;
  }
  return it->second.received;
}

}  // namespace core

// How each installed release came: rebuilt from a binary patch or downloaded whole, and the bytes
// received for it. /status shows it beside each app, so that the saving on metered links can be seen
// on the device itself.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "utils/file/downloader.h"
#include "utils/rconf/config.h"

namespace core {

/// The patches of `app` in the downloader's form; an element whose "from" is no digest is left out
/// (the manifest decoding lets only 64 hexadecimal digits through).
std::vector<utils::file::PatchOffer> PatchOffers(const utils::rconf::App& app);

/// "patch" or "full".
inline const char* SourceName(const utils::file::Received& r) { return r.patched ? "patch" : "full"; }

/// The last install of each path in this process's life. Thread safe.
class InstallSources {
 public:
  struct Entry {
    std::string sha256;  // hexadecimal, of the installed release
    utils::file::Received received;
  };

  void Note(const std::string& path, const std::string& sha256, utils::file::Received received);
  /// The install of `path` when its release is the one with `sha256` (any case of hex digits).
  std::optional<utils::file::Received> Find(const std::string& path, const std::string& sha256) const;

 private:
  mutable base::Mutex mu_;
  std::map<std::string, Entry> byPath_ GUARDED_BY(mu_);
};

}  // namespace core

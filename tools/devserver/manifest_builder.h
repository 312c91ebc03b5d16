// What the development manifest server publishes, built afresh from its directory on every request:
// the operator's manifest file with relative binary names turned into download URLs on this server
// and missing checksums filled in from the files. The manifest is decoded and re-encoded with the
// agent's own model, so a file the agent would refuse is refused here first, with the same error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "devserver/history.h"
#include "utils/rconf/config.h"
#include "utils/rconf/entry_signature.h"

namespace devserver {

/// The URL path under which the directory's files are served ("/files/NAME").
inline constexpr std::string_view kFilesPrefix = "/files/";

struct BuiltManifest {
  utils::rconf::Config config;     // ready to send
  base::SysTime modified;          // the manifest file's modification time
  size_t appCount = 0;             // entries over all groups
  std::vector<std::string> notes;  // problems worth a warning that do not stop the manifest
};

/// Reads `dir`/`manifestFile` and completes every app entry of every group:
/// - a "binaryUrl" without a URL scheme names a file relative to `dir`; it becomes `baseUrl` +
///   "/files/" + the name, percent-encoded per path element;
/// - an empty "checksumSha256" of such an entry is filled with the file's SHA-256 (lowercase hex);
///   a checksum that is given is kept, also when it does not match (a note says so).
/// A name that leaves `dir`, or a file that cannot be hashed, leaves its entry as it is and adds a
/// note. Fails when the directory or the manifest file cannot be read or the manifest does not
/// decode; the error says which.
/// With `signer`, every completed entry is then signed as it will be served (an earlier
/// "signature" is replaced); an entry that cannot be signed is served unsigned with a note.
base::Result<BuiltManifest> BuildManifest(const std::string& dir, const std::string& manifestFile,
                                          const std::string& baseUrl, const utils::rconf::EntrySigner* signer = nullptr,
                                          History* history = nullptr);

/// The manifest text `text` with every entry of every group ("apps" and each other top-level array
/// of objects) signed by `signer` as it stands in the output, laid out with two spaces. Fails when
/// the text is not a JSON object or an entry has no canonical form (a number with a fraction).
base::Result<std::string> SignManifestText(std::string_view text, const utils::rconf::EntrySigner& signer);

/// True when `binaryUrl` names a file of the directory rather than a URL ("scheme:" absent).
bool IsRelativeBinaryUrl(std::string_view binaryUrl);

/// The path of the file that `name` (relative, "/"-separated) names inside `dir`, provided it is a
/// regular file whose real location (symbolic links resolved) lies strictly below `dir`'s.
base::Result<std::string> ResolveServedFile(const std::string& dir, std::string_view name);

/// The reply envelope of a successful request: "code" 0, "message" "ok", the data record with
/// "updated_at" and the manifest under "url", "success" true.
std::string SuccessEnvelope(const BuiltManifest& manifest);
/// The reply envelope of a refused or failed request: "success" false and `message`.
std::string FailureEnvelope(int code, std::string_view message);

}  // namespace devserver

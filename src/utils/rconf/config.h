// The app manifest and the reply that carries it: the envelope (ConfigResp), its data record
// (DataInfo) and the manifest (Config) with its app entries (App), decoded strictly from the
// manifest server's JSON; and the app groups formed from a manifest.
//
// Decoding rules (all records): every key is optional, unknown keys are ignored, the last of
// duplicate keys wins, null leaves a field at its zero value, a value of another JSON type is an
// error, integers are 32-bit. A decoding either yields the whole record or an error, never a part.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_strict.h"
#include "base/time.h"

namespace utils::rconf {

/// What a signed entry needs beyond its fields: the entry object's text as received and the raw
/// text of its "signature" value. Kept only for entries that carry "signature" (the others have
/// nothing to verify). How an entry was written is not what it says: it takes no part in equality.
struct EntrySource {
  std::string text;
  std::string signature;
  friend bool operator==(const EntrySource&, const EntrySource&) { return true; }
};

/// A binary patch offered in an entry: it rebuilds the entry's release from an installed file whose
/// SHA-256 is From.
struct Patch {
  std::string From;  // "from", hexadecimal text of 64 digits
  std::string URL;   // "url"

  friend bool operator==(const Patch&, const Patch&) = default;
};

/// One application entry of the manifest.
struct App {
  std::string AppID;                                // "appId"
  std::string BinaryURL;                            // "binaryUrl"
  std::string Version;                              // "version"
  std::string ChecksumSha256;                       // "checksumSha256", hexadecimal text
  bool Status = false;                              // "status": enabled; missing means disabled
  bool HasGuard = false;                            // "hasGuard"
  std::string StarExec;                             // "starExec"
  std::map<std::string, std::string> VariableExec;  // "variableExec"
  bool IsThirdParty = false;                        // "isThirdParty"
  bool IsSelfUpdate = false;                        // "isSelfUpdate"
  bool UpdateInDaemon = false;                      // "updateInDaemon"
  /// "size": the binary's length in bytes, a non-negative integer; absent (or null) when unknown.
  /// A download that passes it, or is announced with another length, is stopped.
  std::optional<std::int64_t> Size;
  /// "serial": the release's place in the app's history, a non-negative integer covered by the
  /// signature; absent means 0. An installed serial is never replaced by a lower one.
  std::int64_t Serial = 0;
  EntrySource Source{};
  /// "patches": an array of {"from", "url"} objects. A patch is an optional shortcut, so a malformed
  /// element (or a "patches" that is no array) is left out with a Debug record and never makes the
  /// entry fail; unknown keys of an element are ignored.
  std::vector<Patch> Patches{};

  /// Decodes one app object (null gives an empty entry).
  static base::Result<App> UnmarshalJSON(std::string_view text);
  /// Every field under its JSON key, in declaration order.
  nlohmann::ordered_json ToJson() const;

  friend bool operator==(const App&, const App&) = default;
};

/// The manifest: the entries of "apps" and the raw text of every other top-level key.
/// Not changed after decoding; users that adjust an entry work on a copy.
struct Config {
  std::vector<App> Apps;
  /// Each top-level key but "apps", mapped to its value's JSON text exactly as it stood.
  std::map<std::string, std::string> RawData;

  /// Decodes a manifest object; the text null gives an empty manifest. Any error (malformed JSON,
  /// "apps" not an array of app objects, a field of the wrong type in an entry) keeps nothing.
  static base::Result<Config> UnmarshalJSON(std::string_view text);

  /// {"apps":[...], then every RawData member with its raw value}, for logs and for serving.
  nlohmann::ordered_json ToJson() const;
  /// The same object as JSON text; raw members keep their numbers and escapes as written.
  std::string MarshalJSON(base::json::Layout layout = base::json::Layout::kCompact) const;

  friend bool operator==(const Config&, const Config&) = default;
};

/// Group name → entries in manifest order. "apps" is always present; users must not rely on the
/// order in which groups are walked.
using AppGroups = std::map<std::string, std::vector<App>>;

/// Calls `visit(group, apps)` for every group of `config`: "apps" with config.Apps itself, and
/// every RawData key whose value decodes as an array of app objects (null counts as an empty
/// array), decoded one group at a time. Keys that do not decode are skipped. Groups come in name
/// order. A manifest of a hundred thousand entries is walked without a second copy of it.
void ForEachAppGroup(const Config& config,
                     const std::function<void(const std::string& group, const std::vector<App>& apps)>& visit);

/// The groups of ForEachAppGroup as one map (a copy of every entry).
AppGroups GetAppGroups(const Config& config);

/// The data record under the envelope's "data". Only URL is used; the others are checked for type.
struct DataInfo {
  int32_t ID = 0;                  // "id"
  base::ZonedTime CreatedAt;       // "created_at", RFC 3339
  base::ZonedTime UpdatedAt;       // "updated_at", RFC 3339
  std::string Architecture;        // "architecture"
  std::string LinuxKernelVersion;  // "linux_kernel_version"
  std::string OsType;              // "os_type"
  Config URL;                      // "url": the manifest
  int32_t Status = 0;              // "status"

  static base::Result<DataInfo> UnmarshalJSON(std::string_view text);
};

/// The reply envelope.
struct ConfigResp {
  int32_t Code = 0;     // "code"
  std::string Message;  // "message"
  /// "data" as its raw JSON text; empty when the key is absent, "null" when it is null.
  std::string Data;
  bool Success = false;  // "success"

  static base::Result<ConfigResp> UnmarshalJSON(std::string_view text);
};

}  // namespace utils::rconf

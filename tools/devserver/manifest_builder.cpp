/*
 * Turns a manifest file and the binaries beside it into the JSON reply for agents. BuildManifest
 * parses the file, forms the groups and passes each entry through Complete and then, given a
 * signer, SignApp; signing comes last because it covers the rewritten URL, checksum and patches.
 * Trouble with a single entry becomes a note and the entry stays, while an unreadable directory or
 * manifest fails the build. The envelope functions wrap the outcome for sending. SignManifestText
 * is a separate path that signs a manifest's text without looking at any binary.
 */
#include "devserver/manifest_builder.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/fs.h"
#include "base/json_strict.h"
#include "base/path.h"
#include "utils/file/verifier.h"

namespace devserver {
namespace {

// Percent-encodes everything but the unreserved characters of RFC 3986, per path element.
std::string EscapePath(std::string_view path) {
  // Slashes stay, so subdirectories survive: "sub/my app+1" becomes "sub/my%20app%2B1". Bytes are
  // taken as unsigned char because isalnum and the table index must not get negative values.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The cleaned relative name, or an error when it would leave the directory.
base::Result<std::string> CleanName(std::string_view name) {
  std::string clean = base::CleanPath(name);
  // Only ".." itself or a leading "../" counts as leaving, so "..data" is a valid name. The test
  // looks at the text alone; symbolic links are left to ResolveServedFile.
  if (name.empty() || clean == "." || clean == ".." || clean.starts_with("../") || clean.starts_with("/")) {
    std::string text = "\"";
    text.append(name).append("\" names no file inside the directory");
    return base::Fail(std::move(text));
  }
  return clean;
}

std::string RealPath(const std::string& path, int& err) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  // realpath allocates the result with malloc, hence the free deleter. On failure errno is saved
  // at once, before another call can change it.
  err = real ? 0 : errno;
  return real ? std::string(real.get()) : std::string();
}

// Points one relative entry at this server and fills in its checksum.
void Complete(utils::rconf::App& app, const std::string& group, const std::string& dir, const std::string& baseUrl,
              History* history, std::vector<std::string>& notes) {
  if (app.BinaryURL.empty() || !IsRelativeBinaryUrl(app.BinaryURL)) return;
  // Built before BinaryURL is rewritten, so that the notes quote the manifest's own text.
  std::string what = "app " + group + "/" + app.AppID + ": binaryUrl \"" + app.BinaryURL + "\"";
  auto name = CleanName(app.BinaryURL);
  if (!name) {
    notes.push_back(what + " left as it is: " + name.error().Text());
    return;
  }
  // The URL is rewritten even when the file is missing right now: the agent then gets a plain 404
  // from this server, and the operator may still drop the file in.
  app.BinaryURL = baseUrl + std::string(kFilesPrefix) + EscapePath(*name);
  auto file = ResolveServedFile(dir, *name);
  if (!file) {
    notes.push_back(what + ": " + file.error().Text());
    return;
  }
  auto digest = utils::file::Sha256Hash(*file);
  if (!digest) {
    notes.push_back(what + ": cannot hash " + *file + ": " + digest.error().Text());
    return;
  }
  std::string actual = utils::file::ToHex(*digest);
  // A checksum given in the manifest wins even when it differs from the file; the difference is
  // only noted. Lower lets one written in uppercase match.
  if (app.ChecksumSha256.empty()) {
    app.ChecksumSha256 = actual;
  } else if (Lower(app.ChecksumSha256) != actual) {
    notes.push_back(what + ": the given checksumSha256 does not match the file (" + actual + "); kept as given");
  }
  // The history goes by the checksum of the file as it is now. Patches are made in the background,
  // so the first request after a new release usually lists none and later ones pick them up.
  if (history) {
    for (utils::rconf::Patch& p : history->Current(*name, *file, actual, baseUrl)) app.Patches.push_back(std::move(p));
  }
}

// For a top-level key that looks like a group (an array) but that agents will skip: the reason.
std::string WhyNotAGroup(std::string_view raw) {
  // An empty result means there is nothing to report: the value is no array, or each element
  // parses as an entry. Otherwise the first bad element gives the reason.
  auto value = base::json::Parse(raw);
  if (!value || value->kind() != base::json::Kind::kArray) return "";
  for (const base::json::Value& element : value->Elements()) {
    if (auto app = utils::rconf::App::UnmarshalJSON(element.raw()); !app) return app.error().Text();
  }
  return "";
}

// Signs `app` as ToJson writes it and keeps that text, so that it goes out exactly as signed.
void SignApp(utils::rconf::App& app, const std::string& group, const utils::rconf::EntrySigner& signer,
             std::vector<std::string>& notes) {
  app.Source = {};
  nlohmann::ordered_json j = app.ToJson();
  // A signature cannot cover itself, so an old one is removed before the dump and the new one is
  // added after it. Both dumps use the same compact form, and ordered_json keeps the key order, so
  // the signed part stays byte for byte the same. Invalid UTF-8 is replaced, where the default
  // handler would throw.
  j.erase("signature");
  auto sig = signer.SignEntry(group, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  if (!sig) {
    notes.push_back("app " + group + "/" + app.AppID + " served unsigned: " + sig.error().Text());
    return;
  }
  j["signature"] = *sig;
  app.Source.text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  app.Source.signature = nlohmann::ordered_json(*sig).dump();
}

std::string NotAGroupNote(const std::string& key, const std::string& why) {
  return "key \"" + key + "\" is not a list of app entries, agents skip it: " + why;
}

}  // namespace

base::Result<std::string> SignManifestText(std::string_view text, const utils::rconf::EntrySigner& signer) {
  auto doc = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return base::Fail("the manifest is not a JSON object");
  constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;
  for (auto& [group, entries] : doc.items()) {
    // An array that is empty or holds anything but objects is no group of entries and is copied
    // through unsigned, as are plain values.
    if (!entries.is_array() || entries.empty() ||
        !std::all_of(entries.begin(), entries.end(), [](const auto& e) { return e.is_object(); }))
      continue;
    for (auto& entry : entries) {
      entry.erase("signature");
      // The text signed is the text written: whatever the parser made of a number, it is signed as
      // the device will read it.
      auto sig = signer.SignEntry(group, entry.dump(-1, ' ', false, kReplace));
      // One failure gives up the whole document, unlike SignApp, so a release pipeline cannot
      // publish a partly signed manifest.
      if (!sig) {
        return base::FailWrap("cannot sign entry " + group + "/" + entry.value("appId", std::string("?")), sig.error());
      }
      entry["signature"] = *sig;
    }
  }
  return doc.dump(2, ' ', false, kReplace) + "\n";
}

bool IsRelativeBinaryUrl(std::string_view url) {
  // RFC 3986 scheme: a letter, then letters, digits, "+", "-", "."; then ":".
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return true;
  for (size_t i = 1; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return true;
  }
  return false;
}

base::Result<std::string> ResolveServedFile(const std::string& dir, std::string_view name) {
  auto clean = CleanName(name);
  if (!clean) return std::unexpected(clean.error());
  std::string path = base::JoinPath({dir, *clean});
  int err = 0;
  // Both sides are resolved before they are compared. If `dir` is itself a link, say to
  // /data/apps, its files resolve to /data/apps/..., which would not lie below the unresolved
  // name. realpath also fails for a missing file, which ends here with its errno.
  std::string realDir = RealPath(dir, err);
  if (err) return base::Fail(base::Error::FromErrno(err, "directory " + dir));
  std::string realFile = RealPath(path, err);
  if (err) return base::Fail(base::Error::FromErrno(err, path));
  // A symbolic link inside the directory must not hand out files from elsewhere.
  if (!base::IsStrictlyBelow(realDir, realFile)) return base::Fail(path + " leads outside the directory");
  struct stat st {};
  if (::stat(realFile.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, path));
  if (!S_ISREG(st.st_mode)) return base::Fail(path + " is not a regular file");
  return realFile;
}

base::Result<BuiltManifest> BuildManifest(const std::string& dir, const std::string& manifestFile,
                                          const std::string& baseUrl, const utils::rconf::EntrySigner* signer,
                                          History* history) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return base::FailWrap("manifest directory " + dir + " cannot be read", base::Error::FromErrno(errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail("manifest directory " + dir + " is not a directory");

  std::string path = base::JoinPath({dir, manifestFile});
  auto text = base::ReadFile(path);
  if (!text) return base::FailWrap("cannot read manifest file " + path, text.error());
  BuiltManifest built;
  // If the file vanished after it was read, the build goes on and `modified` keeps its initial
  // value.
  if (::stat(path.c_str(), &st) == 0) {
    built.modified =
        base::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  }
  auto config = utils::rconf::Config::UnmarshalJSON(*text);
  if (!config) return base::FailWrap("manifest file " + path + " is not a valid manifest", config.error());

  // Groups are formed exactly as the agent forms them; each completed group replaces its raw text.
  utils::rconf::AppGroups groups = utils::rconf::GetAppGroups(*config);
  for (auto& [group, apps] : groups) {
    for (utils::rconf::App& app : apps) {
      Complete(app, group, dir, baseUrl, history, built.notes);
      if (signer) SignApp(app, group, *signer, built.notes);
    }
    built.appCount += apps.size();
    // The "apps" group has its own field in the config, while other groups live in RawData as JSON
    // text and must be written out again to carry the changes. An empty group keeps its raw text.
    if (group == "apps") {
      config->Apps = apps;
    } else if (!apps.empty()) {
      base::json::Writer w;
      w.BeginArray();
      for (const utils::rconf::App& app : apps) w.Json(app.ToJson());
      w.EndArray();
      config->RawData[group] = w.Take();
    }
  }
  // Looks at the keys that formed no group, so that a mistyped entry shows up in the notes instead
  // of silently missing on the agents.
  for (const auto& [key, raw] : config->RawData) {
    if (groups.contains(key)) continue;
    if (std::string why = WhyNotAGroup(raw); !why.empty()) {
      built.notes.push_back(NotAGroupNote(key, why));
    }
  }
  built.config = std::move(*config);
  return built;
}

// The manifest object itself goes under "data" as "url", next to the manifest file's modification
// time.
std::string SuccessEnvelope(const BuiltManifest& manifest) {
  base::json::Writer w(base::json::Layout::kIndented);
  w.BeginObject();
  w.Key("code").Int(0);
  w.Key("message").String("ok");
  w.Key("data").BeginObject();
  w.Key("updated_at").String(base::FormatRFC3339(base::ToLocal(manifest.modified)));
  w.Key("url");
  (void)w.Raw(manifest.config.MarshalJSON());  // our own encoding: always valid JSON
  w.EndObject();
  w.Key("success").Bool(true);
  w.EndObject();
  return w.Take() + "\n";
}

// Has no "data" key; the caller chooses the code, and "success" is false.
std::string FailureEnvelope(int code, std::string_view message) {
  base::json::Writer w(base::json::Layout::kIndented);
  w.BeginObject();
  w.Key("code").Int(code);
  w.Key("message").String(message);
  w.Key("success").Bool(false);
  w.EndObject();
  return w.Take() + "\n";
}

}  // namespace devserver

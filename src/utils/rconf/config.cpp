#include "utils/rconf/config.h"

#include <algorithm>
#include <charconv>

#include "utils/slog/logger.h"

namespace utils::rconf {
namespace json = base::json;

namespace {

// A JSON integer from 0 up to the largest 64-bit one.
base::Status DecodeNonNegative(const json::Value& v, const std::string& what, std::int64_t& out) {
  if (v.kind() != json::Kind::kNumber) return base::Fail(json::TypeError(v, what, "int64"));
  std::string_view raw = v.raw();
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (ec != std::errc() || end != raw.data() + raw.size() || n < 0) {
    return base::Fail("json: cannot unmarshal number " + std::string(raw) + " into " + what + " of type uint64");
  }
  out = n;
  return {};
}

// A byte count; null leaves it unknown.
base::Status DecodeSize(const json::Value& v, const std::string& what, std::optional<std::int64_t>& out) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  std::int64_t n = 0;
  if (auto st = DecodeNonNegative(v, what, n); !st) return st;
  out = n;
  return {};
}

bool IsDigest(std::string_view hex) {
  return hex.size() == 64 && std::ranges::all_of(hex, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The usable elements of "patches"; what is left out is noted in `skipped`, one reason each.
void DecodePatches(const json::Value& v, std::vector<Patch>& out, std::vector<std::string>& skipped) {
  out.clear();
  if (v.IsNull()) return;
  if (v.kind() != json::Kind::kArray) {
    skipped.emplace_back("\"patches\" is not an array");
    return;
  }
  for (const json::Value& e : v.Elements()) {
    Patch p;
    json::ObjectDecoder d(e, "Patch");
    d.String("from", p.From).String("url", p.URL);
    if (base::Status st = d.Finish(); !st) {
      skipped.push_back(st.error().Text());
    } else if (e.IsNull() || !IsDigest(p.From) || p.URL.empty()) {
      skipped.emplace_back(e.raw());
    } else {
      out.push_back(std::move(p));
    }
  }
}

base::Status DecodeApp(const json::Value& v, App& app) {
  std::vector<std::string> skipped;
  json::ObjectDecoder d(v, "App");
  d.String("appId", app.AppID)
      .String("binaryUrl", app.BinaryURL)
      .String("version", app.Version)
      .String("checksumSha256", app.ChecksumSha256)
      .Bool("status", app.Status)
      .Bool("hasGuard", app.HasGuard)
      .String("starExec", app.StarExec)
      .StringMap("variableExec", app.VariableExec)
      .Bool("isThirdParty", app.IsThirdParty)
      .Bool("isSelfUpdate", app.IsSelfUpdate)
      .Bool("updateInDaemon", app.UpdateInDaemon)
      .Field("size", [&](const json::Value& v) { return DecodeSize(v, d.FieldName("size"), app.Size); })
      .Field("serial",
             [&](const json::Value& v) {
               app.Serial = 0;
               return v.IsNull() ? base::Status{} : DecodeNonNegative(v, d.FieldName("serial"), app.Serial);
             })
      .Raw("signature", app.Source.signature)
      .Field("patches", [&](const json::Value& v) {
        DecodePatches(v, app.Patches, skipped);
        return base::Status{};
      });
  // Any value of "signature", even a malformed one, is only judged when the entry is verified:
  // one badly signed entry must not cost the manifest its other entries.
  if (!app.Source.signature.empty()) app.Source.text = std::string(v.raw());
  if (base::Status st = d.Finish(); !st) return st;
  for (const std::string& why : skipped) utils::slog::Debug("忽略格式不正确的补丁", "appId", app.AppID, "patch", why);
  return {};
}

base::Status DecodeApps(const json::Value& v, std::string_view what, std::vector<App>& out) {
  return json::DecodeArray(v, what, out, DecodeApp);
}

base::Status DecodeConfig(const json::Value& v, Config& out) {
  Config config;
  json::ObjectDecoder d(v, "Config");
  d.Field("apps", [&](const json::Value& apps) { return DecodeApps(apps, d.FieldName("apps"), config.Apps); });
  if (base::Status st = d.Finish(); !st) return st;
  // Every other key is kept verbatim; a later duplicate replaces an earlier one, as for "apps".
  for (json::Member& m : v.Members()) {
    if (m.key != "apps") config.RawData[std::move(m.key)] = std::string(m.value.raw());
  }
  out = std::move(config);
  return {};
}

base::Status DecodeDataInfo(const json::Value& v, DataInfo& out) {
  DataInfo info;
  json::ObjectDecoder d(v, "DataInfo");
  d.Int32("id", info.ID)
      .Time("created_at", info.CreatedAt)
      .Time("updated_at", info.UpdatedAt)
      .String("architecture", info.Architecture)
      .String("linux_kernel_version", info.LinuxKernelVersion)
      .String("os_type", info.OsType)
      .Field("url", [&](const json::Value& url) { return DecodeConfig(url, info.URL); })
      .Int32("status", info.Status);
  if (base::Status st = d.Finish(); !st) return st;
  out = std::move(info);
  return {};
}

base::Status DecodeConfigResp(const json::Value& v, ConfigResp& out) {
  ConfigResp resp;
  json::ObjectDecoder d(v, "ConfigResp");
  d.Int32("code", resp.Code).String("message", resp.Message).Raw("data", resp.Data).Bool("success", resp.Success);
  if (base::Status st = d.Finish(); !st) return st;
  out = std::move(resp);
  return {};
}

// Parses `text` and decodes it with `decode`; the record is returned only when both succeed.
template <typename T, typename F>
base::Result<T> DecodeText(std::string_view text, F&& decode) {
  auto v = json::Parse(text);
  if (!v) return std::unexpected(v.error());
  T out;
  if (base::Status st = decode(*v, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace

base::Result<App> App::UnmarshalJSON(std::string_view text) { return DecodeText<App>(text, DecodeApp); }

base::Result<Config> Config::UnmarshalJSON(std::string_view text) { return DecodeText<Config>(text, DecodeConfig); }

base::Result<DataInfo> DataInfo::UnmarshalJSON(std::string_view text) {
  return DecodeText<DataInfo>(text, DecodeDataInfo);
}

base::Result<ConfigResp> ConfigResp::UnmarshalJSON(std::string_view text) {
  return DecodeText<ConfigResp>(text, DecodeConfigResp);
}

nlohmann::ordered_json App::ToJson() const {
  if (!Source.text.empty()) {
    // A signed entry goes out as it came, or its signature would no longer hold; only the fields
    // the signature leaves out, or that a server completes, follow the record.
    auto j = nlohmann::ordered_json::parse(Source.text, nullptr, /*allow_exceptions=*/false);
    if (j.is_object()) {
      j["binaryUrl"] = BinaryURL;
      if (j.contains("checksumSha256") || !ChecksumSha256.empty()) j["checksumSha256"] = ChecksumSha256;
      return j;
    }
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["appId"] = AppID;
  j["binaryUrl"] = BinaryURL;
  j["version"] = Version;
  j["checksumSha256"] = ChecksumSha256;
  j["status"] = Status;
  j["hasGuard"] = HasGuard;
  j["starExec"] = StarExec;
  j["variableExec"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : VariableExec) j["variableExec"][k] = v;
  j["isThirdParty"] = IsThirdParty;
  j["isSelfUpdate"] = IsSelfUpdate;
  j["updateInDaemon"] = UpdateInDaemon;
  if (Size) j["size"] = *Size;  // absent stays absent: manifests without it read back the same
  if (Serial != 0) j["serial"] = Serial;
  if (!Patches.empty()) {
    j["patches"] = nlohmann::ordered_json::array();
    for (const Patch& p : Patches) j["patches"].push_back({{"from", p.From}, {"url", p.URL}});
  }
  return j;
}

nlohmann::ordered_json Config::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["apps"] = nlohmann::ordered_json::array();
  for (const App& app : Apps) j["apps"].push_back(app.ToJson());
  for (const auto& [key, raw] : RawData) {
    // Raw texts were validated when decoded; a number beyond double range has no nlohmann form
    // and is shown as its text instead.
    auto v = nlohmann::ordered_json::parse(raw, nullptr, /*allow_exceptions=*/false);
    j[key] = v.is_discarded() ? nlohmann::ordered_json(raw) : std::move(v);
  }
  return j;
}

std::string Config::MarshalJSON(json::Layout layout) const {
  json::Writer w(layout);
  w.BeginObject().Key("apps").BeginArray();
  for (const App& app : Apps) w.Json(app.ToJson());
  w.EndArray();
  for (const auto& [key, raw] : RawData) {
    w.Key(key);
    (void)w.Raw(raw);  // a text that is not JSON is written as null
  }
  w.EndObject();
  return w.Take();
}

void ForEachAppGroup(const Config& config,
                     const std::function<void(const std::string& group, const std::vector<App>& apps)>& visit) {
  static const std::string kApps = "apps";
  bool appsDone = false;
  for (const auto& [key, raw] : config.RawData) {
    // RawData never holds "apps"; it takes its place in name order among the others.
    if (!appsDone && kApps < key) {
      visit(kApps, config.Apps);
      appsDone = true;
    }
    auto v = json::Parse(raw);
    if (!v) continue;
    std::vector<App> apps;
    if (DecodeApps(*v, key, apps)) visit(key, apps);
  }
  if (!appsDone) visit(kApps, config.Apps);
}

AppGroups GetAppGroups(const Config& config) {
  AppGroups groups;
  ForEachAppGroup(config, [&](const std::string& group, const std::vector<App>& apps) { groups[group] = apps; });
  return groups;
}

}  // namespace utils::rconf

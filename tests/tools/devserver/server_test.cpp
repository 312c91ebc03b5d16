// The development manifest server in-process, against real HTTP(S) requests on loopback: the reply
// envelope as the agent decodes it, completed entries, file downloads, device tokens, HTTPS and
// broken directories.
#include "devserver/server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "config/flags.h"
#include "devserver/manifest_builder.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_cert.h"
#include "support/test_host.h"
#include "utils/rconf/fetcher.h"
#include "utils/rconf/jwt.h"

namespace {

using nlohmann::ordered_json;
using testsupport::TempDir;

constexpr const char* kKey = "e2d07a3cf5b1d8e09c4a2f7b3e6d0c15";
constexpr const char* kPath = "/api/v1/download/url";
constexpr int64_t kNow = 1700000000;

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += {kHex[md[i] >> 4], kHex[md[i] & 15]};
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class FixedClock final : public base::Clock {
 public:
  explicit FixedClock(int64_t seconds) : now_(std::chrono::seconds(seconds)) {}
  base::SysTime Now() const override { return now_; }

 private:
  base::SysTime now_;
};

struct Reply {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  ordered_json json;  // discarded when the body is not JSON

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<none>" : it->second;
  }
};

Reply Send(httplib::Client& client, const std::string& method, const std::string& path,
           const httplib::Headers& headers) {
  httplib::Result r = method == "HEAD" ? client.Head(path.c_str(), headers) : client.Get(path.c_str(), headers);
  Reply reply;
  if (!r) {
    reply.status = -1;
    reply.body = httplib::to_string(r.error());
    return reply;
  }
  reply.status = r->status;
  reply.body = r->body;
  reply.headers = r->headers;
  reply.json = ordered_json::parse(r->body, nullptr, /*allow_exceptions=*/false);
  return reply;
}

const std::string kAlpha = std::string("alpha binary\n\0\x01\x02", 16);
const std::string kBeta = "#!/bin/sh\necho beta\n";

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Populate(); }

  // The served directory as most tests want it.
  void Populate() {
    dir_ = tmp_.Path("served");
    tmp_.Write("served/alpha.bin", kAlpha, 0755);
    tmp_.Write("served/bin/beta tool", kBeta, 0755);
    tmp_.Write("outside.txt", "not for agents");
    WriteManifest(R"({
      "apps": [
        {"appId": "alpha", "binaryUrl": "alpha.bin", "status": true, "hasGuard": true, "starExec": "-x :sn", "extra": 1},
        {"appId": "remote", "binaryUrl": "https://downloads.example.invalid/remote", "checksumSha256": "ab12", "status": true},
        {"appId": "pinned", "binaryUrl": "alpha.bin", "checksumSha256": ")" +
                  Upper(Sha256Hex(kAlpha)) + R"(", "status": true},
        {"appId": "off"}
      ],
      "tools": [{"appId": "beta", "binaryUrl": "./bin/beta tool", "status": true}],
      "empty": null,
      "note": "keep me",
      "count": 1.50
    })");
  }

  void WriteManifest(const std::string& text) { tmp_.Write("served/manifest.json", text); }

  void Start(devserver::ServerOptions options = {}) {
    if (options.dir.empty()) options.dir = dir_;
    options.port = 0;
    server_.emplace(options);
    auto st = server_->Start();
    ASSERT_TRUE(st) << st.error().Text();
    client_.emplace("127.0.0.1", server_->port());
  }

  Reply Get(const std::string& path, const httplib::Headers& headers = {}) {
    return Send(*client_, "GET", path, headers);
  }
  Reply Manifest(const httplib::Headers& headers = {}) { return Get(kPath, headers); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  TempDir tmp_;
  std::string dir_;
  std::optional<devserver::Server> server_;
  std::optional<httplib::Client> client_;
};

TEST_F(DevServerTest, EnvelopeCarriesTheCompletedManifest) {
  Start();
  Reply r = Manifest();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  ASSERT_TRUE(r.json.is_object()) << r.body;
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "message", "data", "success"}));
  EXPECT_EQ(r.json["success"], true);
  EXPECT_EQ(r.json["code"], 0);
  const ordered_json& m = r.json["data"]["url"];

  const ordered_json& alpha = m["apps"][0];
  EXPECT_EQ(alpha["binaryUrl"], Base() + "/files/alpha.bin");
  EXPECT_EQ(alpha["checksumSha256"], Sha256Hex(kAlpha));
  EXPECT_EQ(alpha["hasGuard"], true);
  EXPECT_EQ(alpha["starExec"], "-x :sn");
  EXPECT_FALSE(alpha.contains("extra"));  // re-encoded with the agent's model
  EXPECT_EQ(m["apps"][1]["binaryUrl"], "https://downloads.example.invalid/remote");
  EXPECT_EQ(m["apps"][1]["checksumSha256"], "ab12");
  EXPECT_EQ(m["apps"][2]["checksumSha256"], Upper(Sha256Hex(kAlpha)));  // given: kept as written
  EXPECT_EQ(m["apps"][3]["binaryUrl"], "");
  EXPECT_EQ(m["apps"][3]["status"], false);
  ASSERT_EQ(m["tools"].size(), 1u);
  EXPECT_EQ(m["tools"][0]["binaryUrl"], Base() + "/files/bin/beta%20tool");
  EXPECT_EQ(m["tools"][0]["checksumSha256"], Sha256Hex(kBeta));
  EXPECT_TRUE(m["empty"].is_null());
  EXPECT_EQ(m["note"], "keep me");
  EXPECT_NE(r.body.find("\"count\": 1.50"), std::string::npos) << "raw members keep their text";

  // Every completed URL downloads the file it was hashed from, with its length announced.
  for (const auto& [url, content] : std::vector<std::pair<std::string, std::string>>{
           {alpha["binaryUrl"], kAlpha}, {m["tools"][0]["binaryUrl"], kBeta}}) {
    Reply file = Get(url.substr(Base().size()));
    EXPECT_EQ(file.status, 200) << url;
    EXPECT_EQ(file.body, content) << url;
    EXPECT_EQ(file.Header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(file.Header("Content-Type"), "application/octet-stream");
  }
}

// Puts the process-wide host record back, however the test ends.
struct RestoreGlobals {
  std::optional<utils::s_sys::HostInfoStat> host = config::HostCache().Host();
  ~RestoreGlobals() {
    if (host) config::HostCache().Set("host", *host);
    else config::HostCache().Set("host", std::any());
  }
};

TEST_F(DevServerTest, TheAgentsFetchDecodesTheReplyAndTheRequestIsLoggedOnce) {
  RestoreGlobals restore;
  config::TsFlag flags;
  flags.SetDeviceID("dev-42");
  flags.DeviceSN = "SN-0042";
  testsupport::SetArmLinuxHost();
  testsupport::ScopedEnv env;
  env.Set(utils::rconf::kSigningKeyEnv, kKey);
  Start({.signingKey = kKey});

  testsupport::LogCapture logs(utils::slog::Level::Info);
  auto config = utils::rconf::Fetch(base::DefaultEnv(), flags, Base() + kPath);
  ASSERT_TRUE(config) << config.error().Text();
  utils::rconf::AppGroups groups = utils::rconf::GetAppGroups(*config);
  EXPECT_EQ(groups.size(), 3u);  // apps, tools, empty
  ASSERT_EQ(groups["apps"].size(), 4u);
  EXPECT_EQ(groups["apps"][0].BinaryURL, Base() + "/files/alpha.bin");
  EXPECT_EQ(groups["apps"][0].ChecksumSha256, Sha256Hex(kAlpha));
  EXPECT_EQ(groups["tools"][0].ChecksumSha256, Sha256Hex(kBeta));
  EXPECT_EQ(config->RawData["note"], R"("keep me")");

  auto lines = logs.WithMsg("manifest request");
  ASSERT_EQ(lines.size(), 1u);
  const ordered_json& line = lines[0];
  EXPECT_EQ(line["level"], "INFO");
  EXPECT_EQ(line["status"], 200);
  EXPECT_EQ(line["architecture"], "aarch64");
  EXPECT_EQ(line["osType"], "linux");
  EXPECT_EQ(line["linuxKernelVersion"], "5.10.110");
  EXPECT_EQ(line["deviceID"], "dev-42");
  EXPECT_EQ(line["token"], "valid");
  EXPECT_EQ(line["device_id"], "dev-42");
  EXPECT_EQ(line["device_sn"], "SN-0042");
  EXPECT_EQ(line["apps"], 5);
  EXPECT_FALSE(logs.Has("manifest note"));

  // The agent's log shows why a refused request failed.
  env.Set(utils::rconf::kSigningKeyEnv, "0123456789abcdef0123456789abcdef");
  auto refused = utils::rconf::Fetch(base::DefaultEnv(), flags, Base() + kPath);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "配置获取失败: invalid device token: token signature is invalid");
}

TEST_F(DevServerTest, TheDirectoryIsReadAgainOnEveryRequest) {
  Start();
  EXPECT_EQ(Manifest().json["data"]["url"]["apps"][0]["checksumSha256"], Sha256Hex(kAlpha));
  tmp_.Write("served/alpha.bin", "alpha, version 2", 0755);
  WriteManifest(R"({"apps": [{"appId": "alpha", "binaryUrl": "alpha.bin", "status": true}]})");
  Reply r = Manifest();
  ASSERT_EQ(r.json["data"]["url"]["apps"].size(), 1u);
  EXPECT_EQ(r.json["data"]["url"]["apps"][0]["checksumSha256"], Sha256Hex("alpha, version 2"));
  EXPECT_FALSE(r.json["data"]["url"].contains("tools"));
  EXPECT_EQ(Get("/files/alpha.bin").body, "alpha, version 2");
}

TEST_F(DevServerTest, EntriesThatCannotBeCompletedStayAsTheyAreWithAWarning) {
  WriteManifest(R"({
    "apps": [
      {"appId": "escape", "binaryUrl": "../outside.txt", "status": true},
      {"appId": "ghost", "binaryUrl": "ghost.bin", "status": true},
      {"appId": "stale", "binaryUrl": "alpha.bin", "checksumSha256": "00", "status": true}
    ],
    "broken": [{"appId": 5}]
  })");
  Start();
  testsupport::LogCapture logs(utils::slog::Level::Info);
  Reply r = Manifest();
  ASSERT_EQ(r.status, 200) << r.body;
  const ordered_json& apps = r.json["data"]["url"]["apps"];
  EXPECT_EQ(apps[0]["binaryUrl"], "../outside.txt");
  EXPECT_EQ(apps[0]["checksumSha256"], "");
  EXPECT_EQ(apps[1]["binaryUrl"], Base() + "/files/ghost.bin");  // the file may still appear
  EXPECT_EQ(apps[1]["checksumSha256"], "");
  EXPECT_EQ(apps[2]["checksumSha256"], "00");

  std::vector<std::string> notes;
  for (const auto& rec : logs.WithMsg("manifest note")) notes.push_back(rec["note"]);
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(
      notes[0],
      R"(app apps/escape: binaryUrl "../outside.txt" left as it is: "../outside.txt" names no file inside the directory)");
  EXPECT_EQ(notes[1].find(R"(app apps/ghost: binaryUrl "ghost.bin": )"), 0u) << notes[1];
  EXPECT_NE(notes[1].find("No such file or directory"), std::string::npos) << notes[1];
  EXPECT_EQ(notes[2], R"(app apps/stale: binaryUrl "alpha.bin": the given checksumSha256 does not match the file ()" +
                          Sha256Hex(kAlpha) + "); kept as given");
  EXPECT_EQ(
      notes[3].find(R"(key "broken" is not a list of app entries, agents skip it: json: cannot unmarshal number)"), 0u)
      << notes[3];
}

TEST_F(DevServerTest, BrokenDirectoriesAnswerWithAnErrorEnvelope) {
  Start();
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string message;  // beginning of the envelope's message
  };
  std::string manifest = dir_ + "/manifest.json";
  for (const auto& c : std::vector<Case>{
           {"missing directory", [&] { std::filesystem::rename(dir_, dir_ + ".away"); },
            "manifest directory " + dir_ + " cannot be read: No such file or directory"},
           {"missing manifest", [&] { std::filesystem::remove(manifest); },
            "cannot read manifest file " + manifest + ": "},
           {"manifest is a directory",
            [&] {
              std::filesystem::remove(manifest);
              std::filesystem::create_directory(manifest);
            },
            "cannot read manifest file " + manifest + ": "},
           {"not JSON", [&] { WriteManifest("{ apps: [] }"); },
            "manifest file " + manifest + " is not a valid manifest: invalid character"},
           {"apps not a list", [&] { WriteManifest(R"({"apps": {"appId": "a"}})"); },
            "manifest file " + manifest + " is not a valid manifest: json: cannot unmarshal object"},
           {"wrong field type", [&] { WriteManifest(R"({"apps": [{"appId": "a", "status": 1}]})"); },
            "manifest file " + manifest +
                " is not a valid manifest: json: cannot unmarshal number into App.status of type bool"},
           {"not an object", [&] { WriteManifest("[1, 2]"); },
            "manifest file " + manifest + " is not a valid manifest: "},
       }) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ + ".away");
    std::filesystem::remove_all(dir_);
    Populate();
    c.prepare();
    testsupport::LogCapture logs(utils::slog::Level::Info);
    Reply r = Manifest();
    EXPECT_EQ(r.status, 500);
    ASSERT_TRUE(r.json.is_object()) << r.body;
    EXPECT_EQ(r.json["success"], false);
    EXPECT_EQ(r.json["code"], 500);
    EXPECT_FALSE(r.json.contains("data"));
    std::string message = r.json["message"];
    EXPECT_EQ(message.find(c.message), 0u) << message;
    auto lines = logs.WithMsg("manifest request");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "ERROR");
    EXPECT_EQ(lines[0]["error"], message);
  }
  // Still serving once the directory is right again.
  std::filesystem::remove_all(dir_);
  Populate();
  EXPECT_EQ(Manifest().status, 200);
}

TEST_F(DevServerTest, TokensAreVerifiedWhenAKeyIsSet) {
  FixedClock now(kNow);
  Start({.signingKey = kKey, .clock = &now});
  auto tokenAt = [](int64_t issued, const std::string& key) {
    FixedClock clock(issued);
    return *utils::rconf::GenerateToken("dev-9", "SN-9", key, clock);
  };
  struct Case {
    std::string name;
    std::optional<std::string> authorization;
    int status;
    std::string message;   // beginning, for refusals
    std::string deviceSN;  // logged
  };
  for (const auto& c : std::vector<Case>{
           {"fresh", "Bearer " + tokenAt(kNow - 60, kKey), 200, "", "SN-9"},
           {"scheme in other case", "bearer " + tokenAt(kNow - 60, kKey), 200, "", "SN-9"},
           {"expired", "Bearer " + tokenAt(kNow - 86400 - 1, kKey), 401, "invalid device token: token is expired (exp ",
            "SN-9"},
           {"expires now", "Bearer " + tokenAt(kNow - 86400, kKey), 401, "invalid device token: token is expired",
            "SN-9"},
           {"from the future", "Bearer " + tokenAt(kNow + 120, kKey), 401,
            "invalid device token: token is not valid yet", "SN-9"},
           {"wrong key", "Bearer " + tokenAt(kNow, "0123456789abcdef0123456789abcdef"), 401,
            "invalid device token: token signature is invalid", "SN-9"},
           {"garbage", "Bearer abc", 401, "invalid device token: token is malformed: ", ""},
           {"missing", std::nullopt, 401, "missing device token: the request has no \"Authorization: Bearer\" header",
            ""},
           {"basic", "Basic dXNlcjpwYXNz", 401, "missing device token: the Authorization header is not a bearer token",
            ""},
       }) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    if (c.authorization) headers.emplace("Authorization", *c.authorization);
    testsupport::LogCapture logs(utils::slog::Level::Info);
    Reply r = Manifest(headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json["success"], c.status == 200) << r.body;
    auto lines = logs.WithMsg("manifest request");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["device_sn"], c.deviceSN);
    if (c.status == 200) {
      EXPECT_EQ(lines[0]["token"], "valid");
      continue;
    }
    EXPECT_EQ(r.json["code"], 401);
    std::string message = r.json["message"];
    EXPECT_EQ(message.find(c.message), 0u) << message;
    EXPECT_EQ(lines[0]["level"], "WARN");
    EXPECT_EQ(lines[0]["token"], "refused");
    EXPECT_EQ(lines[0]["error"], message);
  }
}

TEST_F(DevServerTest, WithoutAKeyTokensAreOptionalAndLoggedAsUnverified) {
  Start();
  FixedClock clock(kNow);
  std::string token = *utils::rconf::GenerateToken("dev-3", "SN-3", "any key at all", clock);
  for (const auto& [auth, state, sn] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"Bearer " + token, "unverified", "SN-3"}, {"", "none", ""}}) {
    testsupport::LogCapture logs(utils::slog::Level::Info);
    httplib::Headers headers;
    if (!auth.empty()) headers.emplace("Authorization", auth);
    EXPECT_EQ(Manifest(headers).status, 200);
    auto lines = logs.WithMsg("manifest request");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["token"], state);
    EXPECT_EQ(lines[0]["device_sn"], sn);
  }
}

TEST_F(DevServerTest, FilesStayInsideTheDirectory) {
  std::filesystem::create_symlink("../outside.txt", dir_ + "/link-out");
  std::filesystem::create_symlink("alpha.bin", dir_ + "/link-in");
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
  tmp_.Write("served/big.bin", big);
  tmp_.Write("served/empty.bin", "");
  Start();
  testsupport::LogCapture logs(utils::slog::Level::Info);
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{{"/files/alpha.bin", 200, kAlpha},
                                         {"/files/bin/beta%20tool", 200, kBeta},
                                         {"/files/link-in", 200, kAlpha},
                                         {"/files/big.bin", 200, big},
                                         {"/files/empty.bin", 200, ""},
                                         {"/files/missing", 404, "not found: missing\n"},
                                         {"/files/%2e%2e/outside.txt", 404, "not found: ../outside.txt\n"},
                                         {"/files/link-out", 404, "not found: link-out\n"},
                                         {"/files/bin", 404, "not found: bin\n"},
                                         {"/elsewhere", 404, "not found: /elsewhere\n"}}) {
    Reply r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_TRUE(r.body == c.body) << c.path << ": " << r.body.size() << " bytes";
    if (c.status == 200) {
      EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size())) << c.path;
    }
  }
  Reply head = Send(*client_, "HEAD", "/files/big.bin", {});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(head.body, "");

  auto lines = logs.WithMsg("file request");
  ASSERT_EQ(lines.size(), 9u + 1u);  // the HEAD included; "/elsewhere" is no file request
  EXPECT_EQ(lines[3]["bytes"], big.size());
  EXPECT_EQ(lines[5]["status"], 404);
  EXPECT_EQ(logs.WithMsg("request").size(), 1u);
}

TEST_F(DevServerTest, OtherMethodsOnTheManifestPathAreRefusedWithAnEnvelope) {
  Start();
  auto r = client_->Post(kPath, "x=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->get_header_value("Allow"), "GET, HEAD");
  auto json = ordered_json::parse(r->body);
  EXPECT_EQ(json["success"], false);
  EXPECT_EQ(json["message"], "method POST is not allowed here; use GET");
}

TEST_F(DevServerTest, PathAndBaseUrlCanBeChosen) {
  Start({.manifestPath = "/m.json", .baseUrl = "https://apps.example.invalid:8443/"});
  EXPECT_EQ(Manifest().status, 404);
  Reply r = Get("/m.json?deviceID=x");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json["data"]["url"]["apps"][0]["binaryUrl"], "https://apps.example.invalid:8443/files/alpha.bin");
  EXPECT_EQ(server_->ManifestUrl(), Base() + "/m.json");
}

TEST_F(DevServerTest, HttpsServesTheSameWithHttpsUrls) {
  auto cert = testsupport::MakeTestCertificate(tmp_.path());
  ASSERT_TRUE(cert) << cert.error().Text();
  devserver::Server server({.dir = dir_, .port = 0, .certFile = cert->certFile, .keyFile = cert->keyFile});
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(server.tls());
  std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(server.ManifestUrl(), base + kPath);

  httplib::SSLClient tls("127.0.0.1", server.port());
  tls.set_ca_cert_path(cert->caFile.c_str());
  tls.enable_server_certificate_verification(true);
  auto r = tls.Get(kPath);
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  auto json = ordered_json::parse(r->body);
  std::string url = json["data"]["url"]["apps"][0]["binaryUrl"];
  EXPECT_EQ(url, base + "/files/alpha.bin");
  auto file = tls.Get(url.substr(base.size()));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, kAlpha);

  // A plain-HTTP request to the HTTPS port gets no manifest.
  httplib::Client plain("127.0.0.1", server.port());
  auto refused = plain.Get(kPath);
  EXPECT_TRUE(!refused || refused->status != 200);
}

TEST(DevServerStart, RefusesWhatCannotWork) {
  TempDir tmp;
  devserver::Server first({.dir = tmp.path(), .port = 0});
  ASSERT_TRUE(first.Start());
  struct Case {
    std::string name;
    devserver::ServerOptions options;
    std::string error;
  };
  for (auto& c : std::vector<Case>{
           {"no dir", {.port = 0}, "no directory to serve"},
           {"relative path",
            {.dir = tmp.path(), .manifestPath = "api", .port = 0},
            "manifest path \"api\" must begin with /"},
           {"path under files",
            {.dir = tmp.path(), .manifestPath = "/files/m", .port = 0},
            "manifest path \"/files/m\" lies under /files/, where the files are served"},
           {"cert without key",
            {.dir = tmp.path(), .port = 0, .certFile = tmp.Path("c.pem")},
            "HTTPS needs both a certificate and a key"},
           {"unreadable cert",
            {.dir = tmp.path(), .port = 0, .certFile = tmp.Path("c.pem"), .keyFile = tmp.Path("k.pem")},
            "cannot load the certificate " + tmp.Path("c.pem") + " or the key " + tmp.Path("k.pem")},
           {"port in use",
            {.dir = tmp.path(), .port = first.port()},
            "cannot listen on 127.0.0.1:" + std::to_string(first.port()) + ": Address already in use"},
       }) {
    devserver::Server server(c.options);
    auto st = server.Start();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.error) << c.name;
  }
}

TEST(DevServerHosts, LoopbackAddresses) {
  for (const char* h : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) EXPECT_TRUE(devserver::IsLoopbackHost(h)) << h;
  for (const char* h : {"0.0.0.0", "::", "10.0.0.1", "128.0.0.1", "", "example.com"})
    EXPECT_FALSE(devserver::IsLoopbackHost(h)) << h;
}

}  // namespace

namespace {

constexpr const char* kReleaseKey = R"(-----BEGIN PRIVATE KEY-----
MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g
-----END PRIVATE KEY-----
)";

// Every entry the agent decodes from the reply verifies under the release key in its own group.
void ExpectEveryEntrySigned(const utils::rconf::Config& config, const utils::rconf::TrustedKeys& keys) {
  size_t n = 0;
  utils::rconf::ForEachAppGroup(config, [&](const std::string& group, const std::vector<utils::rconf::App>& apps) {
    for (const utils::rconf::App& app : apps) {
      ++n;
      auto v = keys.VerifyEntry(group, app.Source.text, app.Source.signature);
      EXPECT_TRUE(v) << group << "/" << app.AppID << ": " << v.detail;
    }
  });
  EXPECT_EQ(n, 5u);
}

TEST_F(DevServerTest, SignsEveryEntryOnTheFlyAsServed) {
  auto signer = utils::rconf::EntrySigner::FromPEM(kReleaseKey, "release-2026");
  ASSERT_TRUE(signer);
  utils::rconf::TrustedKeys keys;
  ASSERT_TRUE(keys.Add("release-2026", signer->PublicKeyPEM()));
  Start({.entrySigner = std::make_shared<const utils::rconf::EntrySigner>(*signer)});
  Reply r = Manifest();
  ASSERT_EQ(r.status, 200) << r.body;
  auto config = utils::rconf::Config::UnmarshalJSON(r.json["data"]["url"].dump());
  ASSERT_TRUE(config) << config.error().Text();
  ExpectEveryEntrySigned(*config, keys);
  // The checksum the server filled in is the one signed.
  EXPECT_EQ(config->Apps[0].ChecksumSha256, Sha256Hex(kAlpha));
}

TEST_F(DevServerTest, ServesASignedManifestFileSoThatItsSignaturesHold) {
  auto signer = utils::rconf::EntrySigner::FromPEM(kReleaseKey, "release-2026");
  ASSERT_TRUE(signer);
  utils::rconf::TrustedKeys keys;
  ASSERT_TRUE(keys.Add("release-2026", signer->PublicKeyPEM()));
  // A file as a release pipeline writes it: checksums given, entries in its own layout and order.
  auto signedText = devserver::SignManifestText(R"({
    "apps": [
      {"status": true, "appId": "alpha", "binaryUrl": "alpha.bin", "checksumSha256": ")" +
                                                    Sha256Hex(kAlpha) + R"(", "serial": 3, "extra": "kept"},
      {"appId": "remote", "binaryUrl": "https://downloads.example.invalid/remote", "checksumSha256": "ab12",
       "status": true, "variableExec": {"b": "\u00e9", "a": "\n"}},
      {"appId": "off", "signature": "stale:AA=="},
      {"appId": "pinned", "binaryUrl": "alpha.bin", "checksumSha256": ")" +
                                                    Sha256Hex(kAlpha) + R"("}
    ],
    "tools": [{"appId": "beta", "binaryUrl": "./bin/beta tool", "checksumSha256": ")" +
                                                    Sha256Hex(kBeta) + R"("}],
    "note": "keep me"
  })",
                                                *signer);
  ASSERT_TRUE(signedText) << signedText.error().Text();
  WriteManifest(*signedText);
  Start();
  Reply r = Manifest();
  ASSERT_EQ(r.status, 200) << r.body;
  const ordered_json& m = r.json["data"]["url"];
  EXPECT_EQ(m["apps"][0]["binaryUrl"], Base() + "/files/alpha.bin");  // rewritten: not signed
  EXPECT_EQ(m["apps"][0]["extra"], "kept");                           // signed: served as written
  EXPECT_EQ(m["note"], "keep me");
  auto config = utils::rconf::Config::UnmarshalJSON(m.dump());
  ASSERT_TRUE(config) << config.error().Text();
  ExpectEveryEntrySigned(*config, keys);

  // Neither command signs what has no canonical form.
  EXPECT_FALSE(devserver::SignManifestText(R"({"apps":[{"appId":"a","size":1.5}]})", *signer));
  EXPECT_FALSE(devserver::SignManifestText("[]", *signer));
}

}  // namespace

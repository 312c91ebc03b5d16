// The real agent with a trust directory, against a loopback manifest server: every way an entry can
// fail its signature or go back in serial is refused with the file on disk untouched, the reason in
// the log and in /status, and no retry record; signed entries install and remove as before, and the
// serial of what was installed is kept.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/checksum.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/probe_targets.h"
#include "support/raw_http.h"
#include "support/served_binaries.h"
#include "support/temp_dir.h"
#include "utils/daemon/test_apps.h"
#include "utils/rconf/entry_signature.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;

// No command line here passes a port, so this has to equal the one the agent listens on by itself.
// Two agents cannot hold it at once, which is why a test waits for its agent to end before the
// next one starts.
constexpr int kAgentPort = 8596;

// With exceptions off, a body that is not JSON comes back as a discarded value instead of throwing
// at the parse.
json Status() {
  auto answer = testsupport::Request("127.0.0.1", kAgentPort, "GET", "/status");
  EXPECT_EQ(answer.status, 200) << answer.body;
  return json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
}

// The status is const, so indexing does not add keys: "apps" and an "app_id" in every element must
// be there. An unknown id records a failure and gives an empty object, in which a later lookup of
// "state" finds null and fails its comparison.
json AppNamed(const json& status, const std::string& id) {
  for (const json& app : status["apps"])
    if (app["app_id"] == id) return app;
  ADD_FAILURE() << "no app " << id << " in " << status.dump();
  return json::object();
}

// The id names the key file and is also the key id that the signer puts in front of its
// signatures. The checks are EXPECT because ASSERT only compiles in functions that return void.
utils::rconf::EntrySigner NewKey(const testsupport::TempDir& dir, const std::string& id) {
  auto gen =
      testsupport::RunProgram("/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", dir.Path(id + ".key")});
  EXPECT_EQ(gen.exitCode, 0) << gen.err;
  auto signer = utils::rconf::EntrySigner::FromFile(dir.Path(id + ".key"), id);
  EXPECT_TRUE(signer) << signer.error().Text();
  return std::move(*signer);
}

// Signs the entry as it will be served: the signature is made over its own dumped text.
ordered_json Signed(const utils::rconf::EntrySigner& signer, const std::string& group, ordered_json entry) {
  // The text is dumped before the signature field exists, so the field is never part of what it
  // signs. ordered_json keeps insertion order, so the other fields keep their places when the
  // signature is appended. The group is signed along with the text, which ties an entry to the
  // list it is served in.
  auto sig = signer.SignEntry(group, entry.dump());
  EXPECT_TRUE(sig) << sig.error().Text();
  entry["signature"] = *sig;
  return entry;
}

// Runs a loopback manifest and binary server next to a trust directory with one key, release-2026.
// A test builds entries, signs them, publishes them with SetManifest and then starts the agent.
// Publishing again and requesting /api/update drives a further sync of the same agent.
class SignedReleases : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(targets_.ok()) << "the loopback probe targets could not be bound";
    // This runs on a server thread, hence the lock. The manifest text is spliced in unquoted, so
    // "url" holds a JSON object and not a string. While manifest_ is empty the answer is not valid
    // JSON, so a test that lets the agent sync sets it first.
    srv_.server().Get("/api/v1/download/url", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(R"({"code":200,"message":"ok","success":true,"data":{"id":7,"url":)" + manifest_ + "}}",
                      "application/json");
    });
    // Routes are registered before Start, so that no request can arrive ahead of its handler.
    binaries_.Route(srv_);
    ASSERT_TRUE(srv_.Start());
    release_ = std::make_unique<utils::rconf::EntrySigner>(NewKey(keys_, "release-2026"));
    // Only the public half goes into the trust directory; the private keys stay in keys_. The file
    // name without .pem is the key id the agent reports and looks up.
    dir_.Write("trust/release-2026.pem", release_->PublicKeyPEM());
    // A file without the .pem ending has to be passed over: the agent must neither fail on it nor
    // count it as a key.
    dir_.Write("trust/README", "keys go here");
  }
  // The server stops first, so no handler is running while the fixture is taken apart. The kill
  // catches a program that was started although the test expected it not to be.
  void TearDown() override {
    srv_.Stop();
    daemontest::KillAllNamed(names_);
  }

  std::string Serve(const std::string& name, const std::string& body) { return binaries_.Serve(name, body); }
  // Takes effect at the agent's next fetch; a sync that already has its answer keeps the old
  // manifest.
  void SetManifest(const ordered_json& m) {
    std::lock_guard lock(mu_);
    manifest_ = m.dump();
  }
  // The count runs on when another body is served under the same name, so it covers the whole test
  // and not just the latest body.
  int Fetches(const std::string& name) { return binaries_.Fetches(name); }
  // An enabled entry whose binary is served under its own id.
  ordered_json Entry(const std::string& id, const std::string& body) {
    // Building an entry also changes what the server hands out: the body replaces the one served
    // earlier under this id. Build the next release only after the agent has fetched the previous
    // one. The checksum matches the body, so a refusal cannot be blamed on a bad download.
    return {{"appId", id},
            {"status", true},
            {"version", "1.0"},
            {"binaryUrl", Serve(id, body)},
            {"checksumSha256", testsupport::Sha256Hex(body)}};
  }
  testsupport::ChildProcess StartAgent() {
    return testsupport::ChildProcess(testsupport::TovraBinary(), {"-w", dir_.Path("ws"), "-d", dir_.Path("ws/cache"),
                                                                  "-m", "SN12345678", "-log-level", "debug", "-domain",
                                                                  srv_.BaseUrl(), "-trust-dir", dir_.Path("trust")});
  }

  testsupport::ProbeTargets targets_;
  testsupport::TempDir dir_, keys_;
  testsupport::ServedBinaries binaries_;  // before the server, whose handler uses it
  testsupport::LoopbackServer srv_;
  std::unique_ptr<utils::rconf::EntrySigner> release_;
  std::mutex mu_;
  std::string manifest_;  // guarded by mu_
  // Process names that TearDown kills.
  std::vector<std::string> names_;
};

// One agent start handles all the cases, each with its own id and its own installed file, so a
// wrong refusal in one cannot hide another.
TEST_F(SignedReleases, RefusesEveryBadEntryAndLeavesItsFileAsItIs) {
  const utils::rconf::EntrySigner ghost = NewKey(keys_, "ghost");        // not trusted
  const utils::rconf::EntrySigner impostor = NewKey(keys_, "impostor");  // signs as release-2026
  const std::string guardedName = daemontest::UniqueName("sg");
  names_.push_back(guardedName);
  // Loops forever, so that a wrongly started copy would still be running when the processes are
  // looked up.
  const std::string program = "#!/bin/sh\nwhile :; do sleep 0.2; done\n";

  struct Case {
    std::string id;     // also the file served and installed
    std::string group;  // where the entry is served
    ordered_json entry;
    std::string state;                 // in /status
    std::vector<std::string> reasons;  // in the error text of the log and of /status
  };
  // Signs first and changes one field afterwards, so the signature is genuine but belongs to other
  // text. With "signature" as the key, the signature itself is replaced.
  auto tampered = [&](ordered_json e, const std::string& key, const ordered_json& value) {
    e = Signed(*release_, "apps", e);
    e[key] = value;
    return e;
  };
  ordered_json withVars = Entry("tampered-variable", "new tampered-variable");
  withVars["variableExec"] = {{"PORT", "9000"}};
  // The change is made one level down, in a nested object, to show that the signature covers more
  // than the top-level fields.
  ordered_json signedVars = Signed(*release_, "apps", withVars);
  signedVars["variableExec"]["PORT"] = "9001";
  // The checksum of this entry stays right and only its start command is altered later, so the
  // signature check is all that stands between the guard and running it.
  ordered_json guarded = Entry(guardedName, program);
  guarded["hasGuard"] = true;
  guarded["starExec"] = "${APP_PATH}";
  ordered_json impostorSigned = Signed(impostor, "apps", Entry("other-key", "new other-key"));
  // The first nine characters are "impostor:". Swapping them for "release-2026:" makes a
  // well-formed signature that names a trusted key but was made by another one.
  impostorSigned["signature"] = "release-2026:" + impostorSigned["signature"].get<std::string>().substr(9);
  ordered_json lower = Entry("lower-serial", "new lower-serial");
  // Properly signed, so only the serial can refuse it: 4 against the recorded 5.
  lower["serial"] = 4;
  // A disabled entry asks for removal and needs no binary. Unsigned, it must not be able to delete
  // the installed file.
  ordered_json disabled = {{"appId", "disabled-unsigned"}, {"status", false}};

  // The reasons are fragments, each of which must occur in the error text. Where a key id is
  // listed, the message has to name the key concerned.
  std::vector<Case> cases{
      {"unsigned", "apps", Entry("unsigned", "new unsigned"), "refused_signature", {"缺少签名"}},
      {"unknown-key",
       "apps",
       Signed(ghost, "apps", Entry("unknown-key", "new unknown-key")),
       "refused_signature",
       {"密钥不受信任", "ghost"}},
      {"other-key", "apps", impostorSigned, "refused_signature", {"签名验证失败", "release-2026"}},
      {"tampered-checksum",
       "apps",
       tampered(Entry("tampered-checksum", "new tampered-checksum"), "checksumSha256", testsupport::Sha256Hex("evil")),
       "refused_signature",
       {"签名验证失败", "release-2026"}},
      {guardedName,
       "apps",
       tampered(guarded, "starExec", "${APP_PATH} --evil"),
       "refused_signature",
       {"签名验证失败", "release-2026"}},
      // Signed for "apps", served in "tools".
      {"tampered-group",
       "tools",
       Signed(*release_, "apps", Entry("tampered-group", "new tampered-group")),
       "refused_signature",
       {"签名验证失败", "release-2026"}},
      {"tampered-variable", "apps", signedVars, "refused_signature", {"签名验证失败", "release-2026"}},
      {"malformed",
       "apps",
       tampered(Entry("malformed", "new malformed"), "signature", "release-2026:not-base64"),
       "refused_signature",
       {"签名字段格式错误"}},
      {"not-a-string",
       "apps",
       tampered(Entry("not-a-string", "new not-a-string"), "signature", 42),
       "refused_signature",
       {"签名字段不是字符串"}},
      {"lower-serial",
       "apps",
       Signed(*release_, "apps", lower),
       "refused_rollback",
       {"序号 4 低于已安装的序号 5", "release-2026"}},
      {"disabled-unsigned", "apps", disabled, "refused_signature", {"缺少签名"}},
  };

  ordered_json m = {{"apps", ordered_json::array()}, {"tools", ordered_json::array()}};
  for (const Case& c : cases) {
    // Files of "apps" lie directly in the workspace, those of another group in a subdirectory
    // named after it.
    m[c.group].push_back(c.entry);
    // What is installed now: a refusal must leave exactly this.
    dir_.Write("ws/" + (c.group == "apps" ? "" : c.group + "/") + c.id, "installed " + c.id);
  }
  // A valid entry in the same manifest shows that refusals do not stop the rest from being
  // installed.
  m["apps"].push_back(Signed(*release_, "apps", Entry("good", "new good")));
  SetManifest(m);
  const std::string lowerPath = dir_.Path("ws/lower-serial");
  // The record maps the full installed path to a serial. The doubled braces make an object with
  // one key, not an array.
  dir_.Write("ws/.installed_serials.json", json{{lowerPath, 5}}.dump());

  testsupport::ChildProcess agent = StartAgent();
  ASSERT_TRUE(agent.WaitForStdout("同步服务初始化成功", 30s)) << agent.Stdout() << agent.Stderr();
  // The guard check runs every 10 s in this build: one period passes, and nothing is started.
  std::this_thread::sleep_for(11s);

  // Checked first because it proves that a sync took place; without it, the unchanged files below
  // would prove nothing.
  EXPECT_EQ(dir_.Read("ws/good"), "new good");
  json status = Status();
  const std::string log = agent.Stdout();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string rel = (c.group == "apps" ? "" : c.group + "/") + c.id;
    EXPECT_EQ(dir_.Read("ws/" + rel), "installed " + c.id);
    // No fetch at all means the refusal came before the download, not after it.
    EXPECT_EQ(Fetches(c.id), 0);
    json a = AppNamed(status, c.id);
    EXPECT_EQ(a["state"], c.state) << a.dump();
    // The reported checksum is that of the file on disk, not the one the refused entry asks for.
    EXPECT_EQ(a["installed_sha256"], testsupport::Sha256Hex("installed " + c.id));
    for (const std::string& reason : c.reasons) {
      EXPECT_NE(a["error"].get<std::string>().find(reason), std::string::npos) << a.dump();
      // The failed entry's record names the reason too.
      EXPECT_NE(log.find("应用 " + c.id + " 的"), std::string::npos);
    }
  }
  EXPECT_EQ(AppNamed(status, "good")["state"], "installed");
  EXPECT_TRUE(status["retry_records"].empty()) << status.dump();
  EXPECT_TRUE(status["guarded"].empty()) << status.dump();
  EXPECT_TRUE(daemontest::PidsNamed(guardedName).empty());
  EXPECT_NE(log.find("签名验证失败，密钥 release-2026"), std::string::npos) << log;
  EXPECT_NE(log.find("已加载信任公钥"), std::string::npos);
  // The refused serial 4 did not overwrite the 5, and "good", which carries no serial, added no
  // line.
  EXPECT_EQ(json::parse(dir_.Read("ws/.installed_serials.json")), json({{lowerPath, 5}}));

  agent.Signal(SIGTERM);
  auto code = agent.Wait(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << agent.Stderr();
}

// Takes one app through serials 7, 7 again, 6 and 8 on a running agent: installed, installed
// again, refused, installed.
TEST_F(SignedReleases, InstallsRemovesAndKeepsTheSerialOfWhatItInstalled) {
  ordered_json app = Entry("app", "release 7");
  app["serial"] = 7;
  ordered_json off = {{"appId", "off"}, {"status", false}};
  // Written in capitals, the id is still taken for the agent's own, as the self-update state below
  // shows.
  ordered_json self = {{"appId", "TOVRA"}, {"status", false}};
  ordered_json tool = Entry("tool", "tool 1");
  SetManifest({{"apps", {Signed(*release_, "apps", app), Signed(*release_, "apps", off), self}},
               {"tools", {Signed(*release_, "tools", tool)}}});
  dir_.Write("ws/off", "old");

  testsupport::ChildProcess agent = StartAgent();
  ASSERT_TRUE(agent.WaitForStdout("同步服务初始化成功", 30s)) << agent.Stdout() << agent.Stderr();
  EXPECT_EQ(dir_.Read("ws/app"), "release 7");
  EXPECT_EQ(dir_.Read("ws/tools/tool"), "tool 1");
  EXPECT_FALSE(dir_.Exists("ws/off"));
  // "tool" was installed too but has no serial, so only "app" is recorded.
  EXPECT_EQ(json::parse(dir_.Read("ws/.installed_serials.json")), json({{dir_.Path("ws/app"), 7}}));
  // The agent's own entry is unsigned: refused, the reason in the self-update's state.
  json status = Status();
  EXPECT_EQ(status["self_update"]["last_result"], "refused") << status.dump();
  EXPECT_NE(status["self_update"]["last_error"].get<std::string>().find("缺少签名"), std::string::npos);

  // The same serial again after the file was deleted: installed again.
  std::remove(dir_.Path("ws/app").c_str());
  // An equal serial is accepted; only a lower one counts as going back. Otherwise a deleted file
  // could not be restored from the current release.
  SetManifest({{"apps", {Signed(*release_, "apps", app)}}});
  EXPECT_EQ(testsupport::Request("127.0.0.1", kAgentPort, "GET", "/api/update", 30s).status, 200);
  EXPECT_EQ(dir_.Read("ws/app"), "release 7");

  // An older release, properly signed: refused, the newer file stays.
  ordered_json older = Entry("app", "release 6");
  older["serial"] = 6;
  SetManifest({{"apps", {Signed(*release_, "apps", older)}}});
  (void)testsupport::Request("127.0.0.1", kAgentPort, "GET", "/api/update", 30s);
  EXPECT_EQ(dir_.Read("ws/app"), "release 7");
  EXPECT_EQ(AppNamed(Status(), "app")["state"], "refused_rollback");
  // Two fetches are the first install and the one after the deletion. Release 6 was refused
  // without being downloaded.
  EXPECT_EQ(Fetches("app"), 2);

  // A newer one goes in and moves the record on.
  ordered_json newer = Entry("app", "release 8");
  newer["serial"] = 8;
  SetManifest({{"apps", {Signed(*release_, "apps", newer)}}});
  EXPECT_EQ(testsupport::Request("127.0.0.1", kAgentPort, "GET", "/api/update", 30s).status, 200);
  EXPECT_EQ(dir_.Read("ws/app"), "release 8");
  EXPECT_EQ(json::parse(dir_.Read("ws/.installed_serials.json")), json({{dir_.Path("ws/app"), 8}}));

  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait(30s).has_value());
}

// The entry is validly signed and has no serial of its own, yet it is refused: with a broken
// record the agent cannot tell whether something newer was installed.
TEST_F(SignedReleases, AnUnreadableSerialRecordRefusesRatherThanGuesses) {
  SetManifest({{"apps", {Signed(*release_, "apps", Entry("app", "body"))}}});
  dir_.Write("ws/.installed_serials.json", "{broken");
  testsupport::ChildProcess agent = StartAgent();
  ASSERT_TRUE(agent.WaitForStdout("同步服务初始化成功", 30s)) << agent.Stdout() << agent.Stderr();
  EXPECT_FALSE(dir_.Exists("ws/app"));
  json a = AppNamed(Status(), "app");
  EXPECT_EQ(a["state"], "refused_rollback");
  EXPECT_NE(a["error"].get<std::string>().find(".installed_serials.json"), std::string::npos) << a.dump();
  // Fixed by hand: the next run goes on.
  dir_.Write("ws/.installed_serials.json", "{}");
  // The agent was not restarted, so this also shows that the record is read from disk again for a
  // later run.
  EXPECT_EQ(testsupport::Request("127.0.0.1", kAgentPort, "GET", "/api/update", 30s).status, 200);
  EXPECT_EQ(dir_.Read("ws/app"), "body");
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait(30s).has_value());
}

TEST_F(SignedReleases, AnEmptyTrustDirectoryKeepsUnsignedManifestsWorking) {
  SetManifest({{"apps", {Entry("app", "body")}}});
  // The README stays behind, so the directory exists and has a file in it, but no key.
  std::remove(dir_.Path("trust/release-2026.pem").c_str());
  testsupport::ChildProcess agent = StartAgent();
  ASSERT_TRUE(agent.WaitForStdout("同步服务初始化成功", 30s)) << agent.Stdout() << agent.Stderr();
  EXPECT_EQ(dir_.Read("ws/app"), "body");
  EXPECT_NE(agent.Stdout().find("信任目录中没有公钥，不要求条目签名"), std::string::npos);
  EXPECT_EQ(AppNamed(Status(), "app")["state"], "installed");
  EXPECT_FALSE(dir_.Exists("ws/.installed_serials.json"));
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait(30s).has_value());
}

TEST_F(SignedReleases, AKeyFileThatIsNotAnEd25519PublicKeyStopsTheStart) {
  // The valid release key is still next to it: one bad key file is enough to stop the start,
  // rather than being skipped.
  dir_.Write("trust/old.pem", "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n");
  testsupport::ChildProcess agent = StartAgent();
  // No signal is sent; the agent has to end by itself.
  auto code = agent.Wait(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  const std::string out = agent.Stdout() + agent.Stderr();
  EXPECT_NE(out.find("加载信任密钥失败"), std::string::npos) << out;
  EXPECT_NE(out.find(dir_.Path("trust/old.pem")), std::string::npos) << out;
  EXPECT_EQ(Fetches("app"), 0);
}

// The agent's own entry under signing: a signed new version takes over and keeps its serial, so an
// older signed release of the agent is refused afterwards.
TEST_F(SignedReleases, SelfUpdateUnderSigningKeepsTheSerial) {
  namespace fs = std::filesystem;
  // The update replaces the executable that is running, so the agent runs from a copy and the
  // built binary stays intact for the other tests. StartAgent always runs the built one and cannot
  // be used here.
  const std::string exe = dir_.Path("bin/tovra");
  fs::create_directories(dir_.Path("bin"));
  fs::copy_file(testsupport::TovraBinary(), exe);
  fs::permissions(exe, fs::perms(0700));
  const std::string old = dir_.Read("bin/tovra");
  const std::string next = old + "\nbuild 1.0.12\n";  // the same program, another checksum
  ordered_json self = Entry("tovra", next);
  self["serial"] = 2;
  SetManifest({{"apps", {Signed(*release_, "apps", self)}}});

  testsupport::ChildProcess agent(
      exe, {"-w", dir_.Path("ws"), "-d", dir_.Path("ws/cache"), "-m", "SN12345678", "-log-level", "info", "-domain",
            srv_.BaseUrl(), "-trust-dir", dir_.Path("trust")});
  ASSERT_TRUE(agent.WaitForStdout("自更新完成，新版本已启动", 90s)) << agent.Stdout();
  EXPECT_EQ(dir_.Read("bin/tovra"), next);
  // The agent's own serial is kept under the path of its executable, outside the workspace.
  EXPECT_EQ(json::parse(dir_.Read("ws/.installed_serials.json")), json({{exe, 2}}));
  // The new image serves again, with the same trust directory.
  ASSERT_TRUE(daemontest::WaitFor(
      [&] {
        // The old image may still answer /health, so that alone proves nothing. First and last
        // position of the key-loading message differ only if it was logged twice, once by each
        // image; if it is absent, both are npos and the wait goes on.
        return testsupport::Request("127.0.0.1", kAgentPort, "GET", "/health").status == 200 &&
               agent.Stdout().find("已加载信任公钥") != agent.Stdout().rfind("已加载信任公钥");
      },
      60s))
      << agent.Stdout();

  // The original bytes with a correct checksum and a valid signature, so serial 1 against the
  // recorded 2 is the only ground for refusal.
  ordered_json older = Entry("tovra", old);
  older["serial"] = 1;
  SetManifest({{"apps", {Signed(*release_, "apps", older)}}});
  (void)testsupport::Request("127.0.0.1", kAgentPort, "GET", "/api/update", 30s);
  json status = Status();
  EXPECT_EQ(status["self_update"]["last_result"], "refused") << status.dump();
  EXPECT_NE(status["self_update"]["last_error"].get<std::string>().find("序号 1 低于已安装的序号 2"), std::string::npos)
      << status.dump();
  EXPECT_EQ(dir_.Read("bin/tovra"), next);
  // The one fetch is that of the new version.
  EXPECT_EQ(Fetches("tovra"), 1);

  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.Wait(30s).has_value());
}

TEST_F(SignedReleases, ConfigListsTheTrustedKeyIDs) {
  // The same public key under a second name: the ids come from the file names, not from the keys.
  // It is written after release-2026 but expected before it, so the list must be sorted.
  dir_.Write("trust/release-2025.pem", release_->PublicKeyPEM());
  auto r = testsupport::RunProgram(testsupport::TovraBinary(),
                                   {"-w", dir_.Path("ws"), "-m", "SN12345678", "-domain", srv_.BaseUrl(), "-trust-dir",
                                    dir_.Path("trust"), "-config"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("信任密钥     : release-2025, release-2026\n"), std::string::npos) << r.out;
}

}  // namespace

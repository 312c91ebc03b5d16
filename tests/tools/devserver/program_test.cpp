// The tovra-devserver program: usage, malformed command lines, serving the sample set, stopping on
// SIGTERM, and a port that is taken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/file_server.h"
#include "support/temp_dir.h"
#include "utils/file/verifier.h"

namespace {

using testsupport::ChildProcess;
using testsupport::RunProgram;

const std::string kProgram = TOVRA_DEVSERVER_BINARY;
const std::string kSamples = TOVRA_SAMPLE_APPS_DIR;

std::string HexOf(const std::string& path) {
  auto digest = utils::file::Sha256Hash(path);
  if (!digest) return digest.error().Text();
  return utils::file::ToHex(*digest);
}

TEST(DevServerProgram, HelpExplainsAndListsTheOptions) {
  auto r = RunProgram(kProgram, {"-h"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.find("tovra-devserver: a development manifest server for tovra agents."), 0u) << r.out;
  for (const char* text : {"TOVRA_SIGNING_KEY", "Usage of tovra-devserver:", "  -dir string", "  -probe",
                           "(default \"/api/v1/download/url\")", "(default \"127.0.0.1\")", "(default \"8590\")"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
}

TEST(DevServerProgram, MalformedCommandLinesExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{{}, "-dir is required\n"},
                                         {{"-dir", "/tmp", "-port", "80x"}, "invalid port \"80x\"\n"},
                                         {{"-dir", "/tmp", "-port", "65536"}, "invalid port \"65536\"\n"},
                                         {{"-x"}, "flag provided but not defined: -x\n"},
                                         {{"-dir", "/tmp", "extra"}, "unexpected argument: extra\n"}}) {
    auto r = RunProgram(kProgram, c.args);
    EXPECT_EQ(r.exitCode, 2) << c.error;
    EXPECT_TRUE(r.err.starts_with(c.error + "Usage of tovra-devserver:")) << r.err;
  }
}

TEST(DevServerProgram, ServesTheSampleSetUntilSigterm) {
  int port = testsupport::UnusedLoopbackPort();
  ChildProcess::Options noKey;
  noKey.unsetEnv = {"TOVRA_SIGNING_KEY"};
  ChildProcess server(kProgram, {"-dir", kSamples, "-port", std::to_string(port)}, noKey);
  ASSERT_TRUE(server.WaitForStdout("  tokens:", std::chrono::seconds(10))) << server.Stdout() << server.Stderr();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_NE(server.Stdout().find("  manifest: " + base + "/api/v1/download/url (from manifest.json)\n"),
            std::string::npos)
      << server.Stdout();

  httplib::Client client("127.0.0.1", port);
  auto r = client.Get("/api/v1/download/url?deviceID=d1&architecture=x86_64");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto manifest = nlohmann::json::parse(r->body)["data"]["url"];
  ASSERT_EQ(manifest["apps"].size(), 1u);
  ASSERT_EQ(manifest["tools"].size(), 1u);
  const auto& ticker = manifest["apps"][0];
  const auto& hello = manifest["tools"][0];
  EXPECT_EQ(ticker["appId"], "sample-ticker");
  EXPECT_EQ(ticker["hasGuard"], true);
  EXPECT_EQ(ticker["binaryUrl"], base + "/files/sample-ticker");
  EXPECT_EQ(ticker["checksumSha256"], HexOf(kSamples + "/sample-ticker"));
  EXPECT_EQ(hello["appId"], "sample-hello");
  EXPECT_EQ(hello["hasGuard"], false);
  EXPECT_EQ(hello["checksumSha256"], HexOf(kSamples + "/sample-hello"));

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(std::chrono::seconds(10)), 0);
  EXPECT_NE(server.Stdout().find("tovra-devserver: stopping (signal 15)\n"), std::string::npos);
  std::string err = server.Stderr();
  EXPECT_NE(err.find("INFO manifest request remote=127.0.0.1 status=200 architecture=x86_64"), std::string::npos)
      << err;
  EXPECT_NE(err.find("deviceID=d1 token=none"), std::string::npos) << err;
}

TEST(DevServerProgram, AMissingDirectoryIsAnsweredNotFatal) {
  testsupport::TempDir tmp;
  int port = testsupport::UnusedLoopbackPort();
  ChildProcess server(kProgram, {"-dir", tmp.Path("later"), "-port", std::to_string(port)});
  ASSERT_TRUE(server.WaitForStdout("  tokens:", std::chrono::seconds(10))) << server.Stderr();
  EXPECT_NE(server.Stdout().find("  warning:  " + tmp.Path("later") + " is not a directory (yet)"), std::string::npos);
  httplib::Client client("127.0.0.1", port);
  auto r = client.Get("/api/v1/download/url");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(nlohmann::json::parse(r->body)["success"], false);

  tmp.Write("later/manifest.json", R"({"apps": []})");
  r = client.Get("/api/v1/download/url");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(std::chrono::seconds(10)), 0);
}

TEST(DevServerProgram, APortInUseEndsWithStatusOne) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  auto r = RunProgram(kProgram, {"-dir", kSamples, "-port", std::to_string(port)}, {}, std::chrono::seconds(20));
  ::close(fd);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "tovra-devserver: cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace

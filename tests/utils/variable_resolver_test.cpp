// Start-command variables: the built-in table, custom variables and their logging.
#include "utils/variable_resolver.h"

#include <gtest/gtest.h>

#include "config/flags.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

class VariableResolverTest : public ::testing::Test {
 protected:
  // Replaces the whole of flags_, so a device ID stored by an earlier Resolve does not carry over
  // into the next case.
  void SetFlags(std::string ws, std::string cache, std::string sn, std::string dev, std::string channel,
                std::string port) {
    config::TsFlag f;
    f.Workspace = std::move(ws);
    f.CachePath = std::move(cache);
    f.DeviceSN = std::move(sn);
    f.SetDeviceID(std::move(dev));
    f.ChannelID = std::move(channel);
    f.Port = std::move(port);
    flags_ = f;
  }

  // Each call makes a new resolver on the same flags_, so anything remembered between calls, such
  // as a device ID read from a file, has to live in flags_.
  std::string Resolve(const std::string& cmd, const utils::VariableMap* vars = nullptr) {
    return utils::VariableResolver(flags_).ResolveVariables(cmd, vars);
  }

  config::TsFlag flags_;
};

TEST_F(VariableResolverTest, BuiltinTable) {
  struct Case {
    const char* name;
    std::string command;
    bool emptyFlags;  // all configuration fields empty: the defaults apply
    std::string want;
  };
  // Names are matched as plain text without word boundaries: in ":snap" the part ":sn" becomes SN1
  // and "ap" stays. An empty value leaves the spaces on both sides, hence the double spaces in
  // "defaults". That row leaves out :deviceID, which with an empty field would be looked up in the
  // id file.
  const std::vector<Case> cases = {
      {"all six", "-w :WorksSpace -c :cache -s :sn -d :deviceID -ch :channel -p :tovraPort", false,
       "-w /ws -c /cache -s SN1 -d DEV1 -ch CH1 -p 9000"},
      {"defaults", "-w :WorksSpace -c :cache -s :sn -ch :channel -p :tovraPort", true,
       "-w . -c .cache -s  -ch  -p 8596"},
      {"every occurrence", ":sn/:sn:sn", false, "SN1/SN1SN1"},
      {"inside a longer word", "--x=:cacheDir :snap", false, "--x=/cacheDir SN1ap"},
      {"one s is no variable", ":Workspace :workspace :WORKSSPACE", false, ":Workspace :workspace :WORKSSPACE"},
      {"undefined stays", ":unknown :de :", false, ":unknown :de :"},
      {"no variables", "plain words", false, "plain words"},
  };
  for (const auto& c : cases) {
    if (c.emptyFlags) SetFlags("", "", "", "", "", "");
    else SetFlags("/ws", "/cache", "SN1", "DEV1", "CH1", "9000");
    EXPECT_EQ(Resolve(c.command), c.want) << c.name;
  }
}

TEST_F(VariableResolverTest, ValuesAreReadAtEachCall) {
  SetFlags("/a", "", "", "", "", "");
  EXPECT_EQ(Resolve(":WorksSpace"), "/a");
  flags_.Workspace = "/b";
  EXPECT_EQ(Resolve(":WorksSpace"), "/b");
}

TEST_F(VariableResolverTest, EmptyCommandIsReturnedWithoutLogging) {
  testsupport::LogCapture logs;
  // Entries that would be logged for a non-empty command, so the silence below shows that an empty
  // command returns before the custom step.
  const utils::VariableMap vars = {{":a", "b"}, {"x", "y"}};
  EXPECT_EQ(Resolve("", &vars), "");
  EXPECT_EQ(Resolve(""), "");
  EXPECT_TRUE(logs.Records().empty());
}

TEST_F(VariableResolverTest, CustomVariablesComeAfterBuiltins) {
  SetFlags("/ws", "/cache", "SN1", "DEV1", "CH1", "9000");
  struct Case {
    const char* name;
    std::string command;
    utils::VariableMap vars;
    std::string want;
  };
  // Built-ins are replaced first and custom values are not scanned for them afterwards, so
  // :myCache ends as the literal ":cache/x". By the same order ":snapshot" is already "SN1apshot"
  // when its own entry is tried. An empty name has to be skipped, since empty text is found at
  // every position.
  const std::vector<Case> cases = {
      {"custom replaced", "--mode :mode --n :n", {{":mode", "fast"}, {":n", "3"}}, "--mode fast --n 3"},
      {"value with a built-in name stays literal", "-c :myCache", {{":myCache", ":cache/x"}}, "-c :cache/x"},
      {"name without colon ignored", "mode :mode", {{"mode", "zzz"}}, "mode :mode"},
      {"empty name ignored", "a:b", {{"", "zzz"}}, "a:b"},
      {"custom name starting with a built-in never matches", ":snapshot", {{":snapshot", "S"}}, "SN1apshot"},
      {"one-s Workspace may be defined", ":Workspace/bin", {{":Workspace", "/other"}}, "/other/bin"},
      {"undefined stays", ":x :y", {{":x", "1"}}, "1 :y"},
  };
  for (const auto& c : cases) EXPECT_EQ(Resolve(c.command, &c.vars), c.want) << c.name;
}

TEST_F(VariableResolverTest, CustomStepLogsEachEntry) {
  testsupport::LogCapture logs;
  // "b" has no colon: it is logged as an entry but not applied, so it gives a key line and no
  // result line, 2 + 1 = 3 records.
  const utils::VariableMap vars = {{":a", "1"}, {"b", "2"}};
  EXPECT_EQ(Resolve("x :a b", &vars), "x 1 b");
  auto recs = logs.WithMsg("resolveCustomVariables");
  // One key/value line per entry, one result line for the entry that applied.
  int keyLines = 0, resultLines = 0;
  for (const auto& r : recs) {
    EXPECT_EQ(r["level"], "DEBUG");
    if (r.contains("key")) {
      ++keyLines;
      EXPECT_EQ(r["value"], r["key"] == ":a" ? "1" : "2");
    }
    if (r.contains("result")) {
      ++resultLines;
      EXPECT_EQ(r["result"], "x 1 b");
    }
  }
  EXPECT_EQ(keyLines, 2);
  EXPECT_EQ(resultLines, 1);
  EXPECT_EQ(recs.size(), 3u);
}

TEST_F(VariableResolverTest, AbsentOrEmptyMapLogsMapAndInput) {
  testsupport::LogCapture logs;
  const utils::VariableMap empty;
  EXPECT_EQ(Resolve("run :zz"), "run :zz");
  EXPECT_EQ(Resolve("run :zz", &empty), "run :zz");
  auto recs = logs.WithMsg("resolveCustomVariables");
  // Two records from each of the two calls, the map and then the input. A null pointer shows as
  // JSON null and an empty map as {}, so the log tells them apart.
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_TRUE(recs[0]["variableExec"].is_null());
  EXPECT_EQ(recs[1]["input"], "run :zz");
  EXPECT_EQ(recs[2]["variableExec"], nlohmann::ordered_json::object());
  EXPECT_EQ(recs[3]["input"], "run :zz");
}

TEST_F(VariableResolverTest, DeviceIDComesFromTheIdFileOnce) {
  testsupport::TempDir ws;
  ws.Write("id", "  dev-42 \n");
  SetFlags(ws.path(), "", "", "", "", "");
  EXPECT_EQ(Resolve("-d :deviceID"), "-d dev-42");
  EXPECT_EQ(flags_.DeviceID(), "dev-42");
  // Stored: a changed file is not read again.
  ws.Write("id", "other\n");
  EXPECT_EQ(Resolve("-d :deviceID"), "-d dev-42");
}

TEST_F(VariableResolverTest, DeviceIDWithoutIdFileIsEmptyAndRetried) {
  testsupport::TempDir ws;
  SetFlags(ws.path(), "", "", "", "", "");
  // The missing ID resolves to nothing, which leaves two spaces, and this is not stored as a final
  // answer: the file written later is still found.
  EXPECT_EQ(Resolve("-d :deviceID -x"), "-d  -x");
  EXPECT_EQ(flags_.DeviceID(), "");
  ws.Write("id", "late\n");
  EXPECT_EQ(Resolve("-d :deviceID"), "-d late");
  EXPECT_EQ(flags_.DeviceID(), "late");
}

TEST_F(VariableResolverTest, IdFileIsReadOnlyWhenDeviceIDIsUsed) {
  testsupport::TempDir ws;
  ws.Write("id", "dev-7\n");
  SetFlags(ws.path(), "", "", "", "", "");
  EXPECT_EQ(Resolve("-s :sn"), "-s ");
  // Still empty although an id file exists: resolving a command without :deviceID must not load
  // the ID.
  EXPECT_EQ(flags_.DeviceID(), "");
}

}  // namespace

// Decoding the reply envelope, the data record and the manifest, and forming app groups.
#include "utils/rconf/config.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

using utils::rconf::App;
using utils::rconf::Config;

// Keeps the order of the list, so comparing the ids also checks the order of the entries.
std::vector<std::string> Ids(const std::vector<App>& apps) {
  std::vector<std::string> ids;
  for (const App& a : apps) ids.push_back(a.AppID);
  return ids;
}

// Names come in the iteration order of the groups, which the expectations below rely on.
std::vector<std::string> GroupNames(const utils::rconf::AppGroups& groups) {
  std::vector<std::string> names;
  for (const auto& [name, apps] : groups) names.push_back(name);
  return names;
}

// A patch is an optional shortcut: whatever is wrong with one is left out, never the entry.
TEST(AppDecode, PatchesKeepTheWellFormedElementsOnly) {
  // Both have the 64 characters of a SHA-256 in hex. The upper-case one must be accepted and come
  // back with its case unchanged.
  const std::string a(64, 'a'), b(64, 'B');
  struct Case {
    const char* name;
    std::string patches;  // the JSON value of "patches"
    std::vector<utils::rconf::Patch> want;
    size_t skipped;  // Debug records
  };
  // Each bad element gives one record, so [1,"x",null,[]] gives 4, but a value that is no array
  // gives 1 for the whole. A plain null means no patches and is not logged. A digest is checked
  // for both length and digits: abc is too short, and 64 times g has the right length but is not
  // hex.
  const Case cases[] = {
      {"two, an unknown key ignored",
       R"([{"from":")" + a + R"(","url":"http://h/p1","extra":1},{"url":"u2","from":")" + b + R"("}])",
       {{a, "http://h/p1"}, {b, "u2"}},
       0},
      {"null", "null", {}, 0},
      {"not an array", R"({"from":")" + a + R"("})", {}, 1},
      {"elements of the wrong kind", R"([1,"x",null,[]])", {}, 4},
      {"from not a digest",
       R"([{"from":"abc","url":"u"},{"from":")" + std::string(64, 'g') + R"(","url":"u"}])",
       {},
       2},
      {"from of the wrong type", R"([{"from":5,"url":"u"}])", {}, 1},
      {"url missing or empty", R"([{"from":")" + a + R"("},{"from":")" + a + R"(","url":""}])", {}, 2},
      {"a bad one among good ones",
       R"([{"from":")" + a + R"(","url":"u1"},{"from":")" + a + R"(","url":7}])",
       {{a, "u1"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so that the count starts at zero and holds only this case's
    // records.
    testsupport::LogCapture logs;
    auto app = App::UnmarshalJSON(R"({"appId":"x","checksumSha256":"00","patches":)" + c.patches + "}");
    ASSERT_TRUE(app.has_value()) << app.error().Text();
    EXPECT_EQ(app->AppID, "x");
    EXPECT_EQ(app->Patches, c.want);
    auto skipped = logs.WithMsg("忽略格式不正确的补丁");
    EXPECT_EQ(skipped.size(), c.skipped);
    for (const auto& r : skipped) {
      EXPECT_EQ(r["level"], "DEBUG");
      // The record names the app, so a bad patch can be traced to its entry in the manifest.
      EXPECT_EQ(r["appId"], "x");
    }
  }
  // Written back only when there are some, so that manifests without them read back the same.
  auto with = App::UnmarshalJSON(R"({"patches":[{"from":")" + a + R"(","url":"u"}]})");
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->ToJson()["patches"].dump(), R"([{"from":")" + a + R"(","url":"u"}])");
  // An app without patches writes no key at all, not an empty array.
  EXPECT_FALSE(App{}.ToJson().contains("patches"));
}

TEST(AppDecode, EveryFieldUnderItsKey) {
  auto app = App::UnmarshalJSON(R"({"appId":"edge-agent","binaryUrl":"http://127.0.0.1/a","version":"2.1.0",
    "checksumSha256":"ABCDEF","status":true,"hasGuard":true,"starExec":"${APP_PATH} --port 9000",
    "variableExec":{"PORT":"9000","EMPTY":null},"isThirdParty":true,"isSelfUpdate":true,"updateInDaemon":true,
    "extra":{"ignored":[1,2,3]}})");
  ASSERT_TRUE(app) << app.error().Text();
  // The values are given in the order of the struct's fields, so a field added in the middle
  // shifts the ones after it. The null variable EMPTY becomes an empty string and is not dropped.
  App want{"edge-agent",
           "http://127.0.0.1/a",
           "2.1.0",
           "ABCDEF",
           true,
           true,
           "${APP_PATH} --port 9000",
           {{"PORT", "9000"}, {"EMPTY", ""}},
           true,
           true,
           true,
           std::nullopt,
           {}};
  // Full equality, so the unknown key extra must have left no trace in any field.
  EXPECT_EQ(*app, want);

  auto bare = App::UnmarshalJSON(R"({"appId":"x"})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->Status);  // no "status": disabled
  // A null in place of the object or of a field leaves the default value, just as if the key were
  // absent.
  EXPECT_EQ(*App::UnmarshalJSON("null"), App{});
  EXPECT_EQ(*App::UnmarshalJSON(R"({"appId":null,"status":null,"variableExec":null})"), App{});
}

// "size" is optional: absent or null leaves it unknown, and an entry without it encodes as before.
TEST(AppDecode, SizeIsAnOptionalByteCount) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // Zero is a known size and differs from an unknown one. INT64_MAX is the largest accepted count.
  for (const Case& c :
       {Case{R"({"appId":"x"})", std::nullopt}, Case{R"({"size":null})", std::nullopt}, Case{R"({"size":0})", 0},
        Case{R"({"size":204800})", 204800}, Case{R"({"size":9223372036854775807})", INT64_MAX}}) {
    auto app = App::UnmarshalJSON(c.text);
    ASSERT_TRUE(app) << c.text << ": " << app.error().Text();
    EXPECT_EQ(app->Size, c.want) << c.text;
    // Encoded and decoded again: a size must survive exactly, which a detour through double would
    // not manage for INT64_MAX.
    auto again = App::UnmarshalJSON(app->ToJson().dump());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *app) << c.text;
    EXPECT_EQ(app->ToJson().contains("size"), c.want.has_value()) << c.text;
  }
  // Only a plain non-negative integer is a byte count. 1e3 is refused although it equals 1000, and
  // 9223372036854775808 is one above INT64_MAX.
  for (const char* text : {R"({"size":-1})", R"({"size":1.5})", R"({"size":1e3})", R"({"size":"100"})",
                           R"({"size":9223372036854775808})", R"({"size":true})"}) {
    EXPECT_FALSE(App::UnmarshalJSON(text)) << text;
  }
}

TEST(AppDecode, WrongTypesAreErrors) {
  // Nothing is converted: 1 is not true, "true" is not true and 5 is not an id. Unlike a bad
  // patch, a wrong type in one of these fields rejects the whole entry.
  for (const char* text : {R"({"status":1})", R"({"status":"true"})", R"({"appId":5})", R"({"hasGuard":0})",
                           R"({"variableExec":["a"]})", R"({"variableExec":{"a":1}})", R"({"starExec":{}})",
                           R"({"isSelfUpdate":"yes"})", R"([])", R"("app")", R"(7)"}) {
    EXPECT_FALSE(App::UnmarshalJSON(text)) << text;
  }
}

TEST(ConfigDecode, AppsAndRawData) {
  struct Case {
    std::string name, text;
    std::vector<std::string> apps;
    std::map<std::string, std::string> raw;
  };
  // Values under other keys keep their exact text, including inner spaces, escapes and 1.50 with
  // its zero; only the space around them goes. That also lets 1e400 through, which no double can
  // hold. For a repeated key the later value replaces the earlier one, so apps ends as new alone
  // and not as old plus new.
  for (const auto& c : std::vector<Case>{
           {"only apps", R"({"apps":[{"appId":"a"},{"appId":"b"}]})", {"a", "b"}, {}},
           {"other keys kept verbatim",
            "{\"apps\":[{\"appId\":\"a\"}], \"tools\" : [ {\"appId\" : \"t\"} ],\"note\":\"hi \\u00e9\",\"n\": 1.50,"
            "\"big\":1e400,\"nul\":null}",
            {"a"},
            {{"tools", "[ {\"appId\" : \"t\"} ]"},
             {"note", "\"hi \\u00e9\""},
             {"n", "1.50"},
             {"big", "1e400"},
             {"nul", "null"}}},
           {"no apps", R"({"tools":[]})", {}, {{"tools", "[]"}}},
           {"apps null", R"({"apps":null})", {}, {}},
           {"empty object", "{}", {}, {}},
           {"null manifest", "null", {}, {}},
           {"duplicates: the last wins",
            R"({"apps":[{"appId":"old"}],"k":1,"apps":[{"appId":"new"}],"k":2})",
            {"new"},
            {{"k", "2"}}},
           {"null entry is an empty app", R"({"apps":[null]})", {""}, {}},
       }) {
    auto cfg = Config::UnmarshalJSON(c.text);
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().Text();
    EXPECT_EQ(Ids(cfg->Apps), c.apps) << c.name;
    EXPECT_EQ(cfg->RawData, c.raw) << c.name;
  }
}

TEST(ConfigDecode, ErrorsKeepNothing) {
  struct Case {
    std::string text, error;
  };
  // The message names the path to the bad value, down to the key in App.variableExec[X]. One bad
  // app rejects the whole manifest, even when a good one comes before it. The invalid byte is in
  // an ordinary literal because a raw one would not turn \xff into a byte.
  for (const auto& c : std::vector<Case>{
           {R"({"apps":[{"appId":"a","status":1}]})", "json: cannot unmarshal number into App.status of type bool"},
           {R"({"apps":{"appId":"a"}})", "json: cannot unmarshal object into Config.apps of type array"},
           {R"({"apps":["a"]})", "json: cannot unmarshal string into value of type App"},
           {R"({"apps":[{"appId":"a"},{"variableExec":{"X":true}}]})",
            "json: cannot unmarshal bool into App.variableExec[X] of type string"},
           {R"([{"appId":"a"}])", "json: cannot unmarshal array into value of type Config"},
           {R"({"apps":[],"tools":[1,)", "unexpected end of JSON input"},
           {"{\"apps\":[],\"note\":\"\xff\"}", "invalid UTF-8 in string literal"},
       }) {
    auto cfg = Config::UnmarshalJSON(c.text);
    ASSERT_FALSE(cfg) << c.text;
    EXPECT_EQ(cfg.error().Text(), c.error) << c.text;
  }
}

TEST(AppGroups, FormedFromAppsAndEveryArrayOfAppObjects) {
  struct Case {
    std::string name, text;
    std::map<std::string, std::vector<std::string>> groups;
  };
  // An apps group exists even when the manifest has none. Other keys form a group when they hold
  // null, an empty array or an array of objects that all decode. One bad element drops its whole
  // group: the good entry in mixed goes with the string next to it. The groups around it stay.
  for (const auto& c : std::vector<Case>{
           {"only apps", R"({"apps":[{"appId":"a"},{"appId":"b"}]})", {{"apps", {"a", "b"}}}},
           {"tools forms a group, note does not",
            R"({"apps":[{"appId":"a"}],"tools":[{"appId":"t1"},{"appId":"t2"}],"note":"text"})",
            {{"apps", {"a"}}, {"tools", {"t1", "t2"}}}},
           {"no apps still gives apps", R"({"tools":[{"appId":"t"}]})", {{"apps", {}}, {"tools", {"t"}}}},
           {"apps null", R"({"apps":null})", {{"apps", {}}}},
           {"a wrong type in a group drops only that group",
            R"({"apps":[{"appId":"a"}],"tools":[{"appId":"t","status":1}],"more":[{"appId":"m"}]})",
            {{"apps", {"a"}}, {"more", {"m"}}}},
           {"null and empty arrays form empty groups", R"({"x":null,"y":[]})", {{"apps", {}}, {"x", {}}, {"y", {}}}},
           {"non-arrays and arrays of non-objects are skipped",
            R"({"n":5,"b":true,"o":{"appId":"x"},"s":"str","arr":[1,2],"mixed":[{"appId":"ok"},"no"]})",
            {{"apps", {}}}},
       }) {
    auto cfg = Config::UnmarshalJSON(c.text);
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().Text();
    utils::rconf::AppGroups groups = utils::rconf::GetAppGroups(*cfg);
    // Collected by name, so this test checks the content of the groups and leaves their order to
    // the next one.
    std::map<std::string, std::vector<std::string>> got;
    for (const auto& [name, apps] : groups) got[name] = Ids(apps);
    EXPECT_EQ(got, c.groups) << c.name;
  }
  // A manifest built by hand with a raw text that is not JSON at all still forms its other groups.
  Config byHand;
  // Decoded manifests hold valid JSON here, but the map can be filled by hand, so forming groups
  // must cope with text that does not parse.
  byHand.RawData = {{"broken", "{not json"}, {"ok", R"([{"appId":"k"}])"}};
  EXPECT_EQ(GroupNames(utils::rconf::GetAppGroups(byHand)), (std::vector<std::string>{"apps", "ok"}));
}

// The walk the agent's runs use: groups in name order, "apps" among them, and "apps" handed over
// as the manifest's own entries, never a copy of a large manifest.
TEST(AppGroups, WalkedInNameOrderWithAppsInPlace) {
  // The names sort by their characters, so alpha comes before apps and zeta after it. The apps
  // group takes its place in that order even when the manifest lacks the key, and note is skipped
  // because a number forms no group.
  for (const auto& [text, order] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {R"({"apps":[{"appId":"a"}],"zeta":[],"alpha":[{"appId":"x"}],"note":1})", {"alpha", "apps", "zeta"}},
           {R"({"b":[],"c":[]})", {"apps", "b", "c"}},
           {R"({"a":[]})", {"a", "apps"}},
           {R"({})", {"apps"}},
       }) {
    auto cfg = Config::UnmarshalJSON(text);
    ASSERT_TRUE(cfg) << text;
    std::vector<std::string> seen;
    utils::rconf::ForEachAppGroup(*cfg, [&](const std::string& group, const std::vector<utils::rconf::App>& apps) {
      seen.push_back(group);
      if (group == "apps") {
        // Compares addresses, not contents: an equal copy would fail here.
        EXPECT_EQ(&apps, &cfg->Apps) << text;
      }
    });
    EXPECT_EQ(seen, order) << text;
  }
}

TEST(DataInfoDecode, FieldsAndTypeChecks) {
  auto info = utils::rconf::DataInfo::UnmarshalJSON(R"({"id":12,"created_at":"2025-03-01T08:15:30+08:00",
      "updated_at":"2025-03-02T00:00:00.5Z","architecture":"aarch64","linux_kernel_version":"5.10",
      "os_type":"linux","url":{"apps":[{"appId":"a","status":true}],"tools":[]},"status":1})");
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->ID, 12);
  // The time keeps the offset it was written with and is not converted to UTC.
  EXPECT_EQ(base::FormatRFC3339(info->CreatedAt), "2025-03-01T08:15:30+08:00");
  // The fraction survives decoding, and the nanosecond form prints it without padding zeros.
  EXPECT_EQ(base::FormatRFC3339Nano(info->UpdatedAt), "2025-03-02T00:00:00.5Z");
  EXPECT_EQ(info->Architecture, "aarch64");
  EXPECT_EQ(Ids(info->URL.Apps), (std::vector<std::string>{"a"}));
  // The nested manifest is decoded by the same rules as a separate one, so keys other than apps
  // stay as raw text.
  EXPECT_EQ(info->URL.RawData.at("tools"), "[]");
  EXPECT_EQ(info->Status, 1);

  // A missing manifest is not an error; it gives an empty one, which still forms the apps group.
  for (const char* empty : {"{}", R"({"url":null})", "null"}) {
    auto e = utils::rconf::DataInfo::UnmarshalJSON(empty);
    ASSERT_TRUE(e) << empty;
    EXPECT_EQ(e->URL, Config{}) << empty;
    EXPECT_EQ(GroupNames(utils::rconf::GetAppGroups(e->URL)), (std::vector<std::string>{"apps"})) << empty;
  }

  // 4294967296 is 2 to the power of 32 and does not fit the id. Times must be strings with a zone,
  // so a Unix timestamp and a time without an offset both fail. An error deep inside the manifest,
  // here a status of "on", fails the whole record.
  for (const char* bad : {R"({"id":"12"})", R"({"id":1.5})", R"({"id":4294967296})", R"({"created_at":1700000000})",
                          R"({"created_at":"yesterday"})", R"({"updated_at":"2025-03-01T08:15:30"})",
                          R"({"architecture":64})", R"({"os_type":["linux"]})", R"({"url":"http://x/m.json"})",
                          R"({"url":[]})", R"({"status":true})", R"({"url":{"apps":[{"status":"on"}]}})", R"("x")"}) {
    EXPECT_FALSE(utils::rconf::DataInfo::UnmarshalJSON(bad)) << bad;
  }
}

TEST(ConfigRespDecode, EnvelopeFieldsAndRawData) {
  struct Case {
    std::string text;
    int32_t code;
    std::string message, data;
    bool success;
  };
  // Data holds the raw text of the value without the spaces around it. A null gives the text null
  // and a missing key gives an empty string, so the two can be told apart. An unknown key is
  // skipped even when its number is out of range, as 1e999 is.
  for (const auto& c : std::vector<Case>{
           {R"({"code":200,"message":"ok","data": {"url" : {}} ,"success":true})", 200, "ok", R"({"url" : {}})", true},
           {R"({"code":0,"success":true,"data":null})", 0, "", "null", true},
           {R"({"success":true})", 0, "", "", true},
           {R"({"code":null,"message":null,"success":null,"extra":[1e999]})", 0, "", "", false},
           {R"({"code":-1,"message":"设备未注册","success":false,"data":"x"})", -1, "设备未注册", R"("x")", false},
       }) {
    auto resp = utils::rconf::ConfigResp::UnmarshalJSON(c.text);
    ASSERT_TRUE(resp) << c.text << ": " << resp.error().Text();
    EXPECT_EQ(resp->Code, c.code) << c.text;
    EXPECT_EQ(resp->Message, c.message) << c.text;
    EXPECT_EQ(resp->Data, c.data) << c.text;
    EXPECT_EQ(resp->Success, c.success) << c.text;
  }
  // The same kind of number that is skipped under an unknown key is refused under code: 1e400 and
  // 200.5 are no integers of that type, and 3000000000 is above the 32-bit maximum of 2147483647.
  // An empty body and an HTML page fail as well.
  for (const char* bad :
       {R"({"code":"200"})", R"({"code":200.5})", R"({"code":1e400})", R"({"code":3000000000})", R"({"message":404})",
        R"({"success":"true"})", R"({"success":1})", "[]", "\"ok\"", "", "<html></html>"}) {
    EXPECT_FALSE(utils::rconf::ConfigResp::UnmarshalJSON(bad)) << bad;
  }
}

TEST(ConfigEncode, AppsThenRawMembersAsWritten) {
  auto cfg = Config::UnmarshalJSON(R"({"note":"<b> & \u2028", "apps":[{"appId":"a","status":true,
      "variableExec":{"K":"v"}}], "n": 1.50, "tools":[ ]})");
  ASSERT_TRUE(cfg);
  // apps comes first and the other keys follow in name order, whatever their order in the input.
  // The characters <, > and & are written as escapes, 1.50 keeps its zero, and the space inside
  // the empty tools array is removed.
  EXPECT_EQ(
      cfg->MarshalJSON(),
      R"({"apps":[{"appId":"a","binaryUrl":"","version":"","checksumSha256":"","status":true,"hasGuard":false,)"
      R"("starExec":"","variableExec":{"K":"v"},"isThirdParty":false,"isSelfUpdate":false,"updateInDaemon":false}],)"
      R"("n":1.50,"note":"\u003cb\u003e \u0026 \u2028","tools":[]})");
  // The text decodes back to the same manifest.
  auto again = Config::UnmarshalJSON(cfg->MarshalJSON(base::json::Layout::kIndented));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Apps, cfg->Apps);
  // Indenting changes the layout only; a number's text passes through both steps as written.
  EXPECT_EQ(again->RawData.at("n"), "1.50");

  // This form goes through parsed values, not raw text, so 1.50 becomes 1.5, the escape becomes
  // the character U+2028 in UTF-8, and <, > and & stay as they are. Use MarshalJSON where the
  // original text matters.
  nlohmann::ordered_json j = cfg->ToJson();
  EXPECT_EQ(j.dump(), R"({"apps":[{"appId":"a","binaryUrl":"","version":"","checksumSha256":"","status":true,)"
                      R"("hasGuard":false,"starExec":"","variableExec":{"K":"v"},"isThirdParty":false,)"
                      R"("isSelfUpdate":false,"updateInDaemon":false}],"n":1.5,"note":"<b> & )"
                      "\xe2\x80\xa8"
                      R"(","tools":[]})");
  // The apps key is written even when it is empty, unlike the optional size and patches of an app.
  EXPECT_EQ(Config{}.MarshalJSON(), R"({"apps":[]})");

  // A number beyond double range has no nlohmann form: the log shows its text.
  auto big = Config::UnmarshalJSON(R"({"big":1e400})");
  ASSERT_TRUE(big);
  // Here the value is a JSON string, while MarshalJSON below still writes it as a number.
  EXPECT_EQ(big->ToJson()["big"], "1e400");
  EXPECT_EQ(big->MarshalJSON(), R"({"apps":[],"big":1e400})");
}

}  // namespace

// The option parser's flag semantics.
#include "base/options.h"

#include <gtest/gtest.h>

namespace {

// Builds a new option set with two text options and two switches, so that values parsed in one
// case cannot reach the next. The tests pass word lists to Parse, then read back the outcome, the
// option values and the words left over. Error and usage texts are compared in full.
base::OptionSet Make() {
  base::OptionSet o("tovra");
  o.AddText("w", "", "工作目录");
  o.AddText("s", "0", "渠道id");
  o.AddSwitch("v", false, "显示版本信息");
  o.AddSwitch("config", false, "显示配置信息");
  return o;
}

TEST(Options, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string w, s;
    bool v, config;
    // Counts the words left unparsed. "stop" ends parsing and is kept with the "-v" after it,
    // giving 2. "--" is itself consumed, giving 1, while a lone "-" is kept, giving 2.
    size_t rest;
  };
  const std::vector<Case> cases{
      {{}, "", "0", false, false, 0},
      {{"-w", "/a"}, "/a", "0", false, false, 0},
      {{"--w=/a", "-s="}, "/a", "", false, false, 0},
      {{"-v", "-config=false"}, "", "0", true, false, 0},
      {{"-v=true", "--config"}, "", "0", true, true, 0},
      {{"-v=0", "-w", "-s"}, "-s", "0", false, false, 0},        // a text option takes the next word as is
      {{"-w", "/a", "stop", "-v"}, "/a", "0", false, false, 2},  // parsing ends at a non-option
      {{"--", "-v"}, "", "0", false, false, 1},
      {{"-", "-v"}, "", "0", false, false, 2},
  };
  for (const auto& c : cases) {
    auto o = Make();
    auto r = o.Parse(c.args);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, base::OptionSet::Outcome::kParsed);
    EXPECT_EQ(o.Text("w"), c.w);
    EXPECT_EQ(o.Text("s"), c.s);
    EXPECT_EQ(o.Switch("v"), c.v);
    EXPECT_EQ(o.Switch("config"), c.config);
    EXPECT_EQ(o.Rest().size(), c.rest);
  }
}

TEST(Options, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-v", "-nope=1"}, "flag provided but not defined: -nope"},
      {{"-w"}, "flag needs an argument: -w"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto o = Make();
    auto r = o.Parse(c.args);
    ASSERT_FALSE(r) << c.args[0];
    // For -nope=1 the message names the option without its value, and the valid -v before it does
    // not hide the error.
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(Options, HelpAndUsage) {
  for (const char* h : {"-h", "-help", "--help"}) {
    auto o = Make();
    auto r = o.Parse({h});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, base::OptionSet::Outcome::kHelp);
  }
  auto o = Make();
  // Options are listed by name and not in the order added, and an empty or false default is not
  // shown.
  EXPECT_EQ(o.Usage(),
            "Usage of tovra:\n"
            "  -config\n    \t显示配置信息\n"
            "  -s string\n    \t渠道id (default \"0\")\n"
            "  -v\t显示版本信息\n"
            "  -w string\n    \t工作目录\n");
}

}  // namespace

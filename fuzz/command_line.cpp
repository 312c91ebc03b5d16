// The agent's command line (the input holds the arguments separated by NUL bytes): what parses
// gives the same options and remaining arguments when written back as "-name=value" pairs, and the
// legacy default directories never replace a value that was given.
#include <string>
#include <vector>

#include "base/options.h"
#include "config/flags.h"
#include "fuzz_common.h"

namespace {

struct Option {
  const char* name;
  bool isSwitch;
  const char* defaultValue;
};
// The agent's own table (see main.cpp).
constexpr Option kOptions[] = {
    {"d", false, ""}, {"w", false, ""},     {"log-level", false, "error"}, {"s", false, "ch"},
    {"m", false, ""}, {"v", true, "false"}, {"config", true, "false"},     {"domain", false, "http://127.0.0.1:1"},
};

base::OptionSet MakeSet() {
  base::OptionSet set("tovra");
  for (const Option& o : kOptions) {
    if (o.isSwitch) set.AddSwitch(o.name, false, "u");
    else set.AddText(o.name, o.defaultValue, "u");
  }
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  std::vector<std::string> args;
  for (size_t from = 0; from <= text.size() && args.size() < 64;) {
    size_t nul = text.find('\0', from);
    if (nul == std::string_view::npos) nul = text.size();
    args.emplace_back(text.substr(from, nul - from));
    from = nul + 1;
  }

  base::OptionSet set = MakeSet();
  auto outcome = set.Parse(args);
  (void)set.Usage();
  if (!outcome || *outcome != base::OptionSet::Outcome::kParsed) return 0;

  std::vector<std::string> again;
  for (const Option& o : kOptions) {
    if (o.isSwitch) again.push_back(std::string("--") + o.name + "=" + (set.Switch(o.name) ? "true" : "false"));
    else again.push_back(std::string("-") + o.name + "=" + set.Text(o.name));
  }
  again.push_back("--");
  again.insert(again.end(), set.Rest().begin(), set.Rest().end());

  base::OptionSet second = MakeSet();
  auto outcome2 = second.Parse(again);
  FUZZ_CHECK(outcome2.has_value() && *outcome2 == base::OptionSet::Outcome::kParsed);
  for (const Option& o : kOptions) {
    if (o.isSwitch) FUZZ_CHECK(second.Switch(o.name) == set.Switch(o.name));
    else FUZZ_CHECK(second.Text(o.name) == set.Text(o.name));
  }
  FUZZ_CHECK(second.Rest() == set.Rest());

  for (bool android : {false, true}) {
    std::string cache = set.Text("d"), workspace = set.Text("w");
    config::ApplyLegacyDefaults(cache, workspace, android);
    FUZZ_CHECK(!cache.empty() && !workspace.empty());
    if (!set.Text("d").empty()) FUZZ_CHECK(cache == set.Text("d"));
    if (!set.Text("w").empty()) FUZZ_CHECK(workspace == set.Text("w"));
  }
  return 0;
}

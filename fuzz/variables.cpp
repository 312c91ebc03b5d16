// Start-command variables. The input is the command on its first line, then "name<TAB>value"
// lines for the entry's own variables. Text without any variable name comes back as it was, a name
// that does not begin with ":" is never applied, and a single variable replaces exactly the
// non-overlapping occurrences of its name, left to right.
#include <string>

#include "config/flags.h"
#include "fuzz_common.h"
#include "utils/variable_resolver.h"

namespace {

std::string ReplaceEach(const std::string& text, const std::string& name, const std::string& value) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, name.size(), name) == 0) {
      out += value;
      i += name.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// The configuration record the resolver reads; lives until the process ends.
config::TsFlag& Flags() {
  static config::TsFlag flags;
  return flags;
}

void SetFlags() {
  config::TsFlag& flags = Flags();
  flags.Workspace = "/nonexistent/ws";
  flags.CachePath = "/nonexistent/cache";
  flags.DeviceSN = "SN-1";
  flags.ChannelID = "ch-1";
  flags.Port = "8596";
  flags.Domain = "http://127.0.0.1:1";
  flags.SetDeviceID("dev-1");  // set, so that the workspace "id" file is never read
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = (fuzz::CheckLogLines(), SetFlags(), true);
  (void)init;
  std::string_view text = fuzz::AsText(data, size);
  size_t nl = text.find('\n');
  const std::string command(text.substr(0, nl));
  utils::VariableMap vars;
  size_t colonNames = 0;
  std::string name, value;
  for (size_t from = nl; from != std::string_view::npos && from < text.size();) {
    size_t end = text.find('\n', from + 1);
    std::string_view line =
        text.substr(from + 1, end == std::string_view::npos ? std::string_view::npos : end - from - 1);
    size_t tab = line.find('\t');
    std::string n(line.substr(0, tab)), v(tab == std::string_view::npos ? "" : line.substr(tab + 1));
    if (vars.emplace(n, v).second && !n.empty() && n[0] == ':') {
      ++colonNames;
      name = n;
      value = v;
    }
    from = end;
  }

  utils::VariableResolver r(Flags());
  const std::string builtin = r.resolveBuiltinVariables(command);
  const std::string out = r.ResolveVariables(command, &vars);
  FUZZ_CHECK(r.ResolveVariables(command, nullptr) == builtin);
  if (command.find(':') == std::string::npos) FUZZ_CHECK(out == command);
  if (colonNames == 0) FUZZ_CHECK(out == builtin);
  if (colonNames == 1) FUZZ_CHECK(out == ReplaceEach(builtin, name, value));
  return 0;
}

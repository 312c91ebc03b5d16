#include "base/options.h"

#include <iostream>

namespace base {
namespace {

bool ParseBool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

std::string InvalidBoolean(const std::string& value, const std::string& name) {
  return "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
}

}  // namespace

void OptionSet::AddText(const std::string& name, const std::string& defaultValue, std::string usage) {
  options_[name] = Option{false, defaultValue, defaultValue, std::move(usage)};
}

void OptionSet::AddSwitch(const std::string& name, bool defaultValue, std::string usage) {
  std::string v = defaultValue ? "true" : "false";
  options_[name] = Option{true, v, v, std::move(usage)};
}

Result<OptionSet::Outcome> OptionSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone and non-options end the options
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--"
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg);
    ++i;
    bool hasValue = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      if (name == "help" || name == "h") return Outcome::kHelp;
      return Fail("flag provided but not defined: -" + name);
    }
    Option& opt = it->second;
    if (opt.isSwitch) {
      bool b = true;
      if (hasValue && !ParseBool(value, b)) return Fail(InvalidBoolean(value, name));
      opt.value = b ? "true" : "false";
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return Fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    opt.value = value;
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::kParsed;
}

const std::string& OptionSet::Text(const std::string& name) const { return options_.at(name).value; }

bool OptionSet::Switch(const std::string& name) const { return options_.at(name).value == "true"; }

std::string OptionSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, opt] : options_) {
    out += "  -" + name;
    if (!opt.isSwitch) out += " string";
    // One-letter switches keep their text on the same line; everything else goes below it.
    out += (name.size() == 1 && opt.isSwitch) ? "\t" : "\n    \t";
    out += opt.usage;
    if (!opt.isSwitch && !opt.defaultValue.empty()) out += " (default \"" + opt.defaultValue + "\")";
    out += "\n";
  }
  return out;
}

std::optional<int> OptionSet::ParseProgramArguments(int argc, char** argv, std::ostream& help,
                                                    std::string_view helpIntro) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = Parse(args);
  if (!parsed) {
    std::cerr << parsed.error().Text() << "\n" << Usage();
    return 2;
  }
  if (*parsed == Outcome::kHelp) {
    help << helpIntro << Usage();
    return 0;
  }
  return std::nullopt;
}

}  // namespace base

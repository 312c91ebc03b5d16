// Command-line options with single- or double-dash names: "-x v", "-x=v", switches bare or
// "=true"/"=false". Parsing stops at the first argument that is not an option (or after "--").
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

class OptionSet {
 public:
  explicit OptionSet(std::string program) : program_(std::move(program)) {}

  void AddText(const std::string& name, const std::string& defaultValue, std::string usage);
  void AddSwitch(const std::string& name, bool defaultValue, std::string usage);

  enum class Outcome { kParsed, kHelp };
  /// Parses `args` (without the program name). An error carries the parser's message, for example
  /// "flag provided but not defined: -x"; Help means -h or -help was given.
  Result<Outcome> Parse(const std::vector<std::string>& args);
  /// Parses a program's own arguments (argv[0] names the program). Returns the exit status when the
  /// program ends here: 2 after the parser's message and the usage on standard error, 0 after
  /// `helpIntro` and the usage on `help` for -h. Nothing when it goes on.
  std::optional<int> ParseProgramArguments(int argc, char** argv, std::ostream& help, std::string_view helpIntro = {});

  const std::string& Text(const std::string& name) const;
  bool Switch(const std::string& name) const;
  /// Arguments left after the first non-option.
  const std::vector<std::string>& Rest() const { return rest_; }

  /// "Usage of PROGRAM:" followed by one entry per option, in name order.
  std::string Usage() const;

 private:
  struct Option {
    bool isSwitch = false;
    std::string value;
    std::string defaultValue;
    std::string usage;
  };
  std::string program_;
  std::map<std::string, Option> options_;
  std::vector<std::string> rest_;
};

}  // namespace base

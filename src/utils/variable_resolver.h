// Variables in the start command of a guarded application. Built-in variables take their values
// from the configuration record handed at construction, at the moment of the call; the application's own variables come
// from its manifest entry. A variable is plain text that begins with ":" and has no closing
// delimiter, so a name is replaced wherever its characters occur, also inside a longer word.
#pragma once

#include <string>
#include <unordered_map>

#include "config/flags.h"

namespace utils {

/// An application's own start-command variables, name (":name") to value. A hash map on purpose:
/// no walk order is promised, so two entries whose names or values overlap give an order-dependent
/// result, and callers must not rely on one.
using VariableMap = std::unordered_map<std::string, std::string>;

/// Holds only the configuration record; any instance on the same record serves, from any thread.
/// Never fails: undefined or malformed variables stay in the text as written.
class VariableResolver {
 public:
  /// `flags` must outlive the resolver; its device id is filled in from the workspace "id" file
  /// when ":deviceID" is used while it is still empty.
  explicit VariableResolver(config::TsFlag& flags) : flags_(&flags) {}

  /// Applies the built-in variables, then `variables` (nullptr: the entry has none). An empty
  /// command comes back at once without any log line.
  std::string ResolveVariables(const std::string& command, const VariableMap* variables) const;

  /// ":WorksSpace", ":cache", ":sn", ":deviceID", ":channel", ":tovraPort", in that order. A value is
  /// only looked up when its name occurs, so the workspace "id" file is read only for ":deviceID".
  std::string resolveBuiltinVariables(std::string command) const;

  /// Replaces every entry whose name begins with ":"; logs each step at debug level.
  std::string resolveCustomVariables(std::string command, const VariableMap* variables) const;

 private:
  config::TsFlag* flags_;
};

}  // namespace utils

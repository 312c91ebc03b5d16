#include "utils/variable_resolver.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "config/flags.h"
#include "utils/slog/logger.h"

namespace utils {
namespace {

// Every occurrence of `name`, left to right, without overlaps; the inserted value is not scanned
// again, so a value that contains the name cannot make the replacement loop.
std::string ReplaceAll(std::string_view text, std::string_view name, std::string_view value) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, from)) {
    out.append(text, from, at - from);
    out.append(value);
    from = at + name.size();
  }
  out.append(text, from);
  return out;
}

std::string OrDefault(const std::string& value, const char* fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// A device id that start-up could not fill in yet may have been written to the workspace since;
// a successful read becomes the program's device id, a failed one is tried again next time.
std::string DeviceIDValue(config::TsFlag& flags) {
  std::string id = flags.DeviceID();
  if (!id.empty()) return id;
  return config::FillDeviceIDFromFile(flags).value_or("");
}

}  // namespace

std::string VariableResolver::ResolveVariables(const std::string& command, const VariableMap* variables) const {
  if (command.empty()) return command;
  return resolveCustomVariables(resolveBuiltinVariables(command), variables);
}

std::string VariableResolver::resolveBuiltinVariables(std::string command) const {
  struct Builtin {
    const char* name;
    std::string (*value)(config::TsFlag&);
  };
  // Values are read at each call, not cached: a changed configuration reaches the next launch.
  static const Builtin kBuiltins[] = {
      {":WorksSpace", [](config::TsFlag& f) { return OrDefault(f.Workspace, "."); }},
      {":cache", [](config::TsFlag& f) { return OrDefault(f.CachePath, ".cache"); }},
      {":sn", [](config::TsFlag& f) { return f.DeviceSN; }},
      {":deviceID", [](config::TsFlag& f) { return DeviceIDValue(f); }},
      {":channel", [](config::TsFlag& f) { return f.ChannelID; }},
      {":tovraPort", [](config::TsFlag& f) { return OrDefault(f.Port, config::kDefaultPort); }},
  };
  for (const auto& b : kBuiltins) {
    if (command.find(b.name) == std::string::npos) continue;
    command = ReplaceAll(command, b.name, b.value(*flags_));
  }
  return command;
}

std::string VariableResolver::resolveCustomVariables(std::string command, const VariableMap* variables) const {
  if (variables == nullptr || variables->empty()) {
    // An entry without variables logs null, one with an empty object logs {}.
    utils::slog::Debug("resolveCustomVariables", "variableExec",
                       variables ? nlohmann::json(*variables) : nlohmann::json(nullptr));
    utils::slog::Debug("resolveCustomVariables", "input", command);
    return command;
  }
  for (const auto& [name, value] : *variables) {
    utils::slog::Debug("resolveCustomVariables", "key", name, "value", value);
    if (name.empty() || name.front() != ':') continue;
    command = ReplaceAll(command, name, value);
    utils::slog::Debug("resolveCustomVariables", "result", command);
  }
  return command;
}

}  // namespace utils

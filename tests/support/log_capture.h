// Installs a JSON log handler that keeps every record in memory, so tests can assert on the exact
// records the code under test wrote. The previous default handler is restored at destruction.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "utils/slog/logger.h"

namespace testsupport {

/// Parses text made of JSON lines (a process's standard output, a log file) into records.
std::vector<nlohmann::ordered_json> ParseJsonLines(const std::string& text);

class LogCapture {
 public:
  explicit LogCapture(utils::slog::Level level = utils::slog::Level::Debug);
  ~LogCapture();

  /// Every captured line, in order.
  std::vector<std::string> Lines() const;
  /// Every captured record, parsed.
  std::vector<nlohmann::ordered_json> Records() const;
  /// The records whose "msg" equals `msg`.
  std::vector<nlohmann::ordered_json> WithMsg(const std::string& msg) const;
  bool Has(const std::string& msg) const { return !WithMsg(msg).empty(); }
  void Clear();

 private:
  struct MemorySink;
  std::shared_ptr<MemorySink> sink_;
  utils::slog::Handler* previous_;
};

}  // namespace testsupport

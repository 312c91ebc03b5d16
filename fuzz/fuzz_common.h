// Helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "utils/slog/logger.h"

// A property that must hold for every input. A failure traps, so that libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      __builtin_trap();                                                                 \
    }                                                                                   \
  } while (0)

namespace fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// Log lines are thrown away, but only after checking that each one is a JSON object: hostile text
// reaches the logger through the parsers' error messages and debug lines.
class CheckingSink final : public utils::slog::Sink {
 public:
  bool Write(std::string_view line) override {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    auto v = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(v.is_object());
    return true;
  }
};

// Every level, so that debug lines are built (and checked) too.
inline void CheckLogLines() {
  utils::slog::SetDefault(
      std::make_shared<utils::slog::JsonHandler>(std::make_shared<CheckingSink>(), utils::slog::Level::Debug));
}

}  // namespace fuzz

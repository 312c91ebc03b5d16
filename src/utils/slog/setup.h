// The log set-up: builds the process-wide JSON logger on standard output and, when a log file is
// configured, the rotating log file, with a daily flush of the file's buffer at 01:00.
#pragma once

#include <string>

#include "base/env.h"
#include "base/error.h"

namespace utils::slog {

struct LogOptions {
  std::string Level{};       // minimum level name; anything unrecognised means info
  std::string FilePath{};    // the log file; empty: standard output only
  bool AddSource = false;    // add the call-site attribute "call"
  int MaxAge = 0;            // days rotated files are kept; 7 when zero or negative
  bool Compress = false;     // compress rotated files; false is replaced by true
  bool RotateDaily = false;  // rotate when the local date changes; false is replaced by true
};

/// Builds and installs the process-wide logger; the log file writes through `env`, which must live
/// as long as the process. Never fails: when the log file cannot be made, a
/// warning goes to standard error and records go to standard output only. The writer and its flush
/// schedule live until the process ends.
void Setup(base::Env& env, LogOptions options);

/// Writes out the buffer of the log file made by the latest Setup (success when there is none), so
/// that the last records of a run are on disk before the process ends.
base::Status FlushLogFile();

}  // namespace utils::slog

/*
 * LogCapture replaces the default log handler with one that writes JSON lines into a sink in
 * memory; its queries copy those lines under the sink's mutex and parse the copy. At destruction a
 * forwarding handler takes over and passes records to the earlier default.
 */
#include "support/log_capture.h"

namespace testsupport {

std::vector<nlohmann::ordered_json> ParseJsonLines(const std::string& text) {
  std::vector<nlohmann::ordered_json> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline still counts. Malformed text makes parse() throw.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(nlohmann::ordered_json::parse(text.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

struct LogCapture::MemorySink final : utils::slog::Sink {
  mutable std::mutex mu;
  std::vector<std::string> lines;
  bool Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return true;
  }
};

namespace {
// Hands records to whichever handler was the default before, so restoring is just re-installing it.
class Forwarder final : public utils::slog::Handler {
 public:
  explicit Forwarder(utils::slog::Handler* h) : h_(h) {}
  bool Enabled(utils::slog::Level l) const override { return h_->Enabled(l); }
  void Handle(const utils::slog::Record& r) override { h_->Handle(r); }

 private:
  // Not owned: the earlier handler must outlive this forwarder.
  utils::slog::Handler* h_;
};
}  // namespace

// The earlier default is noted in the initializer list, before the body replaces it.
LogCapture::LogCapture(utils::slog::Level level)
    : sink_(std::make_shared<MemorySink>()), previous_(&utils::slog::Default()) {
  utils::slog::SetDefault(std::make_shared<utils::slog::JsonHandler>(sink_, level));
}

LogCapture::~LogCapture() { utils::slog::SetDefault(std::make_shared<Forwarder>(previous_)); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(sink_->mu);
  // Returns a copy, so callers parse without holding up threads that log.
  return sink_->lines;
}

std::vector<nlohmann::ordered_json> LogCapture::Records() const {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& l : Lines()) out.push_back(nlohmann::ordered_json::parse(l));
  return out;
}

std::vector<nlohmann::ordered_json> LogCapture::WithMsg(const std::string& msg) const {
  std::vector<nlohmann::ordered_json> out;
  // A record without "msg" is treated as having an empty one.
  for (auto& r : Records())
    if (r.value("msg", "") == msg) out.push_back(r);
  return out;
}

void LogCapture::Clear() {
  std::lock_guard lock(sink_->mu);
  sink_->lines.clear();
}

}  // namespace testsupport

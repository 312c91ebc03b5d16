// The manifest server's reply: the envelope, then the data record it carries. A data record that
// decodes keeps its times and manifest through a write and a read.
#include <string>

#include "base/time.h"
#include "fuzz_common.h"
#include "utils/rconf/config.h"

namespace {

void CheckTime(const base::ZonedTime& t) {
  auto back = base::ParseRFC3339(base::FormatRFC3339Nano(t));
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == t);
}

void CheckData(std::string_view text) {
  auto data = utils::rconf::DataInfo::UnmarshalJSON(text);
  if (!data) return;
  CheckTime(data->CreatedAt);
  CheckTime(data->UpdatedAt);
  auto manifest = utils::rconf::Config::UnmarshalJSON(data->URL.MarshalJSON());
  FUZZ_CHECK(manifest.has_value());
  FUZZ_CHECK(manifest->Apps == data->URL.Apps);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool logs = (fuzz::CheckLogLines(), true);
  (void)logs;
  std::string_view text = fuzz::AsText(data, size);

  if (auto resp = utils::rconf::ConfigResp::UnmarshalJSON(text)) {
    // "data" is kept as the exact text of a value of the document.
    if (!resp->Data.empty()) {
      FUZZ_CHECK(text.find(resp->Data) != std::string_view::npos);
      CheckData(resp->Data);
    }
  }
  // The fuzzer also reaches the data record directly, without having to build an envelope first.
  CheckData(text);
  return 0;
}

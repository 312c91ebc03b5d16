// The retry-record file: a text that decodes is written and read back as the same table, and
// writing that table gives the same text again.
#include "core/retry_records.h"

#include <string>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto table = core::DecodeRetryRecords(fuzz::AsText(data, size));
  if (!table) return 0;
  for (const auto& [id, rec] : *table) {
    // Both checks read every time; neither may trip over a year far from now.
    (void)core::RetryRecordFromFuture(rec, base::Instant{});
    (void)core::RetryRecordExpired(rec, base::SysTime{});
  }
  const std::string text = core::EncodeRetryRecords(*table);
  auto back = core::DecodeRetryRecords(text);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *table);
  FUZZ_CHECK(core::EncodeRetryRecords(*back) == text);
  return 0;
}

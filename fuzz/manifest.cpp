// The manifest, its app entries and its groups: a manifest that decodes is written out and read
// back as the same manifest, and writing it again gives the same text.
#include <string>

#include "base/json_strict.h"
#include "base/time.h"
#include "fuzz_common.h"
#include "utils/rconf/config.h"

namespace {

void CheckApp(const utils::rconf::App& app) {
  std::string text = base::json::Marshal(app.ToJson());
  auto back = utils::rconf::App::UnmarshalJSON(text);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == app);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool logs = (fuzz::CheckLogLines(), true);
  (void)logs;
  std::string_view text = fuzz::AsText(data, size);

  if (auto app = utils::rconf::App::UnmarshalJSON(text)) CheckApp(*app);

  auto cfg = utils::rconf::Config::UnmarshalJSON(text);
  if (!cfg) return 0;
  for (const auto& app : cfg->Apps) CheckApp(app);

  // Raw members are laid out afresh on the first write; from then on the text is stable.
  const std::string once = cfg->MarshalJSON();
  auto back = utils::rconf::Config::UnmarshalJSON(once);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->Apps == cfg->Apps);
  FUZZ_CHECK(back->RawData.size() == cfg->RawData.size());
  for (auto a = cfg->RawData.begin(), b = back->RawData.begin(); a != cfg->RawData.end(); ++a, ++b)
    FUZZ_CHECK(a->first == b->first);
  FUZZ_CHECK(back->MarshalJSON() == once);

  auto indented = utils::rconf::Config::UnmarshalJSON(cfg->MarshalJSON(base::json::Layout::kIndented));
  FUZZ_CHECK(indented.has_value());
  FUZZ_CHECK(indented->MarshalJSON() == once);

  // The form shown in logs never throws, whatever the raw members hold.
  (void)cfg->ToJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

  auto groups = utils::rconf::GetAppGroups(*cfg);
  FUZZ_CHECK(groups.count("apps") == 1 && groups["apps"] == cfg->Apps);
  for (const auto& [name, apps] : groups) {
    FUZZ_CHECK(name == "apps" || cfg->RawData.count(name) == 1);
    for (const auto& app : apps) CheckApp(app);
  }
  return 0;
}

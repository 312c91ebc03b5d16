#include "support/update_runs.h"

#include <gtest/gtest.h>

namespace testsupport {

utils::rconf::Config Manifest(std::vector<utils::rconf::App> apps,
                              const std::map<std::string, std::vector<utils::rconf::App>>& groups) {
  utils::rconf::Config c;
  c.Apps = std::move(apps);
  for (const auto& [name, list] : groups) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& a : list) arr.push_back(a.ToJson());
    c.RawData[name] = arr.dump();
  }
  return c;
}

std::optional<std::string> RunEntry(core::UpdateManager& um, const std::string& group, const utils::rconf::App& app,
                                    const LogCapture& logs) {
  const size_t before = logs.WithMsg("应用更新失败").size();
  base::Context ctx;
  EXPECT_TRUE(um.ProcessUpdate(ctx, group == "apps" ? Manifest({app}) : Manifest({}, {{group, {app}}})));
  auto failed = logs.WithMsg("应用更新失败");
  if (failed.size() == before) return std::nullopt;
  EXPECT_EQ(failed.size(), before + 1);
  EXPECT_EQ(failed.back()["group"], group);
  return failed.back()["error"].get<std::string>();
}

}  // namespace testsupport

/*
 * Decides whether a manifest entry may be acted on, first by its signature, then by its serial
 * against the one recorded for the install path. The keys are loaded once, at construction: a load
 * error refuses every entry, an empty key set accepts every entry, and otherwise both tests apply.
 * NoteInstalled raises the serial that later checks compare with.
 */
#include "core/release_check.h"

#include "base/path.h"
#include "utils/slog/logger.h"

namespace core {

ReleaseCheck::ReleaseCheck(base::Env& env, const std::string& trustDir, const std::string& workspace)
    : serials_(env, base::JoinPath({workspace, kInstalledSerialsFileName})) {
  auto keys = utils::rconf::TrustedKeys::Load(trustDir);
  if (!keys) {
    keysError_ = keys.error();
    utils::slog::Error("加载信任密钥失败，拒绝所有条目", "trustDir", trustDir, "error", keys.error());
    return;
  }
  keys_ = std::move(*keys);
  keyIDs_ = keys_.ids();
  // Said once the log file is open, so that it holds whether this device checks signatures.
  if (!keys_.empty()) {
    utils::slog::Info("已加载信任公钥，条目须签名", "trustDir", trustDir, "keys", base::FormatList(keyIDs_));
  } else if (!trustDir.empty()) {
    utils::slog::Warn("信任目录中没有公钥，不要求条目签名", "trustDir", trustDir);
  }
}

std::optional<ReleaseRefusal> ReleaseCheck::Check(const std::string& group, const utils::rconf::App& app,
                                                  const std::string& installPath) {
  // Must come before the empty-set test: a failed load leaves keys_ empty too, and that test would
  // let the entry through.
  if (keysError_) {
    return ReleaseRefusal{"refused_signature", base::Error::Wrap("应用 " + app.AppID + " 的签名无法验证", *keysError_)};
  }
  if (keys_.empty()) return std::nullopt;
  utils::rconf::SignatureVerdict v = keys_.VerifyEntry(group, app.Source.text, app.Source.signature);
  if (!v) {
    std::string text = "应用 " + app.AppID + " 的签名被拒绝（" + v.detail;
    if (!v.keyID.empty()) text += "，密钥 " + v.keyID;
    return ReleaseRefusal{"refused_signature", base::Error(text + "），不做下载、安装、删除或启动")};
  }
  auto recorded = serials_.Recorded(installPath);
  if (!recorded) {
    return ReleaseRefusal{"refused_rollback",
                          base::Error::Wrap("应用 " + app.AppID + " 的已安装序号未知，拒绝处理", recorded.error())};
  }
  // An equal serial passes, so the installed release can be handled again: with 7 recorded, 7 and
  // 8 pass and 6 is refused.
  if (app.Serial < *recorded) {
    return ReleaseRefusal{
        "refused_rollback",
        base::Error("应用 " + app.AppID + " 的序号 " + std::to_string(app.Serial) + " 低于已安装的序号 " +
                    std::to_string(*recorded) + "，拒绝回退（密钥 " + v.keyID + "）")};
  }
  return std::nullopt;
}

void ReleaseCheck::NoteInstalled(const std::string& installPath, const utils::rconf::App& app) {
  // Without keys, Check returns before it reads a serial, so none is recorded.
  if (keys_.empty()) return;
  if (auto st = serials_.Record(installPath, app.Serial); !st)
    utils::slog::Error("记录已安装序号失败", "path", installPath, "error", st.error());
}

}  // namespace core

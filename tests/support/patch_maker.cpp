#include "support/patch_maker.h"

#include <zstd.h>

#include <bit>
#include <memory>
#include <stdexcept>

namespace testsupport {

std::string MakePatch(const std::string& from, const std::string& to) {
  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> c(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  // The window has to reach back over the reference into the output, as zstd --patch-from sets it.
  const int windowLog =
      std::max(10, static_cast<int>(std::bit_width(static_cast<std::uint64_t>(from.size() + to.size()))));
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_compressionLevel, 19);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_windowLog, windowLog);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_enableLongDistanceMatching, 1);
  ZSTD_CCtx_setParameter(c.get(), ZSTD_c_contentSizeFlag, 1);
  if (!from.empty()) ZSTD_CCtx_refPrefix(c.get(), from.data(), from.size());
  std::string out(ZSTD_compressBound(to.size()), '\0');
  const size_t n = ZSTD_compress2(c.get(), out.data(), out.size(), to.data(), to.size());
  if (ZSTD_isError(n)) throw std::runtime_error(std::string("MakePatch: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

std::string FrameWithWindow(int windowLog, std::uint32_t contentSize) {
  std::string f;
  const std::uint32_t magic = ZSTD_MAGICNUMBER;
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((magic >> (8 * i)) & 0xff));
  f.push_back(static_cast<char>(0x80));                   // 4-byte content size, window descriptor follows
  f.push_back(static_cast<char>((windowLog - 10) << 3));  // exponent, mantissa 0
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((contentSize >> (8 * i)) & 0xff));
  if (contentSize <= 1024) {
    // One last raw block: header of 3 bytes (last, raw, size), then the bytes.
    const std::uint32_t header = 1u | (0u << 1) | (contentSize << 3);
    for (int i = 0; i < 3; ++i) f.push_back(static_cast<char>((header >> (8 * i)) & 0xff));
    f.append(contentSize, '\0');
  }
  return f;
}

}  // namespace testsupport

#include "utils/file/patch.h"

#define ZSTD_STATIC_LINKING_ONLY  // frame header, stable output buffer
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <memory>

namespace utils::file {

namespace {

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// The decoder takes its input in pieces of this size, so that progress reaches the hash (and the
// writeback of the staging file) as the output grows, not all at the end.
constexpr size_t kInputStep = 1 << 20;

// The window log that admits windows up to `bytes`: zstd bounds windows by a power of two.
int WindowLogFor(std::int64_t bytes) {
  const int log = static_cast<int>(std::bit_width(static_cast<std::uint64_t>(std::max<std::int64_t>(bytes, 1) - 1)));
  return std::clamp(log, ZSTD_WINDOWLOG_MIN, static_cast<int>(ZSTD_WINDOWLOG_MAX));
}

base::Error ZstdError(const std::string& what, size_t code) {
  return base::Error(what + ": " + ZSTD_getErrorName(code));
}

}  // namespace

base::Result<PatchFrame> ReadPatchFrame(std::span<const char> patch, std::int64_t referenceSize, PatchBounds bounds) {
  ZSTD_frameHeader h{};
  const size_t rc = ZSTD_getFrameHeader(&h, patch.data(), patch.size());
  if (ZSTD_isError(rc)) return base::Fail(ZstdError("补丁不是 zstd 帧", rc));
  if (rc != 0) return base::Fail("补丁不完整: 帧头需要 " + std::to_string(rc) + " 字节");
  if (h.frameType != ZSTD_frame) return base::Fail("补丁不是 zstd 数据帧");
  if (h.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN || h.frameContentSize == ZSTD_CONTENTSIZE_ERROR) {
    return base::Fail("补丁未声明内容大小");
  }
  if (h.frameContentSize > static_cast<unsigned long long>(bounds.maxContent)) {
    return base::Fail("补丁内容大小 " + std::to_string(h.frameContentSize) + " 字节超过上限 " +
                      std::to_string(bounds.maxContent) + " 字节");
  }
  if (h.windowSize > static_cast<unsigned long long>(bounds.maxWindow)) {
    return base::Fail("补丁窗口 " + std::to_string(h.windowSize) + " 字节超过上限 " + std::to_string(bounds.maxWindow) +
                      " 字节");
  }
  if (referenceSize > bounds.maxWindow) {
    return base::Fail("补丁的参照文件 " + std::to_string(referenceSize) + " 字节超过上限 " +
                      std::to_string(bounds.maxWindow) + " 字节");
  }
  return PatchFrame{static_cast<std::int64_t>(h.frameContentSize), static_cast<std::int64_t>(h.windowSize)};
}

base::Status DecodePatch(std::span<const char> patch, std::span<const char> reference, std::span<char> out,
                         PatchBounds bounds, const std::function<void(std::span<const char>)>& produced) {
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> d(ZSTD_createDCtx());
  if (!d) return base::Fail("zstd: 无法创建解码器");
  // The header was checked already; the decoder enforces the same bound on its own, and the whole
  // output is the caller's buffer, so it keeps no window of its own.
  size_t rc = ZSTD_DCtx_setParameter(d.get(), ZSTD_d_windowLogMax, WindowLogFor(bounds.maxWindow));
  if (!ZSTD_isError(rc)) rc = ZSTD_DCtx_setParameter(d.get(), ZSTD_d_stableOutBuffer, 1);
  if (!ZSTD_isError(rc) && !reference.empty()) rc = ZSTD_DCtx_refPrefix(d.get(), reference.data(), reference.size());
  if (ZSTD_isError(rc)) return base::Fail(ZstdError("zstd 解码器设置失败", rc));

  ZSTD_outBuffer o{out.data(), out.size(), 0};
  size_t offset = 0;
  for (;;) {
    ZSTD_inBuffer in{patch.data() + offset, std::min(kInputStep, patch.size() - offset), 0};
    const size_t before = o.pos;
    const size_t left = ZSTD_decompressStream(d.get(), &o, &in);
    if (ZSTD_isError(left)) return base::Fail(ZstdError("补丁解码失败", left));
    if (o.pos > before) produced(std::span<const char>(out.data() + before, o.pos - before));
    offset += in.pos;
    if (left == 0) break;
    // Input used up (or the decoder stuck) before the frame ended.
    if (in.pos == 0 && o.pos == before) return base::Fail("补丁不完整");
  }
  if (offset != patch.size()) return base::Fail("补丁在帧之后还有 " + std::to_string(patch.size() - offset) + " 字节");
  if (o.pos != out.size()) return base::Fail("补丁解码后的大小与声明的不符");
  return {};
}

base::Status ApplyPatch(std::span<const char> patch, std::span<const char> reference, base::AtomicFile& out,
                        PatchBounds bounds) {
  auto frame = ReadPatchFrame(patch, static_cast<std::int64_t>(reference.size()), bounds);
  if (!frame) return base::Fail(frame.error());
  auto map = out.Map(frame->contentSize);
  if (!map) return base::Fail(map.error());
  // The reference is read once, front to back, in the typical patch.
  if (!reference.empty()) {
    ::madvise(const_cast<char*>(reference.data()), reference.size(), MADV_SEQUENTIAL);
  }
  return DecodePatch(patch, reference, *map, bounds, [&](std::span<const char> piece) { out.Adopt(piece); });
}

base::Result<MappedFile> MappedFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open " + path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::Error::FromErrno(err, "stat " + path));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(base::Error::FromErrno(EINVAL, "map " + path + ": not a regular file"));
  }
  if (st.st_size == 0) {
    ::close(fd);
    return MappedFile(nullptr, 0);
  }
  void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  const int err = errno;
  ::close(fd);
  if (m == MAP_FAILED) return base::Fail(base::Error::FromErrno(err, "mmap " + path));
  return MappedFile(static_cast<const char*>(m), static_cast<size_t>(st.st_size));
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
}

}  // namespace utils::file
